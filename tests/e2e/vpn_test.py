#!/usr/bin/env python3
"""ivek-client in VPN mode, for real: two network namespaces the test makes, "home" with the
client and the applications, "net" with ivek-server, an HTTP origin and the home namespace's
gateway, joined by a veth pair. The client brings up its TUN adapter and routes in "home", and
curl's connections there go through the adapter: tunnelled through ivek-server, direct around the
adapter, or refused, as the rules say. Every ordinary end and a kill -9 followed by a new start
leave home's routing tables as they were.

Both programs run in private mount namespaces with a private /etc (the client rewrites the
resolver file; the server reads its hosts file), so the machine's own files are never touched.

Usage: vpn_test.py <ivek-client> <ivek-server> <ivek-ctl>
"""
import hashlib
import json
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

from e2e_support import Namespace, read_until, reality_identity, spawn, temp_dir, write_file

CLIENT = SERVER = CTL = None
HOME = Namespace("ivek-vpn-home")
NET = Namespace("ivek-vpn-net")
GATEWAY = "10.99.0.1"
# A host behind the gateway (an address of "net"), so that only the adapter's routes decide how
# home reaches it.
FAR_HOST = "192.0.2.80"
# Another one, routed to an upstream whose server is down.
DOWNED_HOST = "192.0.2.81"
# In the fake range, but never handed out by the resolver.
UNKNOWN_FAKE = "198.18.250.250"
PAGE = "a page from the origin, through the adapter\n"
BULK_LEN = 64 << 20

# Run inside "net": answers every connection with the SHA-256 of all it received, then closes.
HASH_SERVER = """
import hashlib, socket, threading
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("0.0.0.0", 9000))
listener.listen(256)
def serve(conn):
    with conn:
        h = hashlib.sha256()
        while data := conn.recv(1 << 16):
            h.update(data)
        conn.sendall(h.hexdigest().encode())
while True:
    threading.Thread(target=serve, args=(listener.accept()[0],), daemon=True).start()
"""

# Run inside "home": uploads `count` streams of `length` bytes each to host:9000 at once and
# prints "ok" when every answer is the SHA-256 of what that stream sent.
UPLOADER = """
import hashlib, os, socket, sys, threading
host, length, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
failures = []
def upload(i):
    data = os.urandom(length)
    try:
        with socket.create_connection((host, 9000), timeout=60) as s:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
            answer = b""
            while chunk := s.recv(1024):
                answer += chunk
        if answer.decode() != hashlib.sha256(data).hexdigest():
            failures.append(f"stream {i}: wrong hash")
    except OSError as e:
        failures.append(f"stream {i}: {e}")
threads = [threading.Thread(target=upload, args=(i,)) for i in range(count)]
for t in threads: t.start()
for t in threads: t.join()
print("ok" if not failures else failures)
"""

CLIENT_CONFIG = """mixed_listen = "127.0.0.1:0"
default_upstream = "edge"
fallback_upstream = "edge"
[[upstreams]]
id = "edge"
server = "{gateway}:18443"
sni = "www.example.com"
uuid = "{uuid}"
mode = "reality"
masquerade_domain = "www.example.com"
reality_public_key = "{public}"
[[upstreams]]
id = "down"
server = "{gateway}:18444"
sni = "www.example.com"
uuid = "{uuid}"
mode = "reality"
masquerade_domain = "www.example.com"
reality_public_key = "{public}"
[routing]
default_action = {{ kind = "proxy", upstream = "edge" }}
[[routing.rules]]
match_cidr = ["{far}/32"]
action = {{ kind = "direct" }}
[[routing.rules]]
match_cidr = ["192.0.2.99/32"]
action = {{ kind = "block" }}
[[routing.rules]]
match_cidr = ["{downed}/32"]
action = {{ kind = "proxy", upstream = "down" }}
[dns]
listen = "127.0.0.1:53"
upstream_direct = "{gateway}:53"
[tun]
enabled = true
interface_name = "ivektun0"
address = "10.7.0.2/24"
mtu = 1500
split_direct = {split_direct}
"""


def in_private_etc(files, args):
    """`args` run in a mount namespace of their own whose /etc is an empty tmpfs holding `files`."""
    writes = " && ".join(f"printf '%b' '{text}' > /etc/{name}" for name, text in files.items())
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            f'mount -t tmpfs tmpfs /etc && {writes} && exec "$0" "$@"', *args]


def ip(namespace, *args):
    return subprocess.run(["ip", "-n", namespace.name, *args], capture_output=True, text=True, check=True).stdout


def tables():
    return ip(HOME, "-4", "route", "show") + ip(HOME, "-6", "route", "show")


def setUpModule():
    HOME.create()
    NET.create()
    try:
        subprocess.run(["ip", "link", "add", "phys0", "netns", HOME.name, "type", "veth", "peer", "name", "gw0",
                        "netns", NET.name], check=True)
        for args in (["addr", "add", "10.99.0.2/24", "dev", "phys0"], ["link", "set", "phys0", "up"],
                     ["route", "add", "default", "via", GATEWAY]):
            ip(HOME, *args)
        for args in (["addr", "add", f"{GATEWAY}/24", "dev", "gw0"], ["link", "set", "gw0", "up"],
                     ["addr", "add", f"{FAR_HOST}/32", "dev", "lo"], ["addr", "add", f"{DOWNED_HOST}/32", "dev", "lo"]):
            ip(NET, *args)
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    HOME.delete()
    NET.delete()


class VpnMode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access("/dev/net/tun", os.R_OK | os.W_OK):
            raise unittest.SkipTest("no /dev/net/tun here")

    def setUp(self):
        self.dir = temp_dir(self)
        write_file(self.dir, "www/page.txt", PAGE)
        self.bulk = os.urandom(BULK_LEN)
        write_file(self.dir, "www/bulk.bin", self.bulk)
        spawn(self, [sys.executable, "-c", HASH_SERVER], NET)
        # The origin's request log names the peer of every request: home's veth address for a
        # connection around the adapter, an address of "net" for one that ivek-server made.
        self.origin_log = os.path.join(self.dir, "origin.log")
        with open(self.origin_log, "w") as log:
            spawn(self, ["python3", "-m", "http.server", "--bind", "0.0.0.0", "--directory",
                         os.path.join(self.dir, "www"), "8080"], NET, stdout=subprocess.DEVNULL, stderr=log)
        private, public, uuid = reality_identity(SERVER)
        server_conf = write_file(self.dir, "server.toml", f'listen = "{GATEWAY}:18443"\nmode = "reality"\n'
                                 f'reality_private_key = "{private}"\nmasquerade_domain = "www.example.com"\n'
                                 f'users = ["{uuid}"]\nallow_private_targets = true\n')
        server = spawn(self, in_private_etc({"hosts": f"{GATEWAY} origin.test\\n"}, [SERVER, "--config", server_conf]),
                       NET, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        read_until(server.stdout, "ivek-server listening on ")
        self.identity = uuid, public
        self.env = dict(os.environ, IVEK_VERBOSE_ROUTES="1", XDG_RUNTIME_DIR=self.dir, STATE_DIRECTORY=os.path.join(self.dir, "state"))
        self.journal = os.path.join(self.dir, "state", "routes.journal")
        self.before = tables()

    def start_client(self, split_direct=True, without_routes=False):
        """Waits until the routes are applied, or with `without_routes` until the client said why
        it has none."""
        uuid, public = self.identity
        conf = write_file(self.dir, "client.toml", CLIENT_CONFIG.format(
            gateway=GATEWAY, uuid=uuid, public=public, far=FAR_HOST, downed=DOWNED_HOST,
            split_direct=str(split_direct).lower()))
        client = spawn(self, in_private_etc({"resolv.conf": f"nameserver {GATEWAY}\\n"}, [CLIENT, "--config", conf]),
                       HOME, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # A client that never gets its routes may print nothing more: the watchdog ends it, so the
        # read ends too and the failure shows the client's diagnostics.
        watchdog = threading.Timer(60, client.kill)
        watchdog.start()
        try:
            if without_routes:
                read_until(client.stderr, "tun: route setup failed: ", deadline_s=60)
            else:
                read_until(client.stdout, "ivek-tun: routes applied (gateway 10.99.0.1)", deadline_s=60)
        except AssertionError as e:
            client.kill()
            raise AssertionError(f"{e}\n{client.stderr.read()}") from None
        finally:
            watchdog.cancel()
        return client

    def curl(self, url, *args):
        return subprocess.run(HOME.command(["curl", "-sS", "--max-time", "20", *args, url]), capture_output=True,
                              text=True)

    def ctl(self, *args):
        return subprocess.run([CTL, *args], capture_output=True, text=True, env=self.env, timeout=30)

    def quit_client(self, client):
        """Ends the client with `ivek-ctl quit`; returns what it printed on stderr."""
        quit = self.ctl("quit")
        self.assertEqual(quit.returncode, 0, quit.stderr)
        self.assertEqual(client.wait(timeout=30), 0)
        return client.stderr.read()

    def origin_peer(self, path):
        """The peer address of the origin's request for `path`."""
        with open(self.origin_log) as log:
            peers = [line.split()[0] for line in log if f'"GET {path} ' in line]
        self.assertEqual(len(peers), 1, f"requests for {path}: {peers}")
        return peers[0]

    def test_connections_follow_the_rules_through_the_adapter(self):
        client = self.start_client()
        self.assertIn("dev ivektun0", ip(HOME, "-4", "route", "show", "0.0.0.0/1"))
        status = self.ctl("status", "--json")
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertEqual(json.loads(status.stdout)["mode"], "tun")

        fake = HOME.dig(53, "+short", "origin.test").strip()
        self.assertTrue(fake.startswith("198.18."), fake)
        tunnelled = self.curl("http://origin.test:8080/page.txt", "--resolve", f"origin.test:8080:{fake}")
        if tunnelled.returncode != 0:
            client.kill()
            client.wait()
        self.assertEqual((tunnelled.returncode, tunnelled.stdout), (0, PAGE), tunnelled.stderr + client.stderr.read()
                         if tunnelled.returncode else "")

        direct = self.curl(f"http://{FAR_HOST}:8080/page.txt?direct")
        self.assertEqual((direct.returncode, direct.stdout), (0, PAGE), direct.stderr)
        self.assertEqual(self.origin_peer("/page.txt?direct"), "10.99.0.2")
        blocked = self.curl("http://192.0.2.99:8080/page.txt")
        self.assertNotEqual(blocked.returncode, 0)
        # The upstream's server is down: the fallback upstream carries the connection.
        fallback = self.curl(f"http://{DOWNED_HOST}:8080/page.txt?fallback")
        self.assertEqual((fallback.returncode, fallback.stdout), (0, PAGE), fallback.stderr)
        self.assertNotEqual(self.origin_peer("/page.txt?fallback"), "10.99.0.2")
        # The engine accepts the connection, and the flow closes it without a word.
        unknown = self.curl(f"http://{UNKNOWN_FAKE}:8080/page.txt")
        self.assertNotEqual(unknown.returncode, 0)

        err = self.quit_client(client)
        self.assertIn(f"route {FAR_HOST}:8080 -> direct", err)
        self.assertIn("route 192.0.2.99:8080 -> block", err)
        self.assertIn(f"route {DOWNED_HOST}:8080 -> tunnel(", err)
        self.assertRegex(err, r"tunnel\(down\)[^\n]*fallback tunnel\(edge\)")
        self.assertNotIn(UNKNOWN_FAKE, err)
        self.assertEqual(tables(), self.before)
        self.assertFalse(os.path.exists(self.journal))

    def test_without_split_direct_a_direct_connection_goes_through_the_tunnel(self):
        client = self.start_client(split_direct=False)
        direct = self.curl(f"http://{FAR_HOST}:8080/page.txt?direct-to-tunnel")
        self.assertEqual((direct.returncode, direct.stdout), (0, PAGE), direct.stderr)
        # ivek-server made the connection, not home over the veth.
        self.assertNotEqual(self.origin_peer("/page.txt?direct-to-tunnel"), "10.99.0.2")
        client.send_signal(signal.SIGINT)
        self.assertEqual(client.wait(timeout=30), 0)
        self.assertIn(f"route {FAR_HOST}:8080 -> direct", client.stderr.read())
        self.assertEqual(tables(), self.before)

    def test_split_direct_without_a_gateway_refuses_direct_connections(self):
        # No default route, so no physical gateway: the adapter and the engine run without
        # managed routes. Connections that reach the adapter anyway (here by routes of the test's
        # own) follow the rules; a direct one has no way around the adapter and is refused.
        ip(HOME, "route", "del", "default")
        self.addCleanup(ip, HOME, "route", "add", "default", "via", GATEWAY)
        before = tables()
        client = self.start_client(without_routes=True)
        for prefix in (f"{FAR_HOST}/32", "198.18.0.0/15"):
            ip(HOME, "route", "add", prefix, "dev", "ivektun0")
        fake = HOME.dig(53, "+short", "origin.test").strip()
        tunnelled = self.curl("http://origin.test:8080/page.txt?no-gateway", "--resolve", f"origin.test:8080:{fake}")
        self.assertEqual((tunnelled.returncode, tunnelled.stdout), (0, PAGE), tunnelled.stderr)
        direct = self.curl(f"http://{FAR_HOST}:8080/page.txt?no-gateway-direct")
        self.assertNotEqual(direct.returncode, 0)
        err = self.quit_client(client)
        self.assertIn("tun tcp: tun: split_direct enabled but physical gateway is unknown", err)
        with open(self.origin_log) as log:
            self.assertNotIn("no-gateway-direct", log.read())
        self.assertEqual(tables(), before)

    def test_bulk_and_many_connections_through_the_tunnel_arrive_intact(self):
        client = self.start_client()
        fake = HOME.dig(53, "+short", "origin.test").strip()
        download = subprocess.run(HOME.command(["curl", "-sS", "--max-time", "120", "--resolve",
                                                f"origin.test:8080:{fake}", "http://origin.test:8080/bulk.bin"]),
                                  capture_output=True)
        self.assertEqual(download.returncode, 0, download.stderr)
        self.assertEqual(hashlib.sha256(download.stdout).hexdigest(), hashlib.sha256(self.bulk).hexdigest())
        for length, count in ((BULK_LEN, 1), (256 << 10, 100)):
            with self.subTest(length=length, count=count):
                upload = subprocess.run(HOME.command([sys.executable, "-c", UPLOADER, fake, str(length), str(count)]),
                                        capture_output=True, text=True, timeout=180)
                self.assertEqual(upload.stdout.strip(), "ok", upload.stderr)
        client.send_signal(signal.SIGTERM)
        self.assertEqual(client.wait(timeout=30), 0)

    def test_a_killed_run_is_cleaned_up_by_the_next_start(self):
        client = self.start_client()
        client.kill()
        client.wait()
        self.assertIn("blackhole", ip(HOME, "-6", "route", "show"))

        client = self.start_client()
        client.send_signal(signal.SIGTERM)
        self.assertEqual(client.wait(timeout=30), 0)
        self.assertIn("ivek-tun: removed ", client.stderr.read())
        self.assertEqual(tables(), self.before)


if __name__ == "__main__":
    CLIENT, SERVER, CTL = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1])
