#!/usr/bin/env python3
"""The real ivek-client pinning its upstream addresses at start-up, inside a network namespace with
only loopback and no route out, so the built-in public resolvers can never be reached. A local
unbound in the same namespace answers the test zone.

Usage: dns_bootstrap_test.py <path to ivek-client>
"""
import os
import subprocess
import sys
import tempfile
import time
import unittest

CLIENT = None
NAMESPACE = f"ivek-dns-e2e-{os.getpid()}"

UNBOUND_CONF = """server:
  interface: 127.0.0.1@{port}
  port: {port}
  do-ip6: no
  do-tcp: no
  num-threads: 1
  username: ""
  chroot: ""
  pidfile: ""
  directory: "{dir}"
  use-syslog: no
  logfile: ""
  module-config: "iterator"
  rrset-roundrobin: no
  local-zone: "." refuse
  local-zone: "test." static
  local-data: "relay.test. 300 IN A 192.0.2.21"
  local-data: "relay.test. 300 IN A 192.0.2.22"
  local-data: "relay.test. 300 IN AAAA 2001:db8::21"
remote-control:
  control-enable: no
"""

UPSTREAM = """[[upstreams]]
id = "{id}"
server = "{server}"
sni = "edge.test"
uuid = "5f0c8e2a3d1b4a6f9e278c4b1d2a6f30"
"""


def in_namespace(args):
    return ["ip", "netns", "exec", NAMESPACE, *args]


def setUpModule():
    probe = subprocess.run(["ip", "netns", "add", NAMESPACE], capture_output=True, text=True)
    if probe.returncode != 0:
        raise unittest.SkipTest(f"cannot create a network namespace (ip netns add: {probe.stderr.strip()}); "
                                "these tests need it to keep the client's public resolvers out of reach")
    subprocess.run(["ip", "-n", NAMESPACE, "link", "set", "lo", "up"], check=True)


def tearDownModule():
    subprocess.run(["ip", "netns", "delete", NAMESPACE], capture_output=True)


class PinnedAtStartUp(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.dns_port = self.free_port()
        conf = os.path.join(self.dir.name, "unbound.conf")
        with open(conf, "w") as f:
            f.write(UNBOUND_CONF.format(port=self.dns_port, dir=self.dir.name))
        self.unbound = self.spawn(["unbound", "-d", "-c", conf], stdout=subprocess.DEVNULL)
        self.wait_for_unbound()

    def spawn(self, args, **kwargs):
        proc = subprocess.Popen(in_namespace(args), stderr=subprocess.PIPE, text=True, **kwargs)

        def stop():
            proc.kill()
            proc.wait()
            for stream in (proc.stdout, proc.stderr):
                if stream:
                    stream.close()
        self.addCleanup(stop)
        return proc

    def free_port(self):
        # Asked inside the namespace, where the port will be used.
        script = "import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); " \
                 "s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])"
        return int(subprocess.run(in_namespace([sys.executable, "-c", script]), capture_output=True, text=True,
                                  check=True).stdout)

    def wait_for_unbound(self):
        end = time.monotonic() + 5
        while time.monotonic() < end:
            probe = subprocess.run(in_namespace(["dig", "@127.0.0.1", "-p", str(self.dns_port), "+tries=1",
                                                 "+time=1", "+short", "relay.test", "A"]),
                                   capture_output=True, text=True)
            if "192.0.2.21" in probe.stdout:
                return
            time.sleep(0.05)
        self.fail("unbound did not answer within 5 s")

    def start_client(self, config_text):
        path = os.path.join(self.dir.name, "client.toml")
        with open(path, "w") as f:
            f.write(config_text)
        return self.spawn([CLIENT, "--config", path], stdout=subprocess.PIPE)

    def read_until(self, stream, prefix, deadline_s=20):
        lines = []
        end = time.monotonic() + deadline_s
        while time.monotonic() < end:
            line = stream.readline()
            if not line:
                break
            lines.append(line.rstrip("\n"))
            if line.startswith(prefix):
                return lines
        self.fail(f"no line starting {prefix!r}; got {lines}")

    def test_literals_and_names_are_pinned_and_failures_warned(self):
        config = ('mixed_listen = "127.0.0.1:0"\ndefault_upstream = "literal"\n'
                  + UPSTREAM.format(id="literal", server="203.0.113.7:8443")
                  + UPSTREAM.format(id="named", server="relay.test:8443")
                  + UPSTREAM.format(id="gone", server="missing.test")
                  + UPSTREAM.format(id="v6", server="2001:db8::1")
                  + f'[dns]\nupstream_direct = "127.0.0.1:{self.dns_port}"\n')
        start = time.monotonic()
        proc = self.start_client(config)
        self.read_until(proc.stdout, "ivek-client routing default action: ")
        elapsed = time.monotonic() - start
        err = self.read_until(proc.stderr, "upstream `v6` pinned to ")
        # unbound says NXDOMAIN for the missing name; the public resolvers after it fail at once,
        # since the namespace has no route anywhere.
        self.assertEqual(err, [
            "warn: upstream `gone` startup DNS lookup failed (Network is unreachable); "
            "falling back to live DNS on demand",
            "upstream `literal` pinned to [203.0.113.7:8443]",
            "upstream `named` pinned to [192.0.2.21:8443, 192.0.2.22:8443]",
            "upstream `v6` pinned to [[2001:db8::1]:443]",
        ])
        self.assertLess(elapsed, 10)
        self.assertIsNone(proc.poll())

    def test_without_dns_table_names_fall_through_to_the_unreachable_public_resolvers(self):
        # A literal needs no DNS at all, so it is pinned even where no resolver can be reached.
        proc = self.start_client('mixed_listen = "127.0.0.1:0"\ndefault_upstream = "named"\n'
                                 + UPSTREAM.format(id="named", server="relay.test")
                                 + UPSTREAM.format(id="literal", server="198.51.100.9"))
        self.read_until(proc.stdout, "ivek-client routing default action: ")
        self.assertEqual(self.read_until(proc.stderr, "upstream `literal` pinned to "), [
            "warn: upstream `named` startup DNS lookup failed (Network is unreachable); "
            "falling back to live DNS on demand",
            "upstream `literal` pinned to [198.51.100.9:443]",
        ])
        self.assertIsNone(proc.poll())


if __name__ == "__main__":
    CLIENT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
