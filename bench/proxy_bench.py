#!/usr/bin/env python3
"""Peers of bench/proxy_throughput.sh, bench/vpn_throughput.sh and bench/paused_stream.sh.

  proxy_bench.py upload-origin [<address>]
      An HTTP origin on a free port of <address> (127.0.0.1 unless given; printed as "listening
      <port>") that reads every PUT or POST body to its end and answers "<bytes> <sha256>", so an
      upload is checked byte for byte at the far end.
  proxy_bench.py connections <origin> <path> <expected body> <count> <concurrency> [<socks5 port>]
      Opens <count> connections, <concurrency> at a time, to <origin> (a port on 127.0.0.1, or
      <address>:<port>): TCP connect (to the SOCKS5 proxy on 127.0.0.1 and its no-authentication
      greeting and CONNECT to the origin, when one is given),
      an HTTP/1.0 GET of <path>, and the whole response read until the server closes. Prints
      "per_second=<n> p50_ms=<x> p99_ms=<y> failed=<n>"; a response whose body differs counts as
      failed.
  proxy_bench.py uploads <upload origin address:port> <count> <largest length>
      PUTs <count> bodies of random lengths up to <largest length>, all at once, each on a
      connection of its own, to an upload origin, and checks each answer against the body's
      length and SHA-256. Prints "checked=<n> failed=<n> bytes=<n> seconds=<s>".
  proxy_bench.py bulk-origin <file>
      As upload-origin on 127.0.0.1, and a GET of any path answers the file (by sendfile). A PUT
      to /pause/<seconds> reads nothing of its body for that long first: a target that stops
      reading.
  proxy_bench.py paused-download <socks5 port> <origin> <pause seconds> <expected sha256>
      Through the SOCKS5 proxy on 127.0.0.1, a GET of /bulk from <origin> (as for connections)
      whose response it reads nothing of for <pause seconds>, then all of it; prints
      "ok <body bytes>" or "MISMATCH <body bytes>".
"""
import asyncio
import hashlib
import http.client
import http.server
import os
import random
import socket
import struct
import sys
import threading
import time

CHUNK = 1 << 20
# Length of the bound address in a SOCKS5 reply by its type (RFC 1928 §6); names are not expected.
BOUND_ADDRESS_LEN = {1: 4, 4: 16}


class UploadHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_PUT(self):
        left = int(self.headers["Content-Length"])
        digest = hashlib.sha256()
        buffer = memoryview(bytearray(CHUNK))
        received = 0
        while left:
            n = self.rfile.readinto(buffer[:min(left, CHUNK)])
            if not n:
                break
            digest.update(buffer[:n])
            received += n
            left -= n
        body = f"{received} {digest.hexdigest()}\n".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_POST = do_PUT

    def log_message(self, *args):
        pass


class UploadOrigin(http.server.ThreadingHTTPServer):
    # The default backlog of 5 resets connections that arrive together.
    request_queue_size = 1024


class BulkHandler(UploadHandler):
    bulk_file = None

    def do_PUT(self):
        if self.path.startswith("/pause/"):
            time.sleep(float(self.path[len("/pause/"):]))
        super().do_PUT()

    def do_GET(self):
        with open(self.bulk_file, "rb") as f:
            size = f.seek(0, 2)
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.flush()
            self.connection.sendfile(f, 0, size)


def serve(handler, address):
    server = UploadOrigin((address, 0), handler)
    server.daemon_threads = True
    print(f"listening {server.server_address[1]}", flush=True)
    server.serve_forever()


def parse_origin(text):
    """(address, port) from "<port>" (on 127.0.0.1) or "<address>:<port>"."""
    host, _, port = text.rpartition(":")
    return host or "127.0.0.1", int(port)


async def read_exactly(loop, s, n):
    data = b""
    while len(data) < n:
        chunk = await loop.sock_recv(s, n - len(data))
        if not chunk:
            raise ConnectionError("closed during the SOCKS5 exchange")
        data += chunk
    return data


async def socks5_connect(loop, s, origin):
    """The no-authentication greeting and a CONNECT to origin (address, port); False if refused."""
    await loop.sock_sendall(s, b"\x05\x01\x00")
    if await read_exactly(loop, s, 2) != b"\x05\x00":
        return False
    await loop.sock_sendall(s, b"\x05\x01\x00\x01" + socket.inet_aton(origin[0]) + struct.pack(">H", origin[1]))
    reply = await read_exactly(loop, s, 4)
    if reply[:2] != b"\x05\x00" or reply[3] not in BOUND_ADDRESS_LEN:
        return False
    await read_exactly(loop, s, BOUND_ADDRESS_LEN[reply[3]] + 2)
    return True


async def paused_download(socks_port, origin, pause, expected):
    loop = asyncio.get_running_loop()
    s = socket.socket()
    s.setblocking(False)
    await loop.sock_connect(s, ("127.0.0.1", socks_port))
    if not await socks5_connect(loop, s, origin):
        sys.exit("SOCKS5 CONNECT refused")
    await loop.sock_sendall(s, f"GET /bulk HTTP/1.0\r\nHost: {origin[0]}:{origin[1]}\r\n\r\n".encode())
    await asyncio.sleep(pause)
    head = b""
    while b"\r\n\r\n" not in head and (chunk := await loop.sock_recv(s, 4096)):
        head += chunk
    head, _, body = head.partition(b"\r\n\r\n")
    digest = hashlib.sha256(body)
    received = len(body)
    while chunk := await loop.sock_recv(s, CHUNK):
        digest.update(chunk)
        received += len(chunk)
    print(f"{'ok' if digest.hexdigest() == expected else 'MISMATCH'} {received}", flush=True)


async def one_connection(loop, origin, request, expected, socks_port):
    """Seconds one connection took from connect to the server's close; None if it failed."""
    start = time.perf_counter()
    s = socket.socket()
    s.setblocking(False)
    try:
        await loop.sock_connect(s, ("127.0.0.1", socks_port) if socks_port else origin)
        if socks_port and not await socks5_connect(loop, s, origin):
            return None
        await loop.sock_sendall(s, request)
        response = b""
        while chunk := await loop.sock_recv(s, 65536):
            response += chunk
    except OSError:
        return None
    finally:
        s.close()
    if not response.startswith(b"HTTP/1.1 200") or not response.endswith(b"\r\n\r\n" + expected):
        return None
    return time.perf_counter() - start


async def connections(origin, path, expected, count, concurrency, socks_port):
    loop = asyncio.get_running_loop()
    request = f"GET {path} HTTP/1.0\r\nHost: {origin[0]}:{origin[1]}\r\n\r\n".encode()
    times, failed, left = [], 0, count

    async def worker():
        nonlocal failed, left
        while left:
            left -= 1
            try:
                took = await asyncio.wait_for(one_connection(loop, origin, request, expected, socks_port), 10)
            except asyncio.TimeoutError:
                took = None
            if took is None:
                failed += 1
            else:
                times.append(took)

    start = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(concurrency)))
    elapsed = time.perf_counter() - start
    times.sort()
    pick = lambda q: times[min(len(times) - 1, int(q * len(times)))] * 1000 if times else float("nan")
    print(f"per_second={len(times) / elapsed:.0f} p50_ms={pick(0.5):.3f} p99_ms={pick(0.99):.3f} failed={failed}")


def uploads(origin, count, largest):
    results = []

    def upload(body):
        try:
            connection = http.client.HTTPConnection(*origin, timeout=120)
            connection.request("PUT", "/up", body)
            answer = connection.getresponse().read().decode().split()
            connection.close()
            results.append(answer == [str(len(body)), hashlib.sha256(body).hexdigest()])
        except OSError:
            results.append(False)

    bodies = [os.urandom(random.randint(1, largest)) for _ in range(count)]
    threads = [threading.Thread(target=upload, args=(body,)) for body in bodies]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    print(f"checked={results.count(True)} failed={results.count(False)} bytes={sum(map(len, bodies))} "
          f"seconds={elapsed:.3f}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["upload-origin"] and len(sys.argv) in (2, 3):
        serve(UploadHandler, sys.argv[2] if len(sys.argv) == 3 else "127.0.0.1")
    elif sys.argv[1:2] == ["bulk-origin"] and len(sys.argv) == 3:
        BulkHandler.bulk_file = sys.argv[2]
        serve(BulkHandler, "127.0.0.1")
    elif sys.argv[1:2] == ["paused-download"] and len(sys.argv) == 6:
        asyncio.run(paused_download(int(sys.argv[2]), parse_origin(sys.argv[3]), float(sys.argv[4]), sys.argv[5]))
    elif sys.argv[1:2] == ["connections"] and len(sys.argv) in (7, 8):
        asyncio.run(connections(parse_origin(sys.argv[2]), sys.argv[3], sys.argv[4].encode(), int(sys.argv[5]),
                                int(sys.argv[6]), int(sys.argv[7]) if len(sys.argv) == 8 else 0))
    elif sys.argv[1:2] == ["uploads"] and len(sys.argv) == 5:
        uploads(parse_origin(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit(__doc__)
