#!/usr/bin/env python3
"""The real ivek-client's split-DNS resolver asked by dig (UDP and TCP) and by hand-made messages,
inside a network namespace with only loopback and no route out, so the built-in public resolvers
can never be reached. Two local unbound servers stand in for the direct and the geo-local
resolver.

Usage: split_dns_test.py <path to ivek-client>
       split_dns_test.py --probe udp|tcp <port> <hex message>   (run inside the namespace)
"""
import os
import select
import socket
import subprocess
import sys
import time
import unittest

from e2e_support import UNREACHED_UPSTREAM, Namespace, read_until, spawn, start_client, temp_dir, write_file

CLIENT = None
NAMESPACE = Namespace("ivek-sdns-e2e")

# Everything goes through the upstream, except names under test. and geo. (direct) and under
# ads.example (blocked).
CONFIG = 'mixed_listen = "127.0.0.1:0"\n' + UNREACHED_UPSTREAM + """[routing]
default_action = {{ kind = "proxy", upstream = "edge" }}
[[routing.rules]]
match_domain_suffix = ["test", "geo"]
action = {{ kind = "direct" }}
[[routing.rules]]
match_domain_suffix = ["ads.example"]
action = {{ kind = "block" }}
[dns]
listen = "127.0.0.1:{listen_port}"
upstream_direct = "127.0.0.1:{direct_port}"
fake_ip_ttl_secs = 45
geo_local_suffixes = ["geo"]
upstream_geo_local = "127.0.0.1:{geo_port}"
"""


def probe(kind, port, message_hex):
    """Sends one message and prints what came back as hex ("" for nothing), from inside the
    namespace. TCP prints everything until the resolver closes the connection."""
    message = bytes.fromhex(message_hex)
    if kind == "udp":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.sendto(message, ("127.0.0.1", port))
        ready, _, _ = select.select([s], [], [], 1.5)
        print(s.recv(65535).hex() if ready else "")
        return
    s = socket.create_connection(("127.0.0.1", port))
    out = b""
    try:
        s.sendall(message)
        end = time.monotonic() + 10
        while time.monotonic() < end:
            ready, _, _ = select.select([s], [], [], end - time.monotonic())
            chunk = s.recv(65535) if ready else b""
            if not chunk:
                break
            out += chunk
    except ConnectionError:
        # Closing with our bytes unread makes the kernel reset the connection.
        pass
    print(out.hex())


def query(name, qtype=1, qdcount=1, msg_id=0x4242):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".") if p)
    question = labels + b"\0" + qtype.to_bytes(2, "big") + b"\0\1"
    return (msg_id.to_bytes(2, "big") + b"\1\0" + qdcount.to_bytes(2, "big") + b"\0" * 6 + question * qdcount)


def setUpModule():
    NAMESPACE.create()


def tearDownModule():
    NAMESPACE.delete()


class SplitDns(unittest.TestCase):
    def setUp(self):
        self.dir = temp_dir(self)

    def send(self, kind, port, message):
        out = subprocess.run(NAMESPACE.command([sys.executable, os.path.abspath(__file__), "--probe", kind,
                                                str(port), message.hex()]),
                             capture_output=True, text=True, check=True).stdout
        return bytes.fromhex(out.strip())

    def start_client(self, config_text):
        proc = start_client(self, CLIENT, self.dir, config_text, NAMESPACE)
        lines = read_until(proc.stdout, "ivek-client routing default action: ")
        listening = [line for line in lines if line.startswith("ivek-dns: split-DNS resolver listening on ")]
        self.assertEqual(len(listening), 1, lines)
        return proc, int(listening[0].rsplit(":", 1)[1])

    def test_answers_by_route(self):
        direct = NAMESPACE.start_unbound(self, self.dir, "test",
                                         ["relay.test. 300 IN A 192.0.2.21", "relay.test. 300 IN A 192.0.2.22",
                                          "rebind.test. 300 IN A 198.18.0.2"])
        geo = NAMESPACE.start_unbound(self, self.dir, "geo", ["shop.geo. 300 IN A 192.0.2.77"])
        client, port = self.start_client(CONFIG.format(listen_port=0, direct_port=direct, geo_port=geo))

        cases = [
            # (what, dig arguments, expected fragments)
            ("proxied name: the first fake address", ["www.example", "A"],
             ["status: NOERROR", "ANSWER: 1,", "www.example.\t\t45\tIN\tA\t198.18.0.2"]),
            ("another case, over TCP: the same address", ["WWW.Example", "A", "+tcp"],
             ["status: NOERROR", "WWW.Example.\t\t45\tIN\tA\t198.18.0.2"]),
            ("the next name gets the next address", ["cdn.example", "A", "+tcp"], ["\t45\tIN\tA\t198.18.0.3"]),
            ("blocked name", ["x.ads.example", "A"], ["status: NXDOMAIN", "ANSWER: 0,"]),
            ("blocked name, AAAA", ["x.ads.example", "AAAA", "+tcp"], ["status: NXDOMAIN"]),
            ("AAAA of a proxied name", ["www.example", "AAAA"], ["status: NOERROR", "ANSWER: 0,"]),
            ("MX", ["www.example", "MX", "+tcp"], ["status: NOERROR", "ANSWER: 0,"]),
            ("direct name: the real addresses with the table's TTL", ["relay.test", "A"],
             ["status: NOERROR", "ANSWER: 2,", "relay.test.\t\t45\tIN\tA\t192.0.2.21",
              "relay.test.\t\t45\tIN\tA\t192.0.2.22"]),
            ("direct name over TCP", ["relay.test", "A", "+tcp"], ["ANSWER: 2,"]),
            # The direct unbound refuses geo.; only the geo-local one knows this name.
            ("geo-local suffix through the geo-local list", ["shop.geo", "A"],
             ["status: NOERROR", "shop.geo.\t\t45\tIN\tA\t192.0.2.77"]),
            # NXDOMAIN at the local unbound, then the public resolvers are unreachable.
            ("every direct server fails", ["missing.test", "A"], ["status: SERVFAIL", "ANSWER: 0,"]),
            # A real answer inside the fake range would reach whichever tunnelled name holds it.
            ("direct name answered inside the fake range", ["rebind.test", "A"], ["status: SERVFAIL", "ANSWER: 0,"]),
            ("opcode STATUS", ["www.example", "A", "+opcode=status", "+noedns"], ["opcode: STATUS, status: NOTIMP"]),
            ("class CHAOS", ["version.bind", "TXT", "CH", "+tcp"], ["status: REFUSED", "ANSWER: 0,"]),
        ]
        for what, args, expected in cases:
            with self.subTest(what):
                out = NAMESPACE.dig(port, *args)
                for fragment in expected:
                    self.assertIn(fragment, out)
                self.assertNotIn("WARNING", out)

        two_questions = self.send("udp", port, query("www.example", qdcount=2))
        self.assertEqual(two_questions[:2], b"\x42\x42")
        self.assertEqual(two_questions[3] & 0x0F, 5, "REFUSED")
        self.assertEqual(two_questions[4:6], b"\0\1", "only the first question comes back")

        q = query("www.example")
        for what, sent, answered in [
            ("one framed query", len(q).to_bytes(2, "big") + q, True),
            ("length 0", b"\0\0", False),
            ("length 8193", (8193).to_bytes(2, "big") + bytes(8193), False),
        ]:
            with self.subTest(what):
                got = self.send("tcp", port, sent)
                if answered:
                    self.assertEqual(int.from_bytes(got[:2], "big"), len(got) - 2)
                    self.assertEqual(got[-4:], bytes([198, 18, 0, 2]))
                else:
                    self.assertEqual(got, b"")
        self.assertIsNone(client.poll())

    def test_tcp_port_taken_leaves_udp(self):
        holder = spawn(self, [sys.executable, "-c",
                              "import socket, sys, time\n"
                              "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
                              "print(s.getsockname()[1], flush=True); time.sleep(60)"],
                       NAMESPACE, stdout=subprocess.PIPE)
        port = int(holder.stdout.readline())
        client = start_client(self, CLIENT, self.dir, CONFIG.format(listen_port=port, direct_port=9, geo_port=9),
                              NAMESPACE)
        read_until(client.stdout, f"ivek-dns: split-DNS resolver listening on 127.0.0.1:{port}")
        err = read_until(client.stderr, "ivek-dns: TCP listener disabled on ")
        self.assertEqual(err[-1], f"ivek-dns: TCP listener disabled on 127.0.0.1:{port}: Address already in use")
        self.assertIn("198.18.0.2", NAMESPACE.dig(port, "+short", "www.example", "A"))

    def test_listen_outside_loopback_warns(self):
        port = NAMESPACE.free_udp_port()
        config = CONFIG.format(listen_port=port, direct_port=9, geo_port=9).replace(
            f'"127.0.0.1:{port}"\nupstream_direct', f'"0.0.0.0:{port}"\nupstream_direct')
        client = start_client(self, CLIENT, self.dir, config, NAMESPACE)
        err = read_until(client.stderr, "warn: dns.listen ")
        self.assertEqual(err[-1], f"warn: dns.listen 0.0.0.0:{port} is not a loopback address: other hosts can use "
                                  "the split-DNS resolver and fill its fake-IP table")
        read_until(client.stdout, f"ivek-dns: split-DNS resolver listening on 0.0.0.0:{port}")

    def test_unparsable_listen_address(self):
        path = write_file(self.dir, "client.toml",
                          CONFIG.format(listen_port=0, direct_port=9, geo_port=9).replace(
                              '"127.0.0.1:0"\nupstream_direct', '"localhost:53"\nupstream_direct'))
        expected = '"dns.listen is not a valid socket address: invalid socket address syntax"'
        for args in (["--check-config", path], ["--config", path]):
            with self.subTest(args=args):
                run = subprocess.run(NAMESPACE.command([CLIENT, *args]), capture_output=True, text=True, timeout=20)
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                self.assertEqual(run.stderr.splitlines()[-1], "Error: " + expected)
                self.assertNotIn("listening", run.stdout)


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--probe":
        probe(sys.argv[2], int(sys.argv[3]), sys.argv[4])
        sys.exit(0)
    CLIENT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
