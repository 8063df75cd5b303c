#!/usr/bin/env python3
"""The real ivek-client pinning its upstream addresses at start-up, inside a network namespace with
only loopback and no route out, so the built-in public resolvers can never be reached. A local
unbound in the same namespace answers the test zone.

Usage: dns_bootstrap_test.py <path to ivek-client>
"""
import os
import sys
import time
import unittest

from e2e_support import Namespace, read_until, start_client, temp_dir

CLIENT = None
NAMESPACE = Namespace("ivek-dns-e2e")

UPSTREAM = """[[upstreams]]
id = "{id}"
server = "{server}"
sni = "edge.test"
uuid = "5f0c8e2a3d1b4a6f9e278c4b1d2a6f30"
"""


def setUpModule():
    NAMESPACE.create()


def tearDownModule():
    NAMESPACE.delete()


class PinnedAtStartUp(unittest.TestCase):
    def setUp(self):
        self.dir = temp_dir(self)
        self.dns_port = NAMESPACE.start_unbound(self, self.dir, "test", [
            "relay.test. 300 IN A 192.0.2.21",
            "relay.test. 300 IN A 192.0.2.22",
            "relay.test. 300 IN AAAA 2001:db8::21",
        ])

    def start_client(self, config_text):
        return start_client(self, CLIENT, self.dir, config_text, NAMESPACE)

    def test_literals_and_names_are_pinned_and_failures_warned(self):
        config = ('mixed_listen = "127.0.0.1:0"\ndefault_upstream = "literal"\n'
                  + UPSTREAM.format(id="literal", server="203.0.113.7:8443")
                  + UPSTREAM.format(id="named", server="relay.test:8443")
                  + UPSTREAM.format(id="gone", server="missing.test")
                  + UPSTREAM.format(id="v6", server="2001:db8::1")
                  + f'[dns]\nupstream_direct = "127.0.0.1:{self.dns_port}"\n')
        start = time.monotonic()
        proc = self.start_client(config)
        read_until(proc.stdout, "ivek-client routing default action: ")
        elapsed = time.monotonic() - start
        err = read_until(proc.stderr, "upstream `v6` pinned to ")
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
        read_until(proc.stdout, "ivek-client routing default action: ")
        self.assertEqual(read_until(proc.stderr, "upstream `literal` pinned to "), [
            "warn: upstream `named` startup DNS lookup failed (Network is unreachable); "
            "falling back to live DNS on demand",
            "upstream `literal` pinned to [198.51.100.9:443]",
        ])
        self.assertIsNone(proc.poll())


if __name__ == "__main__":
    CLIENT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
