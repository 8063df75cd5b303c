#!/usr/bin/env python3
"""The real ivek-client binary: command line, check mode, start-up lines, and bad input files.

Usage: client_startup_test.py <path to ivek-client>
"""
import os
import socket
import subprocess
import sys
import unittest

from e2e_support import read_until, run, start_client, temp_dir, write_file

CLIENT = None
HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "testdata")

UPSTREAM = """[[upstreams]]
id = "edge"
server = "127.0.0.1:9"
sni = "edge.test"
uuid = "5f0c8e2a3d1b4a6f9e278c4b1d2a6f30"
"""


class CheckMode(unittest.TestCase):
    def setUp(self):
        self.dir = temp_dir(self)

    def write(self, name, data):
        return write_file(self.dir, name, data)

    def expect_error(self, args, fragment, cwd=None):
        code, out, err = run([CLIENT, *args], cwd=cwd)
        self.assertEqual(code, 1, (out, err))
        self.assertTrue(err, "no standard error output")
        self.assertTrue(err[-1].startswith("Error: "), err[-1])
        self.assertIn(fragment, err[-1])
        return out, err

    def test_valid_toml_and_json(self):
        toml = self.write("ok.toml", UPSTREAM)
        # A JSON document is recognised by its first non-blank character, whatever the file is called.
        with open(os.path.join(FIXTURES, "deployment.json")) as f:
            json_named_toml = self.write("deployment.toml", "\n  " + f.read())
        for args, fmt, path in [
            (["--check-config", toml], "toml", toml),
            (["check", "--config", toml], "toml", toml),
            (["--check-config=" + json_named_toml], "json", json_named_toml),
        ]:
            with self.subTest(args=args):
                code, out, err = run([CLIENT, *args])
                self.assertEqual(code, 0, err)
                self.assertEqual(out[0], "ivek-client build_id=2026-07-22-duplex-record-io-v40")
                self.assertEqual(out[-1], f"ivek-client {fmt} config check ok: {path}")

    def test_rule_failures_are_reported_verbatim(self):
        self.expect_error(["--check-config", self.write("pool.toml", "pool_min_size = 5\n" + UPSTREAM)],
                          '"pool_min_size cannot exceed pool_max_size"')
        with open(os.path.join(FIXTURES, "deployment.json")) as f:
            doc = f.read().replace('"version": 1', '"version": 2')
        self.expect_error(["check", "--config", self.write("v2.json", doc)], "unsupported IVEK JSON config version 2")
        # A Unicode blank before the brace is a blank when choosing the format; JSON itself then
        # refuses it, so the error is the JSON reader's.
        self.expect_error(["--check-config", self.write("nbsp.json", "\u00a0" + doc)],
                          "syntax error while parsing value")

    def test_text_from_the_file_cannot_split_the_error_line(self):
        dup = '[[upstreams]]\nid = "a\\nb"\nserver = "s:1"\nsni = "s"\nuuid = "u"\n'
        out, err = self.expect_error(["--check-config", self.write("dup.toml", dup * 2)], "duplicate upstream id")
        self.assertIn("a\\u000ab", err[-1])

    def test_a_closed_standard_output_is_not_fatal(self):
        path = self.write("ok.toml", UPSTREAM)
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            code = subprocess.run([CLIENT, "--check-config", path], stdout=write_end, stderr=subprocess.DEVNULL,
                                  timeout=20).returncode
        finally:
            os.close(write_end)
        self.assertEqual(code, 0)

    def test_json_outside_check_mode_is_a_toml_error(self):
        with open(os.path.join(FIXTURES, "deployment.json")) as f:
            path = self.write("d.json", f.read())
        code, out, err = run([CLIENT, "--config", path])
        self.assertEqual(code, 1)
        # The TOML reader's own complaint about the opening brace, not a JSON check result.
        self.assertTrue(err[-1].startswith('Error: "Error while parsing '), err[-1])
        self.assertNotIn("config check ok", "\n".join(out))

    def test_default_path_and_missing_files(self):
        # No arguments: deploy/ivek-client.toml relative to the working directory.
        self.expect_error([], "deploy/ivek-client.toml", cwd=self.dir)
        self.expect_error(["--config="], "No such file or directory")
        self.expect_error(["--check-config="], "No such file or directory")
        self.expect_error(["--config", self.dir], "Is a directory")

    def test_bad_input_files(self):
        cases = [
            ("empty", b"", "config: no upstreams configured"),
            ("invalid utf-8", UPSTREAM.encode() + b"# \xff\xfe\n", "stream did not contain valid UTF-8"),
            ("binary garbage", bytes(range(1, 128)) * 3, "Error"),
            ("huge", b"# " + b"x" * (17 * 1024 * 1024) + b"\n", "larger than 16 MiB"),
            ("integer beyond 64 bits", b"zero_rtt_max = 123456789012345678901234567890\n", "Error"),
            ("deeply nested", b"x = " + b"[" * 100000, "Error"),
            ("long dotted key", b"a" + b".a" * 200000 + b" = 1\n", "dotted key"),
            # Every string form, with the escapes that once threw the key-depth guard off its place,
            # before a key that would exhaust the reader's stack.
            ("escaped quote in a multi-line string", b'x = """a\\"""b"""\n' + b"a" + b".a" * 200000 + b" = 1\n",
             "dotted key with more than 32 parts at line 2"),
            ("all string forms", b"b = \"q\\\"\"\nl = 'x\\'\nm = '''a''''\nn = \"\"\"\\\\\"\"\"\"\n"
             + b"a" + b".a" * 200000 + b" = 1\n", "dotted key with more than 32 parts at line 5"),
            ("long dotted table header", b"[" + b"a." * 200000 + b"a]\n", "dotted key with more than 32 parts"),
            ("inline tables nested deeply", b"x = " + b"{a = " * 100000, "Error"),
            ("number beyond a double in JSON", b'{"version": 1' + b"0" * 5000000 + b"}", "expected an integer 0..255"),
        ]
        for name, data, fragment in cases:
            with self.subTest(name):
                out, err = self.expect_error(["--check-config", self.write(name, data)], fragment)
                # One short line, however large the input.
                self.assertLess(len(err[-1]), 400, err[-1][:400])


class Running(unittest.TestCase):
    def start(self, config_text):
        return start_client(self, CLIENT, temp_dir(self), config_text)

    def test_start_up_lines_and_accepting(self):
        proc = self.start('mixed_listen = "127.0.0.1:0"\ngpu_offload_experimental = true\n'
                          'game_p2p_no_reply_timeout_ms = 0\n' + UPSTREAM)
        lines = read_until(proc.stdout, "ivek-client routing default action: ")
        self.assertEqual(lines[0], "ivek-client build_id=2026-07-22-duplex-record-io-v40")
        # The server is an IP literal: pinned at once, before the later start-up warnings.
        self.assertEqual(proc.stderr.readline().rstrip("\n"), "upstream `edge` pinned to [127.0.0.1:9]")
        self.assertEqual(proc.stderr.readline().rstrip("\n"),
                         "warn: gpu_offload_experimental=true requested, but this build keeps GPU offload disabled "
                         "and uses CPU crypto for latency/stability")
        summary = [l for l in lines if l.startswith("ivek-client config: ")]
        self.assertEqual(len(summary), 1)
        self.assertIn("game_p2p_no_reply_timeout_ms=1,", summary[0])
        self.assertIn("gpu_offload_experimental=true, tun_enabled=false, default_upstream=edge", summary[0])
        listening = [l for l in lines if l.startswith("ivek-client mixed inbound (SOCKS5 + HTTP CONNECT) listening on ")]
        self.assertEqual(len(listening), 1)
        port = int(listening[0].rsplit(":", 1)[1])
        self.assertNotEqual(port, 0)
        self.assertEqual(lines[-1], "ivek-client routing default action: proxy(edge)")
        # Many connections, one after another: the accept loop keeps serving.
        for _ in range(50):
            with socket.create_connection(("127.0.0.1", port), timeout=5):
                pass
        self.assertIsNone(proc.poll())

    def test_port_in_use_is_fatal(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            port = holder.getsockname()[1]
            proc = self.start(f'mixed_listen = "127.0.0.1:{port}"\n' + UPSTREAM)
            self.assertEqual(proc.wait(timeout=20), 1)
            err = proc.stderr.read().splitlines()
            self.assertTrue(err[-1].startswith("Error: "), err)
            self.assertIn(f"127.0.0.1:{port}", err[-1])


if __name__ == "__main__":
    CLIENT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
