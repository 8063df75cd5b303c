#!/usr/bin/env python3
"""Reliability of the tunnel under faults, with the real client and server on loopback.

  bench/tunnel_faults.py <ivek-client> <ivek-server>
      (STREAMS=<n> changes the 1000 concurrent streams, MIB=<n> the 1 MiB each, STALL_S=<n> the
       30 s that the stalling streams read nothing)

Every stream is a SOCKS5 CONNECT through the client's pool (24 warm connections of up to 48
streams, so the streams measure the connections, not the pool's dialling; below the server's 64,
as a slot the client reuses at once may still be held by the server's closing relay, and a stream
opened into it is reset) and ivek-server to a loopback echo target, all at once. Each sends MIB
MiB of its own pattern (its first 8 bytes name it) and reads the echo back, checking every byte. A tenth of the streams reset their connection (linger 0) at a
random point; another tenth read nothing for STALL_S seconds before reading on. Printed: streams
completed intact, lost or corrupted bytes on the streams that were not reset, how many resets the
echo target saw as resets (not as an orderly end), and the server's resident memory and open
descriptors at idle before, at the peak, 5 s after the last stream ended, and 2 s after the client
stopped (its pooled connections closed).

Runs in a network namespace of its own (it re-runs itself with `unshare --net`).
"""
import asyncio
import hashlib
import os
import random
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from e2e_support import free_tcp_port, read_until, reality_identity, reality_upstream, spawn, start_reality_server  # noqa: E402

INSIDE = "IVEK_BENCH_IN_NAMESPACE"
STREAMS = int(os.environ.get("STREAMS", "1000"))
LENGTH = int(os.environ.get("MIB", "1")) * 1024 * 1024
STALL_S = float(os.environ.get("STALL_S", "30"))
CHUNK = 32 * 1024


def pattern(stream_id, length):
    seed = hashlib.sha256(struct.pack("!Q", stream_id)).digest() * (CHUNK // 32)
    out = bytearray(struct.pack("!Q", stream_id))
    while len(out) < length:
        out += seed
    return bytes(out[:length])


def server_usage(pid):
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


class Target:
    """Echoes everything; records, per stream id, how its connection ended."""

    def __init__(self):
        self.endings = {}

    async def handle(self, reader, writer):
        stream_id = None
        ending = "eof"
        try:
            head = await reader.readexactly(8)
            stream_id = struct.unpack("!Q", head)[0]
            writer.write(head)
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
        except (ConnectionResetError, BrokenPipeError):
            ending = "reset"
        except asyncio.IncompleteReadError:
            ending = "eof"
        if stream_id is not None:
            self.endings[stream_id] = ending
        writer.close()


async def one_stream(proxy_port, target_port, stream_id, role, stats):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", proxy_port)
        writer.write(b"\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack("!H", target_port))
        await reader.readexactly(2 + 10)
    except (ConnectionError, asyncio.IncompleteReadError):
        stats["open_failed"] += 1
        return
    data = pattern(stream_id, LENGTH)
    # The reset comes before the last chunk: a cut within it would let the whole upload and its
    # end go out first, and the target rightly see an orderly end.
    cut = random.randrange(8, LENGTH - CHUNK) if role == "reset" else None

    async def send():
        for at in range(0, LENGTH, CHUNK):
            writer.write(data[at:at + CHUNK])
            await writer.drain()
            if cut is not None and at >= cut:
                return
        writer.write_eof()

    async def receive():
        if role == "stall":
            await asyncio.sleep(STALL_S)
        got = 0
        while got < LENGTH:
            piece = await reader.read(65536)
            if not piece:
                break
            if piece != data[got:got + len(piece)]:
                stats["corrupted"] += 1
                return
            got += len(piece)
            if cut is not None and got >= cut // 2:
                return
        if role != "reset":
            stats["lost_bytes"] += LENGTH - got
            stats["intact"] += got == LENGTH

    try:
        if role == "reset":
            await asyncio.gather(send(), receive())
            sock = writer.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            writer.transport.abort()
            stats["resets_sent"].append(stream_id)
        else:
            await asyncio.gather(send(), receive())
            writer.close()
    except (ConnectionError, asyncio.IncompleteReadError) as e:
        stats["errors"].append(f"{role} {stream_id}: {e!r}")


async def run(proxy_port, server_pid, stop_client):
    target = Target()
    # Room for every stream's connection at once: with asyncio's default backlog of 100 the
    # kernel drops handshakes beyond it, and those relays end in resets that are the target's.
    server = await asyncio.start_server(target.handle, "127.0.0.1", 0, limit=1 << 20, backlog=4096)
    target_port = server.sockets[0].getsockname()[1]
    idle = server_usage(server_pid)
    roles = ["reset"] * (STREAMS // 10) + ["stall"] * (STREAMS // 10)
    roles += ["plain"] * (STREAMS - len(roles))
    random.shuffle(roles)
    stats = {"intact": 0, "lost_bytes": 0, "corrupted": 0, "resets_sent": [], "errors": [], "open_failed": 0}
    peak = [idle]

    async def watch():
        while True:
            peak[0] = max(peak[0], server_usage(server_pid))
            await asyncio.sleep(0.5)

    watcher = asyncio.ensure_future(watch())
    started = time.monotonic()
    await asyncio.gather(*(one_stream(proxy_port, target_port, i, r, stats) for i, r in enumerate(roles)))
    elapsed = time.monotonic() - started
    await asyncio.sleep(5)
    watcher.cancel()
    after = server_usage(server_pid)
    # The client's pooled connections stay open until it stops; the server's idle level before the
    # run had them fresh, so the level without them is printed too.
    stop_client()
    await asyncio.sleep(2)
    without_client = server_usage(server_pid)
    seen = sum(target.endings.get(i) == "reset" for i in stats["resets_sent"])
    others = STREAMS - len(stats["resets_sent"])
    print(f"streams={STREAMS} each={LENGTH} bytes stall={STALL_S:g}s elapsed={elapsed:.1f}s")
    print(f"opens refused: {stats['open_failed']}")
    print(f"not reset: {stats['intact']}/{others} intact, lost_bytes={stats['lost_bytes']} "
          f"corrupted_streams={stats['corrupted']} errors={len(stats['errors'])}")
    print(f"reset by the application: {len(stats['resets_sent'])}, seen as reset by the target: {seen}")
    print(f"server rss_kib/fds: idle={idle[0]}/{idle[1]} peak={peak[0][0]}/{peak[0][1]} "
          f"5s_after_end={after[0]}/{after[1]} 2s_after_client_stopped={without_client[0]}/{without_client[1]}")
    for line in stats["errors"][:5]:
        print("error:", line)


def main(client, server_binary):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))
    scope = unittest.TestCase()
    with tempfile.TemporaryDirectory() as d:
        try:
            private, public, uuid = reality_identity(server_binary)
            address = start_reality_server(scope, server_binary, d, private, uuid, "max_streams_per_conn = 64\n")
            server_pid = int(subprocess.run(["pgrep", "-n", "-f", os.path.join(d, "server.toml")],
                                            capture_output=True, text=True, check=True).stdout)
            proxy_port = free_tcp_port()
            config = (f'mixed_listen = "127.0.0.1:{proxy_port}"\ndefault_upstream = "edge"\n'
                      'pool_min_size = 24\npool_max_size = 24\npool_max_streams_per_conn = 48\n'
                      + reality_upstream("edge", address, public, uuid) +
                      '[routing]\ndefault_action = { kind = "proxy", upstream = "edge" }\n')
            with open(os.path.join(d, "client.toml"), "w") as f:
                f.write(config)
            client_err = open(os.environ.get("CLIENT_ERR", os.devnull), "w")
            scope.addCleanup(client_err.close)
            client_proc = spawn(scope, [client, "--config", os.path.join(d, "client.toml")],
                                stdout=subprocess.PIPE, stderr=client_err)
            read_until(client_proc.stdout, "ivek-client warm pool: ")
            asyncio.run(run(proxy_port, server_pid, client_proc.terminate))
        finally:
            scope.doCleanups()


if __name__ == "__main__":
    if os.environ.get(INSIDE) != "1":
        made = subprocess.run(["unshare", "--net", sys.executable, *sys.argv], env=dict(os.environ, **{INSIDE: "1"}))
        sys.exit(made.returncode)
    main(sys.argv[1], sys.argv[2])
