#!/usr/bin/env python3
"""The running client as a proxy, driven by real curl: SOCKS5 (with local and remote name
resolution), the HTTP proxy (absolute URI and CONNECT to an HTTPS origin with a test CA), routed
direct, blocked, through a real ivek-server, and to the fallback upstream when the requested one
cannot be reached; bulk transfers checked by SHA-256 both ways; UDP ASSOCIATE through the server,
deaf to other local senders; the per-/24 backoff against hostile inbound traffic; a crowd of slow
clients that must not keep a normal request from being served; a kept-alive proxy connection whose
second request must reach its own site; destinations spelled in every way the system resolver
reads them, through both front ends; a request for the proxy itself; process-name rules.

Everything runs in a network namespace of its own with only loopback, so nothing can reach an
outside address. The script re-runs itself inside one (`unshare --net`).

Usage: proxy_test.py <ivek-client> <ivek-server> <ivek-ctl>
Environment: IVEK_E2E_BULK_MIB sets the bulk transfer size (default 64).
"""
import hashlib
import os
import resource
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import unittest

from e2e_support import (BULK, free_tcp_port, pattern, read_until, reality_identity, reality_upstream,
                         serve_origin, spawn, start_reality_server, temp_dir, write_file)

CLIENT = SERVER = CTL = None
INSIDE = "IVEK_E2E_IN_NAMESPACE"
# Addresses on loopback that the rules tell apart; the origins listen on all of them.
DIRECT_IP, BLOCKED_IP, FALLBACK_IP = "127.0.0.2", "127.0.0.3", "127.0.0.4"
# Blocked for curl only, by a process-name rule; other programs reach it through the tunnel.
CURL_BLOCKED_IP = "127.0.0.5"
# A /24 outside 127/8 for the hostile peers, put on loopback inside the namespace.
HOSTILE_NET = "198.51.100"


def serve_udp_echo():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))

    def echo():
        while True:
            data, peer = s.recvfrom(65535)
            s.sendto(b"echo:" + data, peer)
    threading.Thread(target=echo, daemon=True).start()
    return s.getsockname()[1]


class Lines:
    """A process's standard error, read on a thread, searchable while the process runs."""

    def __init__(self, stream):
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self.read, args=(stream,), daemon=True).start()

    def read(self, stream):
        for line in stream:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, text, timeout=20):
        end = time.monotonic() + timeout
        with self.cond:
            while not any(text in line for line in self.lines):
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line containing {text!r} in {self.lines}")
                self.cond.wait(left)
            return next(line for line in self.lines if text in line)

    def count(self, text):
        with self.cond:
            return sum(text in line for line in self.lines)


def curl(*args, timeout=120):
    return subprocess.run(["curl", "-sS", "--max-time", str(timeout), *args], capture_output=True, timeout=timeout + 10)


def socks5_udp_associate(proxy_port):
    """Opens a UDP association; returns the TCP control connection and the relay address."""
    tcp = socket.create_connection(("127.0.0.1", proxy_port), timeout=10)
    tcp.sendall(b"\x05\x01\x00")
    assert tcp.recv(2) == b"\x05\x00"
    tcp.sendall(b"\x05\x03\x00\x01" + socket.inet_aton("0.0.0.0") + struct.pack(">H", 0))
    reply = recv_exactly(tcp, 10)
    assert reply[:4] == b"\x05\x00\x00\x01", reply
    return tcp, (socket.inet_ntoa(reply[4:8]), struct.unpack(">H", reply[8:10])[0])


def recv_exactly(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise AssertionError(f"connection ended after {data!r}")
        data += chunk
    return data


def socks5_connect_reply(proxy_port, name, port):
    """Sends a SOCKS5 CONNECT for `name` (bytes) as a domain; returns the reply code and the socket."""
    s = socket.create_connection(("127.0.0.1", proxy_port), timeout=10)
    s.sendall(b"\x05\x01\x00")
    assert s.recv(2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + struct.pack(">H", port))
    return recv_exactly(s, 10)[1], s


def http_status(proxy_port, request):
    """Sends one raw request head to the HTTP proxy; returns the status line's code (b"" when none)."""
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=10) as s:
        s.sendall(request)
        answer = b""
        try:
            while b"\r\n" not in answer:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        except ConnectionResetError:
            pass
        return answer.split(b" ")[1] if answer.startswith(b"HTTP/") else b""


def udp_datagram(port, payload, frag=0):
    return b"\x00\x00" + bytes([frag]) + b"\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port) + payload


class ClassScope:
    """Hands the support module's helpers a cleanup hook that runs when the test class ends."""

    def __init__(self, cls):
        self.addCleanup = cls.addClassCleanup


class Proxy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "addr", "add", f"{HOSTILE_NET}.1/24", "dev", "lo"], check=True)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
        # The processes and files live as long as the whole class.
        scope = ClassScope(cls)
        cls.dir = temp_dir(scope)
        d = cls.dir
        # Test CA and a leaf for "localhost", for the HTTPS origin behind CONNECT.
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        openssl = lambda *a: subprocess.run(["openssl", *a], cwd=d, check=True, capture_output=True)
        openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=ivek proxy e2e CA")
        openssl("req", *ec, "-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=localhost")
        write_file(d, "leaf.ext", "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n")
        openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", "leaf.pem", "-days", "2", "-extfile", "leaf.ext")
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(os.path.join(d, "leaf.pem"), os.path.join(d, "leaf.key"))
        cls.http_port = serve_origin("http")
        cls.https_port = serve_origin("https", tls)
        cls.direct_port = serve_origin("direct")
        cls.udp_echo = serve_udp_echo()

        private, public, uuid = reality_identity(SERVER)
        server_address = start_reality_server(scope, SERVER, d, private, uuid)
        # Checked again later with both spellings of the server's check mode.
        cls.server_conf = os.path.join(d, "server.toml")
        # A port nobody listens on: the "broken" upstream's connections are refused at once.
        dead_port = free_tcp_port()

        def upstream(name, address):
            return reality_upstream(name, address, public, uuid)

        cls.proxy_port = free_tcp_port()
        config = (f'mixed_listen = "127.0.0.1:{cls.proxy_port}"\ndefault_upstream = "edge"\n'
                  f'fallback_upstream = "edge"\npool_min_size = 1\n'
                  + upstream("edge", server_address) + upstream("broken", f"127.0.0.1:{dead_port}") +
                  '[routing]\ndefault_action = { kind = "proxy", upstream = "edge" }\n'
                  f'[[routing.rules]]\nmatch_cidr = ["{DIRECT_IP}/32"]\naction = {{ kind = "direct" }}\n'
                  f'[[routing.rules]]\nmatch_cidr = ["{BLOCKED_IP}/32"]\naction = {{ kind = "block" }}\n'
                  f'[[routing.rules]]\nmatch_cidr = ["{FALLBACK_IP}/32"]\n'
                  'action = { kind = "proxy", upstream = "broken" }\n'
                  f'[[routing.rules]]\nmatch_domain_exact = ["localhost"]\nmatch_port = [{cls.direct_port}]\n'
                  'action = { kind = "direct" }\n'
                  '[[routing.rules]]\nmatch_domain_exact = ["blocked.example"]\naction = { kind = "block" }\n'
                  '[[routing.rules]]\nmatch_domain_suffix = ["suffix-blocked.example"]\naction = { kind = "block" }\n'
                  f'[[routing.rules]]\nmatch_process_name = ["curl"]\nmatch_cidr = ["{CURL_BLOCKED_IP}/32"]\n'
                  'action = { kind = "block" }\n'
                  # The proxy's own port routed direct, as a page could ask for it.
                  f'[[routing.rules]]\nmatch_port = [{cls.proxy_port}]\naction = {{ kind = "direct" }}\n')
        # The control channel lives in the test's own directory.
        cls.env = dict(os.environ, XDG_RUNTIME_DIR=d)
        cls.client = spawn(scope, [CLIENT, "--config", write_file(d, "client.toml", config)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=cls.env)
        cls.err = Lines(cls.client.stderr)
        read_until(cls.client.stdout, "ivek-client warm pool: ")
        cls.out_rest = threading.Thread(target=lambda: [None for _ in cls.client.stdout], daemon=True)
        cls.out_rest.start()

    @classmethod
    def tearDownClass(cls):
        if os.environ.get("IVEK_E2E_DEBUG"):
            print("\n".join(cls.err.lines), file=sys.stderr)

    def proxy(self, scheme):
        return f"{scheme}://127.0.0.1:{self.proxy_port}"

    def test_every_proxy_form_through_the_tunnel(self):
        page = f"http://localhost:{self.http_port}/p?q=1"
        for args in (["--socks5", f"127.0.0.1:{self.proxy_port}", page],
                     ["--socks5-hostname", f"127.0.0.1:{self.proxy_port}", page],
                     ["-x", self.proxy("http"), page],
                     ["-p", "-x", self.proxy("http"), page],
                     ["-p", "-x", self.proxy("http"), "--cacert", os.path.join(self.dir, "ca.pem"),
                      f"https://localhost:{self.https_port}/s"]):
            with self.subTest(args=args[:2]):
                r = curl(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                name = "https" if "--cacert" in args else "http"
                path = "/s" if "--cacert" in args else "/p?q=1"
                self.assertEqual(r.stdout.decode(), f"origin {name} {path}\n")

    def test_routes_direct_block_and_fallback(self):
        direct = curl("--socks5-hostname", f"127.0.0.1:{self.proxy_port}", f"http://{DIRECT_IP}:{self.http_port}/d")
        self.assertEqual(direct.stdout.decode(), "origin http /d\n")
        self.err.wait_for(f"route {DIRECT_IP}:{self.http_port} -> direct")
        # A name routed direct is resolved by the system, which gives ::1 before 127.0.0.1 for it.
        named = curl("-x", self.proxy("http"), f"http://localhost:{self.direct_port}/n")
        self.assertEqual(named.stdout.decode(), "origin direct /n\n", named.stderr)
        self.err.wait_for(f"route localhost:{self.direct_port} -> direct")

        blocked = curl("--socks5", f"127.0.0.1:{self.proxy_port}", f"http://{BLOCKED_IP}:{self.http_port}/")
        self.assertNotEqual(blocked.returncode, 0)
        # curl names the SOCKS5 reply code: 2, not allowed by the rule set.
        self.assertIn(b"connection to 127.0.0.3. (2)", blocked.stderr)
        forbidden = curl("-o", "/dev/null", "-w", "%{http_code}", "-x", self.proxy("http"),
                         f"http://{BLOCKED_IP}:{self.http_port}/")
        self.assertEqual(forbidden.stdout, b"403")

        # The unreachable upstream fails over to the fallback at once; after three failures its
        # breaker is open and the route decision sends its traffic to the fallback directly.
        route = f"route {FALLBACK_IP}:{self.http_port} -> tunnel(broken) [DEGRADED] → fallback tunnel(edge)"
        for i in range(4):
            fallback = curl("--socks5", f"127.0.0.1:{self.proxy_port}", f"http://{FALLBACK_IP}:{self.http_port}/f{i}")
            self.assertEqual(fallback.stdout.decode(), f"origin http /f{i}\n", fallback.stderr)
        self.err.wait_for("failed (open SOCKS TCP stream: acquire upstream:")
        self.err.wait_for("; trying fallback tunnel(edge)")
        self.err.wait_for(route)

    def test_kept_alive_connection_routes_each_site_anew(self):
        # curl reuses its proxy connection for the second URL when the first answer lets it: the
        # second site, routed direct, must be reached on its own route, not through the first one's.
        first = f"http://127.0.0.1:{self.http_port}/one"
        second = f"http://{DIRECT_IP}:{self.direct_port}/two"
        r = curl("-x", self.proxy("http"), first, second)
        self.assertEqual(r.stdout.decode(), "origin http /one\norigin direct /two\n", r.stderr)
        self.err.wait_for(f"route {DIRECT_IP}:{self.direct_port} -> direct")
        # What the origin gets: the URI's authority as Host, whatever the client wrote, and none of
        # the proxy's own fields.
        r = curl("-x", self.proxy("http"), "-U", "user:secret", "-H", f"Host: {BLOCKED_IP}",
                 "-H", "Proxy-Connection: keep-alive", f"http://127.0.0.1:{self.http_port}/headers")
        headers = r.stdout.decode().lower()
        self.assertIn(f"host: 127.0.0.1:{self.http_port}\n", headers)
        self.assertIn("connection: close\n", headers)
        for gone in ("proxy-connection", "proxy-authorization", BLOCKED_IP):
            self.assertNotIn(gone, headers)

    def test_every_spelling_of_a_target_meets_the_same_rule(self):
        port = self.http_port
        blocked = [b"2130706435", b"127.3", b"0x7f.0.0.3", b"0177.0.0.3", BLOCKED_IP.encode() + b".",
                   b"blocked.example.", b"BLOCKED.example", b"x.suffix-blocked.example."]
        refused = [b"a.suffix-blocked.example\0.x", b"a.example\nwarn: forged line", b"a b.example", b"h\xc3\xa4.example"]
        for name in blocked + refused:
            with self.subTest(name=name):
                code, s = socks5_connect_reply(self.proxy_port, name, port)
                s.close()
                # 2: not allowed by the rule set; 4: host unreachable, a name that is no host name.
                self.assertEqual(code, 2 if name in blocked else 4)
                # The HTTP proxy: the same name as an absolute URI's authority and as a Host value.
                expected = b"403" if name in blocked else b"400"
                self.assertEqual(http_status(self.proxy_port, b"GET http://" + name + b":%d/ HTTP/1.1\r\n\r\n" % port),
                                 expected)
                self.assertEqual(http_status(self.proxy_port, b"GET / HTTP/1.1\r\nHost: " + name + b":%d\r\n\r\n" % port),
                                 expected)
                self.assertEqual(http_status(self.proxy_port, b"CONNECT " + name + b":%d HTTP/1.1\r\n\r\n" % port),
                                 expected)
        self.assertFalse(any(line.startswith("warn: forged") for line in self.err.lines))
        # The address in disguise reaches the same origin as its dotted form when it is allowed.
        r = curl("-x", self.proxy("http"), f"http://2130706433:{port}/disguised")
        self.assertEqual(r.stdout.decode(), "origin http /disguised\n", r.stderr)

    def test_a_request_for_the_proxy_itself_is_refused(self):
        before = self.err.count("is this proxy's own listener")
        for args in (["-x", self.proxy("http"), f"http://127.0.0.1:{self.proxy_port}/loop"],
                     ["--socks5-hostname", f"127.0.0.1:{self.proxy_port}", f"http://localhost:{self.proxy_port}/loop"]):
            with self.subTest(args=args[:2]):
                r = curl(*args, timeout=20)
                self.assertNotEqual(r.returncode, 0)
        self.err.wait_for(f"client conn ended: direct target 127.0.0.1:{self.proxy_port} is this proxy's own listener")
        time.sleep(1)
        # One refusal per request: no connection came back to the proxy.
        self.assertEqual(self.err.count("is this proxy's own listener"), before + 2)

    def test_process_name_rules_tell_programs_apart(self):
        page = f"http://{CURL_BLOCKED_IP}:{self.http_port}/p"
        blocked = curl("--socks5", f"127.0.0.1:{self.proxy_port}", page)
        self.assertIn(b"(2)", blocked.stderr)
        self.err.wait_for(f"route {CURL_BLOCKED_IP}:{self.http_port} -> block")
        # This test's own program, python3, gets the same destination through the tunnel.
        code, s = socks5_connect_reply(self.proxy_port, CURL_BLOCKED_IP.encode(), self.http_port)
        self.assertEqual(code, 0)
        s.sendall(f"GET /p HTTP/1.1\r\nHost: {CURL_BLOCKED_IP}\r\nConnection: close\r\n\r\n".encode())
        answer = b""
        while chunk := s.recv(4096):
            answer += chunk
        s.close()
        self.assertTrue(answer.endswith(b"origin http /p\n"), answer)

    def test_server_checks_a_configuration_in_either_spelling(self):
        for args in (["--check-config", self.server_conf], ["--config", self.server_conf, "--check-config"]):
            with self.subTest(args=args):
                r = subprocess.run([SERVER, *args], capture_output=True, text=True, timeout=30)
                self.assertEqual((r.returncode, r.stdout), (0, f"ivek-server config check ok: {self.server_conf}\n"))
        missing = subprocess.run([SERVER, "--check-config", os.path.join(self.dir, "none.toml")], capture_output=True,
                                 text=True, timeout=30)
        self.assertEqual(missing.returncode, 1)

    def test_bulk_transfers_are_byte_exact_both_ways(self):
        expected = hashlib.sha256(pattern(BULK)).hexdigest()
        down = subprocess.run(f"curl -sS --max-time 600 --socks5-hostname 127.0.0.1:{self.proxy_port} "
                              f"http://localhost:{self.http_port}/bulk | sha256sum", shell=True,
                              capture_output=True, text=True, timeout=620)
        self.assertEqual(down.stdout.split()[0], expected, down.stderr)
        body = write_file(self.dir, "upload.bin", pattern(BULK))
        up = curl("-T", body, "-p", "-x", self.proxy("http"), f"http://localhost:{self.http_port}/up", timeout=600)
        self.assertEqual(up.stdout.decode(), expected, up.stderr)

    def test_udp_associate_through_the_server(self):
        tcp, relay = socks5_udp_associate(self.proxy_port)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.settimeout(10)
        udp.sendto(udp_datagram(self.udp_echo, b"one"), relay)
        reply, _ = udp.recvfrom(65535)
        self.assertEqual(reply, udp_datagram(self.udp_echo, b"echo:one"))
        # A fragment and a datagram too short for its header are dropped; the association goes on.
        udp.sendto(udp_datagram(self.udp_echo, b"frag", frag=1), relay)
        udp.sendto(b"\x00\x00\x00", relay)
        udp.sendto(udp_datagram(self.udp_echo, b"two"), relay)
        reply, _ = udp.recvfrom(65535)
        self.assertEqual(reply, udp_datagram(self.udp_echo, b"echo:two"))
        # Other local programs are not the client: one on another loopback address, and one on the
        # client's own address but another port. Their datagrams are dropped, and the client's
        # replies still come to the client.
        for source in (DIRECT_IP, "127.0.0.1"):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as intruder:
                intruder.bind((source, 0))
                intruder.settimeout(1)
                intruder.sendto(udp_datagram(self.udp_echo, b"intruder"), relay)
                with self.assertRaises(socket.timeout):
                    intruder.recvfrom(65535)
            udp.sendto(udp_datagram(self.udp_echo, b"three"), relay)
            reply, _ = udp.recvfrom(65535)
            self.assertEqual(reply, udp_datagram(self.udp_echo, b"echo:three"))
        # Closing the TCP connection ends the association and frees its relay port.
        tcp.close()
        end = time.monotonic() + 10
        while True:
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
                    probe.bind(relay)
                break
            except OSError:
                self.assertLess(time.monotonic(), end, "relay port still bound 10 s after the TCP close")
                time.sleep(0.05)
        udp.close()

    def test_inactive_client_drops_new_connections(self):
        ctl = lambda *args: subprocess.run([CTL, *args], env=self.env, capture_output=True, text=True, timeout=30)
        page = f"http://127.0.0.1:{self.http_port}/a"
        self.assertEqual(ctl("set-active", "off").returncode, 0)
        try:
            off = curl("--socks5", f"127.0.0.1:{self.proxy_port}", page)
            self.assertNotEqual(off.returncode, 0)
            self.assertEqual(off.stdout, b"")
        finally:
            self.assertEqual(ctl("set-active", "on").returncode, 0)
        on = curl("--socks5", f"127.0.0.1:{self.proxy_port}", page)
        self.assertEqual(on.stdout.decode(), "origin http /a\n", on.stderr)

    def assert_closed_unanswered(self, s):
        """The proxy closes `s` without a byte; with our bytes unread the close may come as a reset."""
        s.settimeout(10)
        try:
            self.assertEqual(s.recv(1), b"")
        except ConnectionResetError:
            pass
        s.close()

    def test_hostile_network_is_backed_off(self):
        before = self.err.count("backoff engaged")
        # TLS ClientHello openings from one /24: each is dropped and counted; the 21st blocks it.
        for i in range(21):
            s = socket.socket()
            s.bind((f"{HOSTILE_NET}.7", 0))
            s.connect(("127.0.0.1", self.proxy_port))
            s.sendall(b"\x16\x03\x01\x00\xa5\x01")
            self.assert_closed_unanswered(s)
        line = self.err.wait_for(f"for {HOSTILE_NET}.0/24")
        self.assertEqual(line, f"warn: per-/24 mixed-inbound backoff engaged for {HOSTILE_NET}.0/24 "
                               "(20 classifying errors in 60 s window)")
        # Another host of the same /24 is now closed without a byte being read, even with a valid
        # greeting; loopback clients are still served.
        s = socket.socket()
        s.bind((f"{HOSTILE_NET}.8", 0))
        s.connect(("127.0.0.1", self.proxy_port))
        s.sendall(b"\x05\x01\x00")
        self.assert_closed_unanswered(s)
        ok = curl("--socks5", f"127.0.0.1:{self.proxy_port}", f"http://127.0.0.1:{self.http_port}/ok")
        self.assertEqual(ok.stdout.decode(), "origin http /ok\n")
        self.assertEqual(self.err.count("backoff engaged"), before + 1)

    def test_slow_clients_do_not_starve_a_normal_request(self):
        crowd = []
        try:
            for _ in range(2000):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", self.proxy_port))
                crowd.append(s)
            time.sleep(0.5)
            for s in crowd:
                try:
                    s.send(b"G")
                except OSError:
                    pass
            ok = curl("-x", self.proxy("http"), f"http://127.0.0.1:{self.http_port}/busy", timeout=30)
            self.assertEqual(ok.stdout.decode(), "origin http /busy\n", ok.stderr)
            for s in crowd:
                try:
                    s.send(b"E")
                except OSError:
                    pass
        finally:
            for s in crowd:
                s.close()


if __name__ == "__main__":
    if os.environ.get(INSIDE) != "1":
        # The whole test, its peers and the client run in a network namespace of their own.
        env = dict(os.environ, **{INSIDE: "1"})
        made = subprocess.run(["unshare", "--net", sys.executable, *sys.argv], env=env)
        sys.exit(made.returncode)
    CLIENT, SERVER, CTL = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=sys.argv[:1], verbosity=2)
