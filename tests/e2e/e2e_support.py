"""What the end-to-end tests share: temporary directories and files, processes that end with their
test, reading a process's output up to a line, a network namespace with only loopback, and a local
unbound answering a test zone inside it.

A test script imports this module from its own folder, which Python puts first on sys.path.
"""
import hashlib
import http.server
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

UNBOUND_CONF = """server:
  interface: 127.0.0.1@{port}
  port: {port}
  do-ip6: no
  do-tcp: no
  num-threads: 1
  username: ""
  chroot: ""
  pidfile: ""
  directory: "{dir}"
  use-syslog: no
  logfile: ""
  module-config: "iterator"
  rrset-roundrobin: no
  local-zone: "." refuse
  local-zone: "{zone}." static
{data}
remote-control:
  control-enable: no
"""


# A client's upstream that is never reached (a documentation address), for tests of what the client
# does on its own.
UNREACHED_UPSTREAM = """[[upstreams]]
id = "edge"
server = "203.0.113.7:8443"
sni = "edge.test"
uuid = "5f0c8e2a3d1b4a6f9e278c4b1d2a6f30"
"""


def temp_dir(test):
    """A fresh directory, removed when `test` ends; returns its path."""
    d = tempfile.TemporaryDirectory()
    test.addCleanup(d.cleanup)
    return d.name


def write_file(directory, name, data):
    """Writes text or bytes to `name` below `directory`, making its folders; returns the path."""
    path = os.path.join(directory, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    return path


def run(args, cwd=None, timeout=30):
    """Runs a program to its end; returns its exit status and its output and error lines."""
    p = subprocess.run(args, cwd=cwd, capture_output=True, text=True, errors="replace", timeout=timeout)
    return p.returncode, p.stdout.splitlines(), p.stderr.splitlines()


def spawn(test, args, namespace=None, **popen_args):
    """Starts a program (inside `namespace` when given) in text mode; it is killed, waited for and its
    pipes closed when `test` ends."""
    proc = subprocess.Popen(namespace.command(args) if namespace else args, text=True, **popen_args)

    def stop():
        proc.kill()
        proc.wait()
        for stream in (proc.stdin, proc.stdout, proc.stderr):
            if stream:
                stream.close()
    test.addCleanup(stop)
    return proc


def start_client(test, client, directory, config_text, namespace=None):
    """Writes `config_text` to client.toml in `directory` and starts the client on it, with its
    output and error piped."""
    path = write_file(directory, "client.toml", config_text)
    return spawn(test, [client, "--config", path], namespace, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def reality_identity(server):
    """A fresh "reality" key pair and user from ivek-server's set-up commands: (private key, public
    key, user UUID)."""
    keys = subprocess.run([server, "keygen"], capture_output=True, text=True, check=True).stdout
    private = re.search(r'reality_private_key = "([0-9a-f]+)"', keys).group(1)
    public = re.search(r'reality_public_key = "([0-9a-f]+)"', keys).group(1)
    uuid = subprocess.run([server, "uuid"], capture_output=True, text=True, check=True).stdout.split()[0]
    return private, public, uuid


def start_reality_server(test, server, directory, private, uuid, extra_config=""):
    """Starts ivek-server on a loopback port in "reality" mode (masquerade domain www.example.com,
    private targets allowed, `extra_config` lines added); it ends with `test`. Returns its address."""
    conf = write_file(directory, "server.toml", f'listen = "127.0.0.1:0"\nmode = "reality"\n'
                      f'reality_private_key = "{private}"\nmasquerade_domain = "www.example.com"\n'
                      f'users = ["{uuid}"]\nallow_private_targets = true\n{extra_config}')
    proc = spawn(test, [server, "--config", conf], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return read_until(proc.stdout, "ivek-server listening on ")[-1].split()[-1]


def reality_upstream(name, address, public, uuid):
    """A client's [[upstreams]] table for a server started by start_reality_server."""
    return (f'[[upstreams]]\nid = "{name}"\nserver = "{address}"\nsni = "www.example.com"\n'
            f'uuid = "{uuid}"\nmode = "reality"\nmasquerade_domain = "www.example.com"\n'
            f'reality_public_key = "{public}"\n')


def free_tcp_port():
    """A loopback TCP port that was free a moment ago."""
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def read_until(stream, prefix, deadline_s=20):
    """Reads lines until one starts with `prefix`; returns the lines read, that one last. Fails the
    test when the stream ends or the deadline passes first (the deadline is checked between lines)."""
    lines = []
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        line = stream.readline()
        if not line:
            break
        lines.append(line.rstrip("\n"))
        if line.startswith(prefix):
            return lines
    raise AssertionError(f"no line starting {prefix!r}; got {lines}")


class Namespace:
    """A network namespace with only loopback up and no route out, so that anything a program sends
    beyond it fails at once with "network unreachable" and never leaves the machine."""

    def __init__(self, prefix):
        self.name = f"{prefix}-{os.getpid()}"

    def create(self):
        """Makes the namespace, or skips the tests where the machine does not allow it."""
        made = subprocess.run(["ip", "netns", "add", self.name], capture_output=True, text=True)
        if made.returncode != 0:
            raise unittest.SkipTest(f"cannot create a network namespace (ip netns add: {made.stderr.strip()}); "
                                    "these tests need it to keep the client's public resolvers out of reach")
        subprocess.run(["ip", "-n", self.name, "link", "set", "lo", "up"], check=True)

    def delete(self):
        subprocess.run(["ip", "netns", "delete", self.name], capture_output=True)

    def command(self, args):
        """The command line that runs `args` inside the namespace."""
        return ["ip", "netns", "exec", self.name, *args]

    def free_udp_port(self):
        # Asked inside the namespace, where the port will be used.
        script = "import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); " \
                 "s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])"
        return int(subprocess.run(self.command([sys.executable, "-c", script]), capture_output=True, text=True,
                                  check=True).stdout)

    def dig(self, port, *args, wait_s=3):
        """dig's output for a query to 127.0.0.1:`port`, sent once."""
        return subprocess.run(self.command(["dig", "@127.0.0.1", "-p", str(port), "+tries=1", f"+time={wait_s}",
                                            *args]), capture_output=True, text=True).stdout

    def start_unbound(self, test, directory, zone, records):
        """Starts unbound answering `records` (zone file lines) for `zone`. and refusing every other
        name, and waits until it answers the first record; returns its UDP port. It ends with `test`."""
        port = self.free_udp_port()
        data = "\n".join(f'  local-data: "{r}"' for r in records)
        conf = write_file(directory, f"unbound-{zone}.conf",
                          UNBOUND_CONF.format(port=port, dir=directory, zone=zone, data=data))
        spawn(test, ["unbound", "-d", "-c", conf], self, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        name, _, _, rtype = records[0].split()[:4]
        end = time.monotonic() + 5
        while time.monotonic() < end:
            if self.dig(port, "+short", name, rtype, wait_s=1).strip():
                return port
            time.sleep(0.05)
        raise AssertionError(f"unbound for {zone}. did not answer within 5 s")


def answer_ok(handler, body):
    """A whole 200 answer with `body` from an http.server request handler."""
    handler.send_response(200)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


class ShortPage(http.server.BaseHTTPRequestHandler):
    """A target behind the proxy: "ok" for every GET, and no log lines."""

    def do_GET(self):
        answer_ok(self, b"ok\n")

    def log_message(self, *args):
        pass


# The size of the bulk transfers (IVEK_E2E_BULK_MIB, default 64 MiB).
BULK = int(os.environ.get("IVEK_E2E_BULK_MIB", "64")) * 1024 * 1024


def pattern(n):
    block = hashlib.sha256(b"ivek").digest() * 2048  # 64 KiB
    whole, rest = divmod(n, len(block))
    return block * whole + block[:rest]


class Origin(http.server.BaseHTTPRequestHandler):
    """GET /bulk sends BULK pattern bytes, GET / a short page, PUT answers the SHA-256 of its body."""
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path == "/bulk":
            body = pattern(BULK)
        elif self.path == "/headers":
            body = str(self.headers).encode()
        else:
            body = f"origin {self.server.name} {self.path}\n".encode()
        answer_ok(self, body)

    def do_PUT(self):
        left = int(self.headers["Content-Length"])
        digest = hashlib.sha256()
        while left:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            digest.update(chunk)
            left -= len(chunk)
        body = digest.hexdigest().encode()
        answer_ok(self, body)

    def log_message(self, *args):
        pass


def serve_origin(name, tls_context=None):
    server = http.server.ThreadingHTTPServer(("0.0.0.0", 0), Origin)
    server.daemon_threads = True
    server.name = name
    if tls_context:
        server.socket = tls_context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def serve_short_page(test):
    """Serves ShortPage on 127.0.0.1 until `test` ends; returns the port."""
    web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ShortPage)
    threading.Thread(target=web.serve_forever, daemon=True).start()
    test.addCleanup(web.server_close)
    test.addCleanup(web.shutdown)
    return web.server_address[1]
