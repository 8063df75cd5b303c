#!/usr/bin/env python3
"""The real ivek-client warming its upstream pool against a real ivek-server over loopback: the warm
pool line in "reality" mode and in "standard" mode (a test CA made with the openssl tool, pinned
through trusted_cert_der_path), the warm-up lines against the server's misbehaviours (a bad Caps
version, a server that never answers the handshake, one that never sends Caps), the heartbeat
retiring the connections of a server that stops answering pings, and an HTTP CONNECT through the
client's proxy port to a server that closes every stream at once, with and without a fallback.

Upstreams are named by IP literal on 127.0.0.1, so no lookup is ever sent anywhere.

Usage: upstream_pool_test.py <path to ivek-client> <path to ivek-server>
"""
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

from e2e_support import read_until, serve_short_page, spawn, temp_dir, write_file

CLIENT = None
SERVER = None
SERVER_NAME = "e2e.ivek.test"
MASQUERADE = "www.example.com"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class UpstreamPool(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        keys = subprocess.run([SERVER, "keygen"], capture_output=True, text=True, check=True).stdout
        cls.reality_private = re.search(r'reality_private_key = "([0-9a-f]+)"', keys).group(1)
        cls.reality_public = re.search(r'reality_public_key = "([0-9a-f]+)"', keys).group(1)
        cls.uuid = subprocess.run([SERVER, "uuid"], capture_output=True, text=True, check=True).stdout.split()[0]
        # A CA and a leaf for the server name, as a deployment with its own CA would have.
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "30", "-subj", "/CN=ivek e2e CA",
                cwd=cls.dir)
        openssl("req", *ec, "-keyout", "key.pem", "-out", "leaf.csr", "-subj", "/CN=" + SERVER_NAME, cwd=cls.dir)
        with open(os.path.join(cls.dir, "leaf.ext"), "w") as f:
            f.write(f"subjectAltName=DNS:{SERVER_NAME}\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
        openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", "leaf.pem", "-days", "30", "-extfile", "leaf.ext", cwd=cls.dir)
        openssl("x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der", cwd=cls.dir)
        with open(os.path.join(cls.dir, "chain.pem"), "w") as out:
            for name in ("leaf.pem", "ca.pem"):
                with open(os.path.join(cls.dir, name)) as f:
                    out.write(f.read())

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.own_dir = temp_dir(self)

    def start_server(self, mode, misbehave=()):
        # The streams' targets are local servers of the test.
        config = f'listen = "127.0.0.1:0"\nusers = ["{self.uuid}"]\nallow_private_targets = true\n'
        if mode == "reality":
            config += (f'mode = "reality"\nreality_private_key = "{self.reality_private}"\n'
                       f'masquerade_domain = "{MASQUERADE}"\n')
        else:
            config += 'mode = "standard"\ncertificate_chain_file = "chain.pem"\nprivate_key_file = "key.pem"\n'
        path = write_file(self.dir, f"server-{mode}-{'-'.join(misbehave) or 'plain'}.toml", config)
        args = [SERVER, "--config", path]
        for m in misbehave:
            args += ["--misbehave", m]
        server = spawn(self, args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = read_until(server.stdout, "ivek-server listening on ")[-1]
        return line.rsplit(" ", 1)[1]

    def start_client(self, mode, address, min_size=2, top="", more=""):
        """The client with the upstream "edge" at `address`; `top` adds top-level keys, `more` further
        tables."""
        config = (f'mixed_listen = "127.0.0.1:0"\npool_min_size = {min_size}\n{top}'
                  f'[[upstreams]]\nid = "edge"\nserver = "{address}"\nsni = "{SERVER_NAME}"\nuuid = "{self.uuid}"\n')
        if mode == "reality":
            config += (f'mode = "reality"\nmasquerade_domain = "{MASQUERADE}"\n'
                       f'reality_public_key = "{self.reality_public}"\n')
        else:
            config += f'trusted_cert_der_path = "{os.path.join(self.dir, "ca.der")}"\n'
        path = write_file(self.own_dir, f"client-{mode}.toml", config + more)
        # A control channel of its own, so clients of other tests never meet it.
        env = dict(os.environ, XDG_RUNTIME_DIR=self.own_dir)
        return spawn(self, [CLIENT, "--config", path], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def test_warm_pool_line_in_both_modes(self):
        for mode in ("reality", "standard"):
            with self.subTest(mode=mode):
                address = self.start_server(mode)
                client = self.start_client(mode, address)
                self.assertEqual(read_until(client.stdout, "ivek-client warm pool: ")[-1],
                                 "ivek-client warm pool: 2 pre-handshaked Quellan connection(s) across 1 upstream(s)")
                read_until(client.stderr, f"upstream `edge`: resolved connected to {address}")

    def test_bad_caps_version_skips_the_warm_up(self):
        address = self.start_server("reality", ["bad-caps-version"])
        client = self.start_client("reality", address, min_size=1)
        self.assertEqual(read_until(client.stdout, "ivek-client warm pool: ")[-1],
                         "ivek-client warm pool: 0 pre-handshaked Quellan connection(s) across 1 upstream(s)")
        self.assertEqual(read_until(client.stderr, "upstream `edge`: pool warmup skipped")[-1],
                         "upstream `edge`: pool warmup skipped (will retry on demand): "
                         "server CAPS violates v0 (version=1)")

    def test_silent_server_fails_each_address_after_four_seconds(self):
        address = self.start_server("reality", ["silent"])
        started = time.monotonic()
        client = self.start_client("reality", address, min_size=1)
        read_until(client.stdout, "ivek-client warm pool: ")
        elapsed = time.monotonic() - started
        # The pinned address times out after 4 s; the fresh lookup of the literal finds nothing new.
        self.assertEqual(read_until(client.stderr, "upstream `edge`: all 1 pinned")[-1],
                         "upstream `edge`: all 1 pinned IP(s) failed — performing fresh DNS lookup")
        self.assertEqual(read_until(client.stderr, "upstream `edge`: pool warmup skipped")[-1],
                         "upstream `edge`: pool warmup skipped (will retry on demand): "
                         "upstream `edge`: fresh DNS produced no new addresses")
        self.assertGreaterEqual(elapsed, 4)
        self.assertLess(elapsed, 8)

    def test_server_without_caps_ends_the_warm_up_at_its_budget(self):
        # The Caps wait is bounded by what is left of the setup's 8 s connect deadline; the warm-up's
        # own 8 s budget started just before that setup. Both end within the same instant, so either
        # may be the one reported.
        address = self.start_server("reality", ["no-caps"])
        started = time.monotonic()
        client = self.start_client("reality", address, min_size=1)
        self.assertEqual(read_until(client.stdout, "ivek-client warm pool: ", 30)[-1],
                         "ivek-client warm pool: 0 pre-handshaked Quellan connection(s) across 1 upstream(s)")
        elapsed = time.monotonic() - started
        self.assertIn(read_until(client.stderr, "upstream `edge`: pool warm")[-1],
                      ("upstream `edge`: pool warm-up timed out after 8 s; will retry on demand",
                       "upstream `edge`: pool warmup skipped (will retry on demand): "
                       "no CAPS from the server within the connect deadline"))
        self.assertGreaterEqual(elapsed, 8)

    def test_server_without_pongs_has_each_connection_retired(self):
        address = self.start_server("reality", ["no-pong"])
        started = time.monotonic()
        client = self.start_client("reality", address, min_size=2)
        read_until(client.stdout, "ivek-client warm pool: 2 ")
        # Each connection sends its first ping as it is set up and waits 20 s for the pong.
        for _ in range(2):
            self.assertEqual(read_until(client.stderr, "upstream `edge` heartbeat", 45)[-1],
                             "upstream `edge` heartbeat timed out; retiring pooled dispatcher")
        self.assertGreaterEqual(time.monotonic() - started, 20)

    def test_http_connect_to_a_server_that_closes_each_stream_moves_to_the_fallback(self):
        web_port = serve_short_page(self)
        closing = self.start_server("reality", ["close-streams"])
        healthy = self.start_server("reality")
        spare = (f'[[upstreams]]\nid = "spare"\nserver = "{healthy}"\nsni = "{SERVER_NAME}"\nuuid = "{self.uuid}"\n'
                 f'mode = "reality"\nmasquerade_domain = "{MASQUERADE}"\nreality_public_key = "{self.reality_public}"\n')
        cases = [
            ("no fallback", "", 56,
             "client conn ended: open stream failed: open HTTP CONNECT stream: tunnel(edge) closed during HTTP "
             "CONNECT setup"),
            ("fallback", 'fallback_upstream = "spare"\n', 0,
             "warn: open HTTP CONNECT stream: tunnel(edge) closed during HTTP CONNECT setup; "
             "retrying fallback tunnel(spare)"),
        ]
        for name, fallback, curl_status, line in cases:
            with self.subTest(name):
                client = self.start_client("reality", closing, min_size=1,
                                           top=f'default_upstream = "edge"\n{fallback}', more=spare)
                listening = read_until(client.stdout, "ivek-client mixed inbound ")[-1]
                read_until(client.stdout, "ivek-client warm pool: ")
                curl = subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "30", "-p", "-x",
                                       "http://" + listening.rsplit(" ", 1)[1],
                                       f"http://127.0.0.1:{web_port}/"])
                self.assertEqual(curl.returncode, curl_status)
                self.assertEqual(read_until(client.stderr, line[:40])[-1], line)


if __name__ == "__main__":
    CLIENT, SERVER = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
