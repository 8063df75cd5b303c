#!/usr/bin/env python3
"""Routing through the real programs: ivek-ctl adblock-hash and route, and the client's check mode
and start-up building the rule set from list files on disk.

Usage: routing_test.py <path to ivek-client> <path to ivek-ctl>
"""
import os
import subprocess
import sys
import unittest

from e2e_support import read_until, run, spawn, temp_dir, write_file

CLIENT = None
CTL = None

UPSTREAMS = """default_upstream = "edge"
[[upstreams]]
id = "edge"
server = "127.0.0.1:9"
sni = "edge.test"
uuid = "5f0c8e2a3d1b4a6f9e278c4b1d2a6f30"
[[upstreams]]
id = "backup"
server = "127.0.0.1:9"
sni = "backup.test"
uuid = "5f0c8e2a3d1b4a6f9e278c4b1d2a6f31"
"""


class Routing(unittest.TestCase):
    def setUp(self):
        self.dir = temp_dir(self)

    def write(self, name, data):
        return write_file(self.dir, name, data)

    def config(self, routing, top=""):
        return self.write("client.toml", top + UPSTREAMS + routing)

    def route(self, target, *extra):
        # List paths are relative to the working directory, as for the client.
        code, out, err = run([CTL, "route", target, "--config", "client.toml", *extra], cwd=self.dir)
        self.assertEqual(code, 0, err)
        self.assertEqual(len(out), 1, out)
        return out[0]

    def make_adblock_list(self):
        hosts = self.write("hosts", "# blocklist\n127.0.0.1 localhost\n0.0.0.0 Tracker.Example. # comment\n"
                                    "plain.example\n")
        code, out, err = run([CTL, "adblock-hash", hosts, os.path.join(self.dir, "ads.bin")])
        self.assertEqual(code, 0, err)
        self.assertEqual(out, [f"ivek-ctl adblock-hash: wrote 2 hashes to {os.path.join(self.dir, 'ads.bin')}"])
        self.assertEqual(os.path.getsize(os.path.join(self.dir, "ads.bin")), 16)

    def test_adblock_list_made_by_ivek_ctl_blocks_names_below_it(self):
        self.make_adblock_list()
        self.config('[routing]\ndefault_action = { kind = "proxy", upstream = "edge" }\n'
                    'adblock_hash_files = ["ads.bin"]\n')
        self.assertEqual(self.route("ad.tracker.example:443"), "ad.tracker.example:443 -> block (adblock)")
        self.assertEqual(self.route("tracker.example:80"), "tracker.example:80 -> block (adblock)")
        self.assertEqual(self.route("notracker.example:443"), "notracker.example:443 -> proxy(edge) (default)")
        self.assertEqual(self.route("localhost:443"), "localhost:443 -> proxy(edge) (default)")

    def test_route_names_the_stage_and_rule(self):
        self.write("lists/games.txt", "# game services\nexact:lobby.game.example\nregex:^eu[0-9]+\\.\n")
        self.config('[routing]\ndefault_action = { kind = "direct" }\n'
                    'geosite_files = ["lists/games.txt"]\n'
                    '[[routing.rules]]\nmatch_domain_suffix = ["example.com"]\naction = { kind = "direct" }\n'
                    '[[routing.rules]]\nmatch_domain_suffix = ["cdn.example.com"]\naction = { kind = "block" }\n'
                    '[[routing.rules]]\nmatch_cidr = ["2001:db8::/32"]\naction = { kind = "chain", upstream = "backup" }\n'
                    '[[routing.rules]]\nmatch_process_name = ["Game.exe"]\naction = { kind = "proxy", upstream = "backup" }\n'
                    '[[routing.rules]]\nmatch_geosite = ["games"]\naction = { kind = "proxy", upstream = "edge" }\n'
                    '[[routing.rules]]\nmatch_port = [443]\naction = { kind = "proxy", upstream = "edge" }\n')
        for target, extra, line in [
            ("x.cdn.example.com:80", [], "x.cdn.example.com:80 -> block (suffix, rule #1)"),
            ("example.com:80", [], "example.com:80 -> direct (suffix, rule #0)"),
            ("[2001:db8::1]:443", [], "[2001:db8::1]:443 -> chain(backup) (cidr, rule #2)"),
            ("a.test:80", ["--process", "game.EXE"], "a.test:80 -> proxy(backup) (process, rule #3)"),
            ("eu12.game.example:80", [], "eu12.game.example:80 -> proxy(edge) (geosite, rule #4)"),
            ("192.0.2.1:443", [], "192.0.2.1:443 -> proxy(edge) (port, rule #5)"),
            ("192.0.2.1:80", [], "192.0.2.1:80 -> direct (default)"),
        ]:
            with self.subTest(target=target):
                self.assertEqual(self.route(target, *extra), line)
        code, out, err = run([CTL, "route", "2001:db8::1:443", "--config", "client.toml"], cwd=self.dir)
        self.assertEqual(code, 1)
        self.assertEqual(err, ["ivek-ctl route: IPv6 addresses are written in brackets, as in [2001:db8::1]:443"])

    def test_check_mode_builds_the_rule_set(self):
        self.make_adblock_list()
        self.write("geo.mmdb", "this is a text file\n")
        self.write("short.bin", b"\0" * 12)
        self.write("bad.txt", "# comment\n\nregex:(\n")
        cases = [
            ('[routing]\ndefault_action = { kind = "proxy", upstream = "nope" }\n', "routing: unknown upstream `nope`"),
            ('[routing]\ndefault_action = { kind = "direct" }\ngeoip_db_path = "geo.mmdb"\n',
             "routing: failed to load geoip `geo.mmdb`: InvalidDatabaseError: Could not find MaxMind DB metadata in file."),
            ('[routing]\ndefault_action = { kind = "direct" }\nadblock_hash_files = ["ads.bin", "short.bin"]\n',
             "routing: failed to load adblock hash file `short.bin`: invalid length 12 (must be a multiple of 8)"),
            ('[routing]\ndefault_action = { kind = "direct" }\ngeosite_files = ["bad.txt"]\n',
             "routing: failed to load geosite `bad.txt`: line 3: invalid regex: "),
            ('[routing]\ndefault_action = { kind = "direct" }\nstrict = true\n'
             '[[routing.rules]]\nmatch_domain_suffix = ["example.com"]\naction = { kind = "direct" }\n'
             '[[routing.rules]]\nmatch_domain_suffix = ["example.com"]\naction = { kind = "block" }\n',
             "routing: rule #1 is unreachable: domain_suffix `example.com` already claimed"),
        ]
        for routing, message in cases:
            with self.subTest(message=message):
                path = self.config(routing)
                code, out, err = run([CLIENT, "--check-config", path], cwd=self.dir)
                self.assertEqual(code, 1, (out, err))
                self.assertTrue(err[-1].startswith('Error: "' + message), err[-1])
        path = self.config('[routing]\ndefault_action = { kind = "chain", upstream = "backup" }\n'
                           'adblock_hash_files = ["ads.bin"]\n')
        code, out, err = run([CLIENT, "--check-config", path], cwd=self.dir)
        self.assertEqual(code, 0, err)
        self.assertEqual(out[-1], f"ivek-client toml config check ok: {path}")

    def test_start_up_prints_the_default_action_of_the_rule_set(self):
        listen = 'mixed_listen = "127.0.0.1:0"\n'
        path = self.config('[routing]\ndefault_action = { kind = "chain", upstream = "backup" }\n', listen)
        proc = spawn(self, [CLIENT, "--config", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(read_until(proc.stdout, "ivek-client routing default action: ")[-1],
                         "ivek-client routing default action: chain(backup)")
        # A broken rule set ends the start-up after the summary line, before anything listens.
        path = self.config('[routing]\ndefault_action = { kind = "direct" }\n'
                           '[[routing.rules]]\nmatch_cidr = ["10.0.0.0"]\naction = { kind = "block" }\n', listen)
        code, out, err = run([CLIENT, "--config", path])
        self.assertEqual(code, 1)
        self.assertTrue(out[-1].startswith("ivek-client config: "), out)
        self.assertEqual(err[-1], 'Error: "routing: invalid CIDR `10.0.0.0`"')


if __name__ == "__main__":
    CLIENT, CTL = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
