#include "ivek-client/config/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ivek {
namespace {

constexpr std::string_view kUuid = "uuid = \"0f8e4a7c-1b2d-4c3e-9f10-112233445566\"\n";

std::string upstream(std::string_view id, std::string_view extra = "") {
  return "[[upstreams]]\nid = \"" + std::string(id) + "\"\nserver = \"" + std::string(id) +
         ".example:443\"\nsni = \"" + std::string(id) + ".example\"\n" + std::string(kUuid) + std::string(extra);
}

const std::string kRealityKey(64, 'a');

struct Loaded {
  std::expected<ClientConfig, std::string> config;
  std::vector<std::string> warnings;
};

Loaded load(const std::string& text) {
  Loaded out;
  out.config = load_client_config(text, [&](std::string_view w) { out.warnings.emplace_back(w); });
  return out;
}

// Every validation message, each produced by the smallest file that breaks only its rule.
TEST(ClientConfig, ValidationMessages) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  const std::string tun_on = "[tun]\nenabled = true\n";
  const Case cases[] = {
      {"duplicate id", upstream("a") + upstream("a"), "duplicate upstream id `a`"},
      {"no upstreams", "zero_rtt_max = 5\n",
       "config: no upstreams configured.  Add at least one `[[upstreams]]` or supply legacy `server`/`sni`/`uuid` "
       "fields"},
      {"verify_cert alone is not the legacy form", "verify_cert = true\n",
       "config: no upstreams configured.  Add at least one `[[upstreams]]` or supply legacy `server`/`sni`/`uuid` "
       "fields"},
      {"legacy without server", "sni = \"x\"\n" + std::string(kUuid),
       "legacy config: `server` is required when sni/uuid are set"},
      {"legacy without sni", "server = \"x:1\"\n" + std::string(kUuid),
       "legacy config: `sni` is required when server is set"},
      {"legacy without uuid", "server = \"x:1\"\nsni = \"x\"\n", "legacy config: `uuid` is required when server is set"},
      {"legacy and a declared default", "server = \"x:1\"\nsni = \"x\"\n" + std::string(kUuid) + upstream("default"),
       "config: legacy single-upstream fields are set but `default` is also declared in [[upstreams]] — drop the "
       "legacy fields"},
      {"two upstreams, no default", upstream("a") + upstream("b"),
       "config: more than one upstream configured but `default_upstream` is not set.  Pick one of: [\"a\", \"b\"]"},
      {"legacy plus one entry needs a default", "server = \"x:1\"\nsni = \"x\"\n" + std::string(kUuid) + upstream("edge"),
       "config: more than one upstream configured but `default_upstream` is not set.  Pick one of: [\"default\", "
       "\"edge\"]"},
      {"unknown default", "default_upstream = \"z\"\n" + upstream("a"),
       "config: default_upstream `z` is not in [[upstreams]]"},
      {"reality without masquerade", upstream("a", "mode = \"reality\"\n"),
       "upstream `a`: mode = \"reality\" requires `masquerade_domain`"},
      {"reality with empty masquerade", upstream("a", "mode = \"reality\"\nmasquerade_domain = \"\"\n"),
       "upstream `a`: mode = \"reality\" requires `masquerade_domain`"},
      {"reality without key", upstream("a", "mode = \"reality\"\nmasquerade_domain = \"m.example\"\n"),
       "upstream `a`: `reality_public_key` must be exactly 64 hex chars (32 bytes), got 0 chars"},
      {"reality short key",
       upstream("a", "mode = \"reality\"\nmasquerade_domain = \"m\"\nreality_public_key = \"abcd\"\n"),
       "upstream `a`: `reality_public_key` must be exactly 64 hex chars (32 bytes), got 4 chars"},
      {"the key length counts characters, not bytes",
       upstream("a", "mode = \"reality\"\nmasquerade_domain = \"m\"\nreality_public_key = \"\u00e9\"\n"),
       "upstream `a`: `reality_public_key` must be exactly 64 hex chars (32 bytes), got 1 chars"},
      {"reality key with zz is a hex failure, not a length failure",
       upstream("a", "mode = \"reality\"\nmasquerade_domain = \"m\"\nreality_public_key = \"zz" +
                         std::string(62, '0') + "\"\n"),
       "upstream `a`: `reality_public_key` is not valid hex"},
      {"mode is case-sensitive", upstream("a", "mode = \"Reality\"\n"),
       "upstream `a`: unknown mode `Reality`; expected \"standard\" or \"reality\""},
      {"pool max 0", "pool_max_size = 0\n" + upstream("a"), "pool_max_size must be >= 1"},
      {"pool min above default max", "pool_min_size = 5\n" + upstream("a"), "pool_min_size cannot exceed pool_max_size"},
      {"streams 0", "pool_max_streams_per_conn = 0\n" + upstream("a"), "pool_max_streams_per_conn must be in 1..=256"},
      {"streams 257", "pool_max_streams_per_conn = 257\n" + upstream("a"),
       "pool_max_streams_per_conn must be in 1..=256"},
      {"idle 0", "pool_idle_timeout_secs = 0\n" + upstream("a"), "pool_idle_timeout_secs must be >= 1"},
      {"unknown fallback", "fallback_upstream = \"q\"\n" + upstream("a"),
       "config: fallback_upstream `q` is not in [[upstreams]]"},
      {"tun without dns", upstream("a") + tun_on,
       "config: [tun].enabled = true requires [dns] so Windows DNS queries are captured locally"},
      {"dns listen unparsable", upstream("a") + tun_on + "[dns]\nlisten = \"nowhere\"\n",
       "config: dns.listen is not a valid socket address: invalid socket address syntax"},
      {"default dns listen fails on the port rule first", upstream("a") + tun_on + "[dns]\n",
       "config: [tun].enabled = true requires dns.listen on port 53, got `127.0.0.1:5353`; Windows adapter DNS "
       "cannot specify a custom port"},
      {"dns listen not loopback", upstream("a") + tun_on + "[dns]\nlisten = \"10.0.0.1:53\"\n",
       "config: [tun].enabled = true requires dns.listen on loopback, got `10.0.0.1:53`"},
      {"dns_servers empty", upstream("a") + tun_on + "dns_servers = []\n[dns]\nlisten = \"127.0.0.1:53\"\n",
       "config: [tun].dns_servers must contain the local DNS listener IP"},
      {"dns_servers with a public address",
       upstream("a") + tun_on + "dns_servers = [\"127.0.0.1\", \"9.9.9.9\"]\n[dns]\nlisten = \"127.0.0.1:53\"\n",
       "config: [tun].dns_servers must be loopback addresses to avoid DNS leaks"},
      {"dns_servers without the listen ip",
       upstream("a") + tun_on + "dns_servers = [\"127.0.0.2\"]\n[dns]\nlisten = \"127.0.0.1:53\"\n",
       "config: [tun].dns_servers must include dns.listen IP `127.0.0.1`"},
      {"more fake-IP names than fake addresses", upstream("a") + "[dns]\nfake_ip_capacity = 131070\n",
       "config: dns.fake_ip_capacity must be at most 131069, the number of fake addresses (198.18.0.2 to "
       "198.19.255.254); got 131070"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto loaded = load(c.text);
    ASSERT_FALSE(loaded.config) << "accepted";
    EXPECT_EQ(loaded.config.error(), c.error);
  }
}

// Errors of the reader itself: unknown keys, wrong types, ranges, missing keys, syntax.
TEST(ClientConfig, ReaderErrors) {
  struct Case {
    const char* what;
    std::string text;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"misspelt key", "pool_max_sise = 3\n" + upstream("a"),
       "unknown field `pool_max_sise`, expected one of `mixed_listen`, `socks5_listen`, `http_proxy_listen`, "
       "`server`, `sni`, `uuid`, `verify_cert`, `default_upstream`, `fallback_upstream`, `upstreams`, "
       "`zero_rtt_max`, `pool_min_size`, `pool_max_size`, `pool_max_streams_per_conn`, `pool_idle_timeout_secs`, "
       "`session_rotation_secs`, `block_udp_443_quic`, `native_udp_enabled`, `native_udp_max_payload`, "
       "`native_udp_oversized_policy`, `game_p2p_fallback_policy`, `game_p2p_no_reply_packets`, "
       "`game_p2p_no_reply_timeout_ms`, `game_p2p_suppress_ttl_secs`, `game_services_direct_by_default`, "
       "`gameboost_requires_explicit_opt_in`, `native_udp_game_realtime_enabled`, "
       "`game_realtime_udp_over_tunnel`, `native_udp_duplicate_realtime`, `gameboost_process_names`, "
       "`gpu_offload_experimental`, `routing`, `dns`, `tun` at line 1 column 1"},
      {"unknown key in a nested table", upstream("a", "colour = \"red\"\n"),
       "unknown field `colour`, expected one of `id`, `server`, `sni`, `uuid`, `verify_cert`, `mode`, "
       "`masquerade_domain`, `reality_public_key`, `trusted_cert_der_path`"},
      {"unknown key in a rule action",
       upstream("a") + "[routing]\ndefault_action = { kind = \"direct\" }\n[[routing.rules]]\naction = { kind = "
                       "\"block\", why = 1 }\n",
       "unknown field `why`, expected one of `kind`, `upstream`"},
      {"float for an integer", "pool_max_size = 3.0\n" + upstream("a"),
       "invalid type: floating point `3.0`, expected u64"},
      {"boolean for an integer", "pool_max_size = true\n" + upstream("a"), "invalid type: boolean `true`, expected u64"},
      {"integer for a boolean", "native_udp_enabled = 1\n" + upstream("a"),
       "invalid type: integer `1`, expected a boolean"},
      {"string for a boolean", upstream("a", "verify_cert = \"yes\"\n"),
       "invalid type: string \"yes\", expected a boolean"},
      {"negative unsigned", "zero_rtt_max = -1\n" + upstream("a"), "invalid type: integer `-1`, expected u64"},
      {"u16 out of range", "pool_max_streams_per_conn = 65536\n" + upstream("a"),
       "invalid type: integer `65536`, expected u16"},
      {"u32 out of range", "game_p2p_no_reply_packets = 4294967296\n" + upstream("a"),
       "invalid type: integer `4294967296`, expected u32"},
      {"port list entry out of range",
       upstream("a") + "[routing]\ndefault_action = { kind = \"direct\" }\n[[routing.rules]]\nmatch_port = [80, "
                       "70000]\naction = { kind = \"direct\" }\n",
       "invalid type: integer `70000`, expected u16"},
      {"table where a list belongs", "gameboost_process_names = { a = 1 }\n" + upstream("a"),
       "invalid type: map, expected a sequence"},
      {"upstreams as a table", "[upstreams]\nid = \"a\"\n", "invalid type: map, expected a sequence"},
      {"bad policy word", "native_udp_oversized_policy = \"Drop\"\n" + upstream("a"),
       "unknown variant `Drop`, expected `log` or `drop`"},
      {"bad p2p policy", "game_p2p_fallback_policy = \"fast\"\n" + upstream("a"),
       "unknown variant `fast`, expected one of `balanced`, `low_ping`, `privacy`"},
      {"bad listen address", "mixed_listen = \"localhost:1080\"\n" + upstream("a"), "invalid socket address syntax"},
      {"bad dns server", upstream("a") + "[tun]\ndns_servers = [\"127.0.0.1\", \"x\"]\n", "invalid IP address syntax"},
      {"missing upstream key", "[[upstreams]]\nid = \"a\"\nserver = \"a:1\"\nsni = \"a\"\n", "missing field `uuid`"},
      {"routing without default action", upstream("a") + "[routing]\nstrict = true\n",
       "missing field `default_action`"},
      {"action without kind", upstream("a") + "[routing]\ndefault_action = { upstream = \"a\" }\n",
       "missing field `kind`"},
      {"integer beyond 64 bits", "zero_rtt_max = 99999999999999999999\n" + upstream("a"),
       "Error while parsing decimal integer: '99999999999999999999' is not representable in 64 bits"},
      {"syntax error", "pool_max_size = \n", "Error while parsing key-value pair: expected value, saw '\\n'"},
      {"duplicate key", "pool_max_size = 1\npool_max_size = 2\n" + upstream("a"),
       "Error while parsing key-value pair: cannot redefine existing integer 'pool_max_size'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto loaded = load(c.text);
    ASSERT_FALSE(loaded.config) << "accepted";
    EXPECT_TRUE(loaded.config.error().starts_with(c.error_prefix)) << loaded.config.error();
  }
}

// Tables are read in their schema order, but the problem reported is the first one in the file.
TEST(ClientConfig, TheFirstProblemInTheFileIsReported) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"zero_rtt_max = \"x\"\nmixed_listen = 5\n" + upstream("a"),
       "invalid type: string \"x\", expected u64 at line 1 column 16"},
      {"mixed_listen = 5\nzero_rtt_max = \"x\"\n" + upstream("a"),
       "invalid type: integer `5`, expected socket address at line 1 column 16"},
      {upstream("a", "verify_cert = 1\n") + "[routing]\nstrict = 2\n",
       "invalid type: integer `1`, expected a boolean at line 6 column 15"},
      // A missing key counts where its table ends, after the wrong value inside it.
      {"[[upstreams]]\nid = \"a\"\nserver = 1\n", "invalid type: integer `1`, expected a string at line 3 column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto loaded = load(c.text);
    ASSERT_FALSE(loaded.config);
    EXPECT_EQ(loaded.config.error(), c.error);
  }
}

TEST(ClientConfig, SingleUpstreamFileTakesAllDefaults) {
  auto loaded = load(upstream("only"));
  ASSERT_TRUE(loaded.config) << loaded.config.error();
  const ClientConfig& c = *loaded.config;
  EXPECT_EQ(c.mixed_listen.to_string(), "127.0.0.1:1080");
  EXPECT_EQ(c.default_upstream, "only");
  EXPECT_FALSE(c.routing);
  EXPECT_FALSE(c.session_rotation_secs);
  ASSERT_EQ(c.upstreams.size(), 1u);
  EXPECT_TRUE(c.upstreams[0].verify_cert);  // checked unless switched off
  EXPECT_TRUE(c.upstreams[0].pinned_addresses.empty());
  EXPECT_TRUE(loaded.warnings.empty());
  EXPECT_EQ(config_summary_line(c, "v22"),
            "ivek-client config: native_udp_enabled=false, native_udp_game_realtime_enabled=false, "
            "game_realtime_udp_over_tunnel=false, game_services_direct_by_default=true, "
            "gameboost_requires_explicit_opt_in=true, game_policy_version=v22, native_udp_max_payload=1200, "
            "native_udp_oversized_policy=log, game_p2p_fallback_policy=balanced, game_p2p_no_reply_packets=3, "
            "game_p2p_no_reply_timeout_ms=2500, game_p2p_suppress_ttl_secs=60, block_udp_443_quic=false, "
            "gpu_offload_experimental=false, tun_enabled=false, default_upstream=only");
}

TEST(ClientConfig, LegacyFieldsBecomeTheDefaultUpstreamAtTheFront) {
  auto loaded = load("server = \"x.example:443\"\nsni = \"x\"\n" + std::string(kUuid) + "verify_cert = false\n" +
                     "default_upstream = \"edge\"\n" + upstream("edge"));
  ASSERT_TRUE(loaded.config) << loaded.config.error();
  EXPECT_EQ(loaded.config->upstream_ids(), (std::vector<std::string>{"default", "edge"}));
  EXPECT_EQ(loaded.config->upstreams[0].server, "x.example:443");
  EXPECT_FALSE(loaded.config->upstreams[0].verify_cert);
  ASSERT_EQ(loaded.warnings.size(), 2u);
  EXPECT_EQ(loaded.warnings[0],
            "warn: top-level `server`/`sni`/`uuid`/`verify_cert` are deprecated. Lowered into an implicit upstream "
            "`default`.  Migrate to the [[upstreams]] array.");
  EXPECT_TRUE(loaded.warnings[1].starts_with("warn: upstream `default`: verify_cert = false"));
}

TEST(ClientConfig, ListenAddressLowering) {
  struct Case {
    std::string keys;
    std::string listen;
    std::string warning;  // empty: none
  };
  const Case cases[] = {
      {"", "127.0.0.1:1080", ""},
      {"mixed_listen = \"127.0.0.1:7000\"\nsocks5_listen = \"127.0.0.1:7001\"\n", "127.0.0.1:7000",
       "warn: `mixed_listen` is set; ignoring deprecated `socks5_listen` / `http_proxy_listen`"},
      {"socks5_listen = \"[::1]:7001\"\nhttp_proxy_listen = \"127.0.0.1:7002\"\n", "[::1]:7001",
       "warn: `socks5_listen` is deprecated; using [::1]:7001 as the unified port. Migrate to `mixed_listen` in the "
       "next config update."},
      {"http_proxy_listen = \"127.0.0.1:7002\"\n", "127.0.0.1:7002",
       "warn: `http_proxy_listen` is deprecated; using 127.0.0.1:7002 as the unified port. Migrate to "
       "`mixed_listen` in the next config update."},
      {"mixed_listen = \"[::1]:7000\"\n", "[::1]:7000", ""},
      {"mixed_listen = \"0.0.0.0:1080\"\n", "0.0.0.0:1080",
       "warn: `mixed_listen` 0.0.0.0:1080 is not a loopback address: every host that reaches it can use this proxy "
       "without authentication, into the tunnel and to this machine's own loopback services"},
      {"mixed_listen = \"[::]:1080\"\n", "[::]:1080",
       "warn: `mixed_listen` [::]:1080 is not a loopback address: every host that reaches it can use this proxy "
       "without authentication, into the tunnel and to this machine's own loopback services"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    auto loaded = load(c.keys + upstream("a"));
    ASSERT_TRUE(loaded.config) << loaded.config.error();
    EXPECT_EQ(loaded.config->mixed_listen.to_string(), c.listen);
    EXPECT_EQ(loaded.warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
}

TEST(ClientConfig, LoweringOfTheRemainingValues) {
  auto loaded = load(
      "session_rotation_secs = 0\ngame_p2p_no_reply_packets = 0\ngame_p2p_no_reply_timeout_ms = 0\n"
      "game_p2p_suppress_ttl_secs = 0\ngameboost_process_names = [\"  Game.EXE \", \"\", \"   \", \"game.exe\", "
      "\"Other\\u00a0\\u3000\"]\n" +
      upstream("a", "mode = \"reality\"\nmasquerade_domain = \"m.example\"\nreality_public_key = \"" + kRealityKey +
                        "\"\n") +
      "[tun]\nenabled = true\n[dns]\nlisten = \"127.0.0.1:53\"\nfake_ip_capacity = 131069\n");
  ASSERT_TRUE(loaded.config) << loaded.config.error();
  const ClientConfig& c = *loaded.config;
  EXPECT_EQ(c.dns->fake_ip_capacity, 131069u);  // every fake address in use is still one name each
  EXPECT_FALSE(c.session_rotation_secs);
  EXPECT_EQ(c.game_p2p_no_reply_packets, 1u);
  EXPECT_EQ(c.game_p2p_no_reply_timeout_ms, 1u);
  EXPECT_EQ(c.game_p2p_suppress_ttl_secs, 1u);
  EXPECT_EQ(c.gameboost_process_names, (std::set<std::string>{"game.exe", "other"}));
  EXPECT_EQ(c.upstreams[0].mode, UpstreamMode::kReality);
  EXPECT_FALSE(c.upstreams[0].verify_cert);  // the signal authenticates a reality server
  EXPECT_TRUE(c.tun_enabled());
  EXPECT_NE(config_summary_line(c, "v").find("game_p2p_no_reply_timeout_ms=1,"), std::string::npos);
  EXPECT_TRUE(loaded.warnings.empty());
}

TEST(ClientConfig, HostileInputNeverCrashes) {
  std::string deep_array(100000, '[');
  std::string deep_table = "x = ";
  for (int i = 0; i < 100000; ++i) deep_table += "{a = ";
  std::string dotted = "a";
  for (int i = 0; i < 100000; ++i) dotted += ".a";
  const std::string inputs[] = {
      "",
      std::string("\0\x01\x02garbage", 10),
      "x = " + deep_array,
      deep_table,
      dotted + " = 1\n",
      "[" + dotted + "]\n",
      "upstreams = [" + std::string(5000, '{') + "]",
      // An escaped quote in a multi-line string once made the key-depth guard lose its place.
      "x = \"\"\"a\\\"\"\"b\"\"\"\n" + dotted + " = 1\n",
      "x = '''a''''\ny = \"\"\"b\"\"\"\"\"\n" + dotted + " = 1\n",
      // Key chains nest through inline tables, one level per brace.
      "x = " + [] {
        std::string nested;
        for (int i = 0; i < 40; ++i) nested += "{a = ";
        return nested;
      }(),
  };
  for (const auto& text : inputs) {
    auto loaded = load(text);
    EXPECT_FALSE(loaded.config);
  }
  // Dots inside strings, comments and short dotted keys are not nesting.
  const std::string many_dots(200, '.');
  auto ok = load("# " + many_dots + "\nrouting.strict = false\nrouting.default_action.kind = \"direct\"\n" +
                 "[[upstreams]]\nid = \"a\"\nserver = \"a:1\"\nsni = \"" + many_dots + "\"\n" + std::string(kUuid));
  EXPECT_TRUE(ok.config) << ok.config.error();
}

}  // namespace
}  // namespace ivek
