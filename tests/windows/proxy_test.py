#!/usr/bin/env python3
"""The Windows programs end to end under wine: ivek-client.exe in proxy mode serves Linux curl
(SOCKS5 with remote names, and HTTP) through a Linux ivek-server in "reality" mode to a local page,
64 MiB each way checked by SHA-256; ivek-ctl.exe reads the status and ends the client over the
named pipe. Everything listens on loopback.

With VPN mode on and no wintun.dll beside it, the client says why VPN mode cannot start and
goes on serving as a proxy.

Wine runs every program as the same user, so the pipe's refusal of another user's client cannot be
shown here; the security descriptor that does it is unit-tested as text.

Everything runs in a network namespace of the test's own, wine's server included (it owns the
programs' sockets): the script re-runs itself inside one (`unshare --net`).

Usage: proxy_test.py <ivek-client.exe> <ivek-ctl.exe> <Linux ivek-server>
The wine prefix is $WINEPREFIX (a fresh one is made when unset).
"""
import hashlib
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from e2e_support import (BULK, free_tcp_port, pattern, read_until, reality_identity, reality_upstream,  # noqa: E402
                         serve_origin, spawn, start_reality_server, temp_dir, write_file)

CLIENT = CTL = SERVER = None
INSIDE = "IVEK_WINDOWS_E2E_INSIDE_NETNS"


def windows_path(path):
    """A Linux path as wine's Windows programs see it (drive Z: is the Linux root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WindowsClient(unittest.TestCase):
    def setUp(self):
        self.dir = temp_dir(self)
        self.env = dict(os.environ, WINEDEBUG="-all")
        self.env.setdefault("WINEPREFIX", os.path.join(self.dir, "wine"))
        self.page = f"http://localhost:{serve_origin('windows')}/"
        self.private, self.public, self.uuid = reality_identity(SERVER)
        self.server_address = start_reality_server(self, SERVER, self.dir, self.private, self.uuid)

    def start_client(self, extra_config=""):
        self.proxy_port = free_tcp_port()
        config = (f'mixed_listen = "127.0.0.1:{self.proxy_port}"\ndefault_upstream = "edge"\npool_min_size = 1\n'
                  + extra_config + reality_upstream("edge", self.server_address, self.public, self.uuid))
        config_path = write_file(self.dir, "client.toml", config)
        self.client = spawn(self, ["wine", CLIENT, "--config", windows_path(config_path)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=self.env)
        self.err = []
        # Wine's first start in a new prefix sets the prefix up, which takes a while.
        read_until(self.client.stdout, "ivek-client warm pool: ", deadline_s=180)
        threading.Thread(target=lambda: [None for _ in self.client.stdout], daemon=True).start()
        threading.Thread(target=lambda: [self.err.append(line.rstrip()) for line in self.client.stderr],
                         daemon=True).start()

    def curl(self, *args):
        return subprocess.run(["curl", "-sS", "--max-time", "600", *args], capture_output=True, timeout=620)

    def ctl(self, *args):
        return subprocess.run(["wine", CTL, *args], capture_output=True, text=True, env=self.env, timeout=60)

    def test_proxy_and_control_pipe(self):
        self.start_client()
        page = self.page
        for proxy in ("--socks5-hostname", "-x"):
            with self.subTest(proxy=proxy):
                scheme = "socks5h" if proxy == "--socks5-hostname" else "http"
                r = self.curl("-x", f"{scheme}://127.0.0.1:{self.proxy_port}", page)
                self.assertEqual(r.stdout, b"origin windows /\n", r.stderr)

        expected = hashlib.sha256(pattern(BULK)).hexdigest()
        start = time.monotonic()
        down = self.curl("--socks5-hostname", f"127.0.0.1:{self.proxy_port}", page + "bulk")
        seconds = time.monotonic() - start
        self.assertEqual(hashlib.sha256(down.stdout).hexdigest(), expected, down.stderr)
        print(f"\n64 MiB down through ivek-client.exe under wine: {BULK / seconds / 1e6:.1f} MB/s", file=sys.stderr)
        body = write_file(temp_dir(self), "upload.bin", pattern(BULK))
        start = time.monotonic()
        up = self.curl("-T", body, "-p", "-x", f"http://127.0.0.1:{self.proxy_port}", page + "up")
        seconds = time.monotonic() - start
        self.assertEqual(up.stdout.decode(), expected, up.stderr)
        print(f"64 MiB up through ivek-client.exe under wine: {BULK / seconds / 1e6:.1f} MB/s", file=sys.stderr)

        status = self.ctl("status")
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertIn("mode: proxy    active: yes", status.stdout)
        self.assertRegex(status.stdout, r"edge +127\.0\.0\.1:\d+ ")
        quit_ = self.ctl("quit")
        self.assertEqual((quit_.returncode, quit_.stdout), (0, "ok\n"), quit_.stderr)
        self.assertEqual(self.client.wait(timeout=30), 0)


    def test_vpn_mode_without_wintun_leaves_the_proxy_running(self):
        self.start_client('[dns]\nlisten = "127.0.0.1:53"\n[tun]\nenabled = true\n')
        deadline = time.monotonic() + 60
        while not any("tun: failed to open WinTun adapter `Velmora`: io: wintun: " in line for line in self.err):
            self.assertLess(time.monotonic(), deadline, self.err)
            time.sleep(0.1)
        r = self.curl("-x", f"socks5h://127.0.0.1:{self.proxy_port}", self.page)
        self.assertEqual(r.stdout, b"origin windows /\n", r.stderr)
        self.assertFalse(any("ivek-tun: Velmora adapter" in line for line in self.err), self.err)


if __name__ == "__main__":
    if os.environ.get(INSIDE) != "1":
        # Wine's server for this prefix must start inside the namespace: wait for one left running.
        subprocess.run(["wineserver", "-w"], env=dict(os.environ, WINEDEBUG="-all"))
        made = subprocess.run(["unshare", "--net", sys.executable, *sys.argv], env=dict(os.environ, **{INSIDE: "1"}))
        sys.exit(made.returncode)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    CLIENT, CTL, SERVER = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1])
