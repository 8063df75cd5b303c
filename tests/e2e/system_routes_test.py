#!/usr/bin/env python3
"""The real ivek-client pinning host routes for real split-DNS answers, and leaving the routing
table as it found it: on quit, SIGTERM and SIGINT it removes its routes before it exits, and after
`kill -9` the next start removes what the journal in its state folder lists.

Everything runs in a network namespace the test makes, with a "physical" interface (one end of a veth pair) and a
default route through 10.99.0.1 there; the machine's own tables are never touched.

Usage: system_routes_test.py <ivek-client> <ivek-ctl>
"""
import os
import signal
import subprocess
import sys
import time
import unittest

from e2e_support import UNREACHED_UPSTREAM, Namespace, read_until, spawn, temp_dir, write_file

CLIENT = CTL = None
NAMESPACE = Namespace("ivek-routes-e2e")
GATEWAY = "10.99.0.1"

CONFIG = 'mixed_listen = "127.0.0.1:0"\n' + UNREACHED_UPSTREAM + """[routing]
default_action = {{ kind = "proxy", upstream = "edge" }}
[[routing.rules]]
match_domain_suffix = ["test"]
action = {{ kind = "direct" }}
[dns]
listen = "127.0.0.1:{listen_port}"
upstream_direct = "127.0.0.1:{direct_port}"
split_direct_real_dns = true
"""


def setUpModule():
    NAMESPACE.create()
    try:
        for args in (["link", "add", "phys0", "type", "veth", "peer", "name", "gw0"],
                     ["addr", "add", "10.99.0.2/24", "dev", "phys0"], ["link", "set", "phys0", "up"],
                     ["link", "set", "gw0", "up"], ["route", "add", "default", "via", GATEWAY]):
            subprocess.run(["ip", "-n", NAMESPACE.name, *args], check=True)
    except BaseException:
        NAMESPACE.delete()
        raise


def tearDownModule():
    NAMESPACE.delete()


def routes():
    return subprocess.run(["ip", "-n", NAMESPACE.name, "-4", "route", "show"], capture_output=True, text=True,
                          check=True).stdout


class SystemRoutes(unittest.TestCase):
    def setUp(self):
        self.dir = temp_dir(self)
        self.state = os.path.join(self.dir, "state")
        self.journal = os.path.join(self.state, "routes.journal")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.dir, STATE_DIRECTORY=self.state)
        self.direct_port = NAMESPACE.start_unbound(self, self.dir, "test", ["pinned.test. 300 IN A 192.0.2.55"])
        self.before = routes()

    def start(self):
        self.dns_port = NAMESPACE.free_udp_port()
        config = write_file(self.dir, "client.toml", CONFIG.format(listen_port=self.dns_port,
                                                                   direct_port=self.direct_port))
        client = spawn(self, [CLIENT, "--config", config], NAMESPACE, env=self.env, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
        read_until(client.stdout, "ivek-dns: split-DNS resolver listening on ")
        return client

    def pin(self, client):
        """A real answer through the client: its host route is in place when the answer arrives."""
        self.assertEqual(NAMESPACE.dig(self.dns_port, "+short", "pinned.test").split(), ["192.0.2.55"])
        self.assertIn(f"192.0.2.55 via {GATEWAY} dev phys0", routes())
        with open(self.journal) as f:
            self.assertEqual(f.read(), f"route\t192.0.2.55/32\tvia\t{GATEWAY}\n")

    def test_every_ordinary_end_removes_the_routes_first(self):
        stops = {
            "quit": lambda client: subprocess.run(NAMESPACE.command([CTL, "quit"]), env=self.env, timeout=30,
                                                  capture_output=True),
            "SIGTERM": lambda client: client.send_signal(signal.SIGTERM),
            "SIGINT": lambda client: client.send_signal(signal.SIGINT),
        }
        for how, stop in stops.items():
            with self.subTest(how):
                client = self.start()
                lines = read_until(client.stderr, "ivek-dns: split-direct real DNS will pin host routes via ")
                self.assertEqual(lines[-1], f"ivek-dns: split-direct real DNS will pin host routes via {GATEWAY}")
                self.pin(client)
                asked = time.monotonic()
                stop(client)
                self.assertEqual(client.wait(timeout=30), 0)
                print(f"{how}: exited {1000 * (time.monotonic() - asked):.0f} ms after the request", file=sys.stderr)
                self.assertEqual(routes(), self.before)
                self.assertFalse(os.path.exists(self.journal))

    def test_the_next_start_removes_what_a_killed_run_left(self):
        client = self.start()
        self.pin(client)
        client.kill()
        client.wait()
        self.assertIn("192.0.2.55 via", routes())

        client = self.start()
        lines = read_until(client.stderr, "ivek-tun: removed ")
        self.assertEqual(lines[-1], "ivek-tun: removed 1 network settings an earlier run left: "
                                    f"route 192.0.2.55/32 via {GATEWAY}")
        self.assertEqual(routes(), self.before)
        client.send_signal(signal.SIGTERM)
        self.assertEqual(client.wait(timeout=30), 0)

    def test_a_second_client_leaves_the_journal_of_a_running_one_alone(self):
        first = self.start()
        self.pin(first)
        # The same state folder: the second client must not undo the first one's routes.
        second = self.start()
        lines = read_until(second.stderr, "warn: state folder ")
        self.assertIn("is held by another running ivek-client; the route journal of an earlier run is left alone",
                      lines[-1])
        self.assertIn("192.0.2.55 via", routes())
        second.send_signal(signal.SIGTERM)
        self.assertEqual(second.wait(timeout=30), 0)
        self.assertIn("192.0.2.55 via", routes())
        first.send_signal(signal.SIGTERM)
        self.assertEqual(first.wait(timeout=30), 0)
        self.assertEqual(routes(), self.before)


if __name__ == "__main__":
    CLIENT, CTL = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
