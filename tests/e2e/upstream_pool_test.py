#!/usr/bin/env python3
"""The real ivek-client warming its upstream pool against a real ivek-server over loopback: the warm
pool line in "reality" mode and in "standard" mode (a test CA made with the openssl tool, pinned
through trusted_cert_der_path), and the warm-up lines against the server's misbehaviours (a bad Caps
version, a server that never answers the handshake).

Upstreams are named by IP literal on 127.0.0.1, so no lookup is ever sent anywhere.

Usage: upstream_pool_test.py <path to ivek-client> <path to ivek-server>
"""
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest

CLIENT = None
SERVER = None
SERVER_NAME = "e2e.ivek.test"
MASQUERADE = "www.example.com"


class Process:
    """A program whose standard output and error are read line by line on threads of their own."""

    def __init__(self, args):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = {"out": [], "err": []}
        self.cond = threading.Condition()
        self.readers = [threading.Thread(target=self.read, args=(name, stream), daemon=True)
                        for name, stream in (("out", self.proc.stdout), ("err", self.proc.stderr))]
        for r in self.readers:
            r.start()

    def read(self, name, stream):
        for line in stream:
            with self.cond:
                self.lines[name].append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, name, prefix, timeout=20):
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines[name]:
                    if line.startswith(prefix):
                        return line
                left = end - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise AssertionError(f"no {name} line starting {prefix!r}: {self.lines}")
                self.cond.wait(left)

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        for r in self.readers:
            r.join()
        self.proc.stdout.close()
        self.proc.stderr.close()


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

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def start(self, args):
        p = Process(args)
        self.addCleanup(p.stop)
        return p

    def start_server(self, mode, misbehave=()):
        config = f'listen = "127.0.0.1:0"\nusers = ["{self.uuid}"]\n'
        if mode == "reality":
            config += (f'mode = "reality"\nreality_private_key = "{self.reality_private}"\n'
                       f'masquerade_domain = "{MASQUERADE}"\n')
        else:
            config += 'mode = "standard"\ncertificate_chain_file = "chain.pem"\nprivate_key_file = "key.pem"\n'
        path = self.write(f"server-{mode}-{'-'.join(misbehave) or 'plain'}.toml", config)
        args = [SERVER, "--config", path]
        for m in misbehave:
            args += ["--misbehave", m]
        server = self.start(args)
        line = server.wait_for("out", "ivek-server listening on ")
        return line.rsplit(" ", 1)[1]

    def start_client(self, mode, address, min_size=2):
        config = (f'mixed_listen = "127.0.0.1:0"\npool_min_size = {min_size}\n'
                  f'[[upstreams]]\nid = "edge"\nserver = "{address}"\nsni = "{SERVER_NAME}"\nuuid = "{self.uuid}"\n')
        if mode == "reality":
            config += (f'mode = "reality"\nmasquerade_domain = "{MASQUERADE}"\n'
                       f'reality_public_key = "{self.reality_public}"\n')
        else:
            config += f'trusted_cert_der_path = "{os.path.join(self.dir, "ca.der")}"\n'
        return self.start([CLIENT, "--config", self.write(f"client-{mode}.toml", config)])

    def test_warm_pool_line_in_both_modes(self):
        for mode in ("reality", "standard"):
            with self.subTest(mode=mode):
                address = self.start_server(mode)
                client = self.start_client(mode, address)
                self.assertEqual(client.wait_for("out", "ivek-client warm pool: "),
                                 "ivek-client warm pool: 2 pre-handshaked Quellan connection(s) across 1 upstream(s)")
                client.wait_for("err", f"upstream `edge`: resolved connected to {address}")

    def test_bad_caps_version_skips_the_warm_up(self):
        address = self.start_server("reality", ["bad-caps-version"])
        client = self.start_client("reality", address, min_size=1)
        self.assertEqual(client.wait_for("out", "ivek-client warm pool: "),
                         "ivek-client warm pool: 0 pre-handshaked Quellan connection(s) across 1 upstream(s)")
        self.assertEqual(client.wait_for("err", "upstream `edge`: pool warmup skipped"),
                         "upstream `edge`: pool warmup skipped (will retry on demand): "
                         "server CAPS violates v0 (version=1)")

    def test_silent_server_fails_each_address_after_four_seconds(self):
        address = self.start_server("reality", ["silent"])
        started = time.monotonic()
        client = self.start_client("reality", address, min_size=1)
        client.wait_for("out", "ivek-client warm pool: ")
        elapsed = time.monotonic() - started
        # The pinned address times out after 4 s; the fresh lookup of the literal finds nothing new.
        self.assertEqual(client.wait_for("err", "upstream `edge`: all 1 pinned"),
                         "upstream `edge`: all 1 pinned IP(s) failed — performing fresh DNS lookup")
        self.assertEqual(client.wait_for("err", "upstream `edge`: pool warmup skipped"),
                         "upstream `edge`: pool warmup skipped (will retry on demand): "
                         "upstream `edge`: fresh DNS produced no new addresses")
        self.assertGreaterEqual(elapsed, 4)
        self.assertLess(elapsed, 8)


if __name__ == "__main__":
    CLIENT, SERVER = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
