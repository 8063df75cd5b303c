#!/usr/bin/env python3
"""The control channel of a running ivek-client: every ivek-ctl command against the real process,
a raw socket client sending hand-made frames, two clients at once, quit, a peer of another user,
and the status of an upstream that is a real ivek-server. The client's upstreams are IP literals on
loopback, so nothing is ever resolved, and $XDG_RUNTIME_DIR points at a directory of the test's own.

Usage: control_test.py <path to ivek-client> <path to ivek-ctl> <path to ivek-server>
"""
import json
import os
import pwd
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from e2e_support import read_until, run, serve_short_page, spawn, temp_dir, write_file

CLIENT = None
CTL = None
SERVER = None

CONFIG = """mixed_listen = "127.0.0.1:0"
default_upstream = "edge"
[[upstreams]]
id = "edge"
server = "127.0.0.1:9"
sni = "edge.test"
uuid = "5F0C8E2A-3D1B-4A6F-9E27-8C4B1D2A6F30"
[[upstreams]]
id = "backup"
server = "127.0.0.1:9"
sni = "backup.test"
uuid = "5f0c8e2a-3d1b-4a6f-9e27-8c4b1d2a6f31"
mode = "reality"
masquerade_domain = "backup.test"
reality_public_key = "%s"
""" % ("ab" * 32)


def frame(payload):
    data = payload.encode() if isinstance(payload, str) else payload
    return struct.pack("<I", len(data)) + data


class ClientUnderTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name
        os.chmod(self.dir, 0o700)
        self.channel = os.path.join(self.dir, "velmora-ctl")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.dir)
        config = os.path.join(self.dir, "client.toml")
        with open(config, "w") as f:
            f.write(CONFIG)
        self.proc = subprocess.Popen([CLIENT, "--config", config], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=self.env, text=True)
        self.addCleanup(self.stop)
        deadline = time.monotonic() + 20
        while not os.path.exists(self.channel):
            self.assertIsNone(self.proc.poll(), "the client ended during start-up")
            self.assertLess(time.monotonic(), deadline, "the control channel never appeared")
            time.sleep(0.02)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate(timeout=10)

    def ctl(self, *args):
        p = subprocess.run([CTL, *args], capture_output=True, text=True, env=self.env, timeout=30)
        return p.returncode, p.stdout, p.stderr

    def raw(self, data, send_all=True):
        """What the client answers to `data` before it closes: the response text, or None when it closes
        without a word."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(15)
        s.connect(self.channel)
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # closed before we were done: that is an answer too
        got = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        except ConnectionResetError:
            pass
        s.close()
        if not got:
            return None
        (n,) = struct.unpack("<I", got[:4])
        self.assertEqual(len(got), 4 + n)
        return got[4:].decode()

    def test_commands(self):
        self.assertEqual(self.ctl("ping"), (0, "pong\n", ""))

        code, out, err = self.ctl("status", "--json")
        self.assertEqual(code, 0, err)
        status = json.loads(out)
        self.assertEqual(list(status), ["kind", "active", "mode", "default_action", "upstreams", "active_upstream_id",
                                        "transport_counters", "gameboost_warning", "peak_degradation",
                                        "degradation_samples"])
        self.assertEqual(out, out.strip() + "\n")  # compact, as received
        self.assertNotIn(" ", out.strip().replace("GameBoost", ""))
        self.assertEqual(status["active"], True)
        self.assertEqual(status["mode"], "proxy")
        self.assertEqual(status["default_action"], "proxy(edge)")
        self.assertEqual([u["id"] for u in status["upstreams"]], ["edge", "backup"])
        self.assertEqual([u["tls_mode"] for u in status["upstreams"]], ["standard", "reality"])
        # SHA-256 of the UUID text exactly as written, upper case included.
        self.assertEqual(status["active_upstream_id"], "01574505b07e86ee")
        self.assertEqual(len(status["transport_counters"]), 29)
        self.assertIsNone(status["peak_degradation"])
        self.assertEqual(status["degradation_samples"], 0)  # the first tick only sets the baseline

        code, out, err = self.ctl("status")
        self.assertEqual(code, 0, err)
        self.assertIn("mode: proxy    active: yes    default action: proxy(edge)", out)
        self.assertRegex(out, r"UPSTREAM +SERVER +WARM +STATE +TLS\n")
        self.assertRegex(out, r"edge +127\.0\.0\.1:9 +0 +\S.* +standard\n")
        self.assertIn("traffic: sent 0 B, received 0 B", out)
        self.assertIn("degradation (0 samples): no report yet", out)

        self.assertEqual(self.ctl("set-active", "off"), (0, "ok\n", ""))
        self.assertIs(json.loads(self.ctl("status", "--json")[1])["active"], False)
        self.assertEqual(self.ctl("set-active", "on"), (0, "ok\n", ""))
        self.assertIs(json.loads(self.ctl("status", "--json")[1])["active"], True)

        self.assertEqual(self.ctl("set-mode", "proxy"), (0, "ok\n", ""))
        code, out, err = self.ctl("set-mode", "tun")
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "ivek-ctl: runtime mode switching not supported; restart with [tun].enabled = true "
                              "to activate TUN mode\n")

        # --watch refreshes; it runs until stopped.
        # Read until the second refresh rather than for a fixed time: a sanitizer build on a busy
        # machine may take longer than the refresh period just to start.
        watch = subprocess.Popen([CTL, "status", "--watch", "1"], stdout=subprocess.PIPE, env=self.env, text=True)
        out = ""
        deadline = time.monotonic() + 30
        while "since last refresh" not in out and time.monotonic() < deadline:
            line = watch.stdout.readline()
            if not line:
                break
            out += line
        watch.kill()
        watch.communicate()
        self.assertEqual(out.count("mode: proxy"), 2, out)
        self.assertIn("since last refresh: up 0 B/s, down 0 B/s", out)

    def test_hostile_frames_close_quietly_and_the_client_carries_on(self):
        mebibyte = '{"kind":"ping","pad":"' + "a" * (1048576 - 24) + '"}'
        self.assertEqual(len(mebibyte), 1048576)
        cases = [
            ("exactly 1 MiB", frame(mebibyte), '{"kind":"pong"}'),
            ("extra members", frame('{"kind":"ping","x":1}'), '{"kind":"pong"}'),
            ("length 0", struct.pack("<I", 0), None),
            ("1 MiB + 1 without a body: closed before the body is read", struct.pack("<I", 1048577), None),
            ("malformed JSON", frame('{"kind":"ping"'), None),
            ("trailing characters", frame('{"kind":"ping"}x'), None),
            ("unknown kind", frame('{"kind":"shutdown"}'), None),
            ("missing kind", frame('{"active":true}'), None),
            ("missing active", frame('{"kind":"set_active"}'), None),
            ("mistyped active", frame('{"kind":"set_active","active":0}'), None),
            ("missing mode", frame('{"kind":"set_mode"}'), None),
            ("unknown mode", frame('{"kind":"set_mode","mode":"vpn"}'), None),
        ]
        for name, data, want in cases:
            with self.subTest(name):
                self.assertEqual(self.raw(data), want)
        self.assertEqual(self.ctl("ping"), (0, "pong\n", ""))
        self.assertIsNone(self.proc.poll())
        self.assertEqual(self.proc.stderr.closed, False)

    def test_two_clients_at_once(self):
        # The first holds its connection half-way through a frame; the second is answered meanwhile.
        first = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        first.connect(self.channel)
        first.sendall(struct.pack("<I", 15) + b'{"kind":')
        self.assertEqual(self.ctl("ping"), (0, "pong\n", ""))
        first.sendall(b'"ping"}')
        first.settimeout(10)
        self.assertEqual(first.recv(100), frame('{"kind":"pong"}'))
        first.close()

    def test_quit_ends_the_process_with_status_0(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.channel)
        s.sendall(frame('{"kind":"quit"}'))
        s.settimeout(10)
        self.assertEqual(s.recv(100), frame('{"kind":"ok"}'))
        answered = time.monotonic()
        self.assertEqual(self.proc.wait(timeout=10), 0)
        s.close()
        print(f"quit: process ended {1000 * (time.monotonic() - answered):.0f} ms after the answer", file=sys.stderr)
        code, out, err = self.ctl("ping")
        self.assertEqual(code, 1)
        self.assertIn("no ivek-client is running", err)

    def test_quit_through_ivek_ctl(self):
        self.assertEqual(self.ctl("quit"), (0, "ok\n", ""))
        self.assertEqual(self.proc.wait(timeout=10), 0)

    def test_a_peer_of_another_user_is_refused(self):
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv to connect as another user; not checked on this machine")
        nobody = pwd.getpwnam("nobody")
        # Only the peer check stands in the way: the directory and the socket are opened to everyone.
        os.chmod(self.dir, 0o755)
        os.chmod(self.channel, 0o666)
        probe = ("import socket,struct,sys\n"
                 "s=socket.socket(socket.AF_UNIX);s.connect(sys.argv[1]);s.settimeout(10)\n"
                 "try:\n"
                 "  s.sendall(struct.pack('<I',15)+b'{\"kind\":\"ping\"}');got=s.recv(100)\n"
                 "except (BrokenPipeError,ConnectionResetError):\n"  # closed before or after our request
                 "  got=b''\n"
                 "print(repr(got))\n")
        p = subprocess.run(["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups",
                            sys.executable, "-c", probe, self.channel], capture_output=True, text=True, timeout=30)
        self.assertEqual((p.returncode, p.stdout), (0, "b''\n"), p.stderr)
        self.assertEqual(self.ctl("ping"), (0, "pong\n", ""))

    def test_no_client_running(self):
        self.stop()
        code, out, err = self.ctl("status")
        self.assertEqual(code, 1)
        self.assertIn("no ivek-client is running", err)


class StaleChannel(unittest.TestCase):
    def test_a_socket_left_by_a_crashed_run_is_replaced_and_a_live_one_kept(self):
        with tempfile.TemporaryDirectory() as d:
            os.chmod(d, 0o700)
            env = dict(os.environ, XDG_RUNTIME_DIR=d)
            channel = os.path.join(d, "velmora-ctl")
            stale = socket.socket(socket.AF_UNIX)
            stale.bind(channel)
            stale.close()  # the file stays, nobody listens
            config = os.path.join(d, "client.toml")
            with open(config, "w") as f:
                f.write(CONFIG)
            first = subprocess.Popen([CLIENT, "--config", config], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=env)
            second = None
            try:
                def ping():
                    return subprocess.run([CTL, "ping"], capture_output=True, text=True, env=env, timeout=30)
                deadline = time.monotonic() + 20
                while ping().returncode != 0:
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.05)
                # A second client finds the channel served and leaves it to the first.
                second = subprocess.Popen([CLIENT, "--config", config], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.PIPE, env=env, text=True)
                deadline = time.monotonic() + 20
                line = ""
                while "control pipe: failed to create server instance" not in line:
                    self.assertLess(time.monotonic(), deadline)
                    line = second.stderr.readline()
                self.assertEqual(ping().stdout, "pong\n")
                subprocess.run([CTL, "quit"], env=env, timeout=30)
                self.assertEqual(first.wait(timeout=10), 0)
                second.kill()
                second.wait()
                second.stderr.close()
            finally:
                for p in (first, second):
                    if p and p.poll() is None:
                        p.kill()
                        p.wait()


class RealUpstream(unittest.TestCase):
    """The status of a client whose upstream is a real ivek-server ("reality" mode, loopback): the warm
    connections, the setup time once a request dialled, and the breaker once the server is gone. The
    requests go through the client's HTTP proxy to a local web server."""

    def setUp(self):
        self.dir = temp_dir(self)
        os.chmod(self.dir, 0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.dir)
        _, keys, _ = run([SERVER, "keygen"])
        key = dict(line.replace('"', "").split(" = ") for line in keys)
        user = run([SERVER, "uuid"])[1][0]
        server_config = write_file(self.dir, "server.toml", f"""listen = "127.0.0.1:0"
mode = "reality"
reality_private_key = "{key['reality_private_key']}"
masquerade_domain = "www.example.com"
users = ["{user}"]
allow_private_targets = true
""")
        self.server = spawn(self, [SERVER, "--config", server_config], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
        address = read_until(self.server.stdout, "ivek-server listening on ")[-1].rsplit(" ", 1)[1]

        self.web_port = serve_short_page(self)

        # Warm entries unused for a second are dropped at the next request, which then dials: that
        # setup is what the smoothed time ("rtt") measures; the warm-up does not count.
        client_config = write_file(self.dir, "client.toml", f"""mixed_listen = "127.0.0.1:0"
default_upstream = "edge"
pool_min_size = 2
pool_idle_timeout_secs = 1
[[upstreams]]
id = "edge"
server = "{address}"
sni = "www.example.com"
uuid = "{user}"
mode = "reality"
masquerade_domain = "www.example.com"
reality_public_key = "{key['reality_public_key']}"
""")
        self.client = spawn(self, [CLIENT, "--config", client_config], env=self.env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
        listening = read_until(self.client.stdout, "ivek-client mixed inbound ")[-1]
        self.proxy = "http://" + listening.rsplit(" ", 1)[1]
        self.assertEqual(read_until(self.client.stdout, "ivek-client warm pool: ")[-1],
                         "ivek-client warm pool: 2 pre-handshaked Quellan connection(s) across 1 upstream(s)")

    def ctl_status(self, *args):
        p = subprocess.run([CTL, "status", *args], capture_output=True, text=True, env=self.env, timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stdout

    def status(self):
        return json.loads(self.ctl_status("--json"))["upstreams"][0]

    def table_row(self):
        return next(line for line in self.ctl_status().splitlines() if line.startswith("edge "))

    def fetch(self):
        """curl's exit status for one request through the client's HTTP proxy to the web server."""
        return subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "30", "-x", self.proxy,
                               f"http://127.0.0.1:{self.web_port}/"], env=self.env).returncode

    def test_warm_connections_rtt_and_the_breaker_as_the_client_sees_them(self):
        self.assertEqual((self.status()["warm_connections"], self.status()["last_error"]), (2, None))

        time.sleep(1.5)  # past the idle timeout of the warm entries
        self.assertEqual(self.fetch(), 0)
        upstream = self.status()
        self.assertEqual(upstream["warm_connections"], 1)
        self.assertRegex(upstream["last_error"], r"^rtt \d+ ms$")
        self.assertRegex(self.table_row(), r"^edge +127\.0\.0\.1:\d+ +1 +rtt \d+ ms +reality$")

        # Without the server every setup is refused: two per request (750 ms apart), and the third
        # failure in a row opens the breaker.
        self.server.kill()
        self.server.wait()
        self.assertNotEqual(self.fetch(), 0)
        self.assertNotEqual(self.fetch(), 0)
        read_until(self.client.stderr, "upstream health: circuit breaker tripped after 3 consecutive failures; "
                                       "retrying in 30 s")
        self.assertEqual(self.status()["last_error"], "circuit breaker open")
        self.assertRegex(self.table_row(), r"^edge +127\.0\.0\.1:\d+ +\d+ +circuit breaker open +reality$")


if __name__ == "__main__":
    CLIENT, CTL, SERVER = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=sys.argv[:1], verbosity=2)
