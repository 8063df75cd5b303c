#!/usr/bin/env python3
"""ivek-server behind a resolver that never answers: names that hang must neither hold a stream to
another name nor outlive the server's connect_timeout.

Everything runs in a network namespace of its own (the script re-runs itself inside one with
`unshare --net`), where the system's name server address is put on loopback and answered by
nobody: a UDP socket that takes every query and drops it.

Usage: slow_resolver_test.py <ivek-client> <ivek-server>
"""
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

from e2e_support import (free_tcp_port, read_until, reality_identity, reality_upstream, spawn, start_reality_server,
                         temp_dir, write_file)

CLIENT = SERVER = None
INSIDE = "IVEK_E2E_IN_NAMESPACE"


def name_server():
    """The first name server of the system's resolver configuration, if it is an IPv4 address."""
    try:
        with open("/etc/resolv.conf") as f:
            for line in f:
                m = re.match(r"\s*nameserver\s+(\d+\.\d+\.\d+\.\d+)\s*$", line)
                if m:
                    return m.group(1)
    except OSError:
        pass
    return None


def silent_dns(address):
    """Takes every query sent to `address`:53 and never answers."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 53))
    threading.Thread(target=lambda: [s.recv(4096) for _ in iter(int, 1)], daemon=True).start()


def echo_server():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)

    def serve(conn):
        with conn:
            while data := conn.recv(65536):
                conn.sendall(data)

    threading.Thread(target=lambda: [threading.Thread(target=serve, args=(listener.accept()[0],), daemon=True).start()
                                     for _ in iter(int, 1)], daemon=True).start()
    return listener.getsockname()[1]


def socks_connect(proxy_port, host, port):
    """A SOCKS5 CONNECT to `host` (sent as a name); the socket after the success reply."""
    s = socket.create_connection(("127.0.0.1", proxy_port), timeout=10)
    s.sendall(b"\x05\x01\x00")
    assert s.recv(2) == b"\x05\x00"
    name = host.encode()
    s.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + struct.pack("!H", port))
    reply = s.recv(10)
    assert reply[:2] == b"\x05\x00", reply
    return s


class SlowResolver(unittest.TestCase):
    def setUp(self):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        server_address = name_server()
        if server_address is None:
            self.skipTest("no IPv4 name server in /etc/resolv.conf to stand in for")
        if not server_address.startswith("127."):
            subprocess.run(["ip", "addr", "add", f"{server_address}/32", "dev", "lo"], check=True)
        silent_dns(server_address)
        d = temp_dir(self)
        private, public, uuid = reality_identity(SERVER)
        address = start_reality_server(self, SERVER, d, private, uuid, "connect_timeout_secs = 3\n")
        self.proxy_port = free_tcp_port()
        config = (f'mixed_listen = "127.0.0.1:{self.proxy_port}"\ndefault_upstream = "edge"\npool_min_size = 1\n'
                  + reality_upstream("edge", address, public, uuid) +
                  '[routing]\ndefault_action = { kind = "proxy", upstream = "edge" }\n')
        client = spawn(self, [CLIENT, "--config", write_file(d, "client.toml", config)], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
        read_until(client.stdout, "ivek-client warm pool: ")
        threading.Thread(target=lambda: [None for _ in client.stdout], daemon=True).start()

    def test_hanging_names_hold_neither_other_streams_nor_their_own_past_the_timeout(self):
        echo_port = echo_server()
        hanging = [socks_connect(self.proxy_port, f"hangs{i}.example", 80) for i in range(4)]
        started = time.monotonic()
        with socks_connect(self.proxy_port, "localhost", echo_port) as s:
            s.settimeout(10)
            s.sendall(b"ping")
            self.assertEqual(s.recv(4), b"ping")
        # Asked after four hanging names, it is served at once, not behind them.
        self.assertLess(time.monotonic() - started, 2.0)
        # Each hanging stream is given up at the server's connect_timeout (3 s), not at the
        # resolver's own, much later, end; the server's reset reaches the application as one.
        for s in hanging:
            s.settimeout(10)
            with self.assertRaises(ConnectionResetError):
                s.recv(1)
            s.close()
        self.assertLess(time.monotonic() - started, 8.0)


if __name__ == "__main__":
    if os.environ.get(INSIDE) != "1":
        env = dict(os.environ, **{INSIDE: "1"})
        made = subprocess.run(["unshare", "--net", sys.executable, *sys.argv], env=env)
        sys.exit(made.returncode)
    CLIENT, SERVER = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
