#include <gtest/gtest.h>

#include "ivek-ctl/adblock_hash.h"
#include "ivek-ctl/control_commands.h"
#include "ivek-observability/transport_counters.h"
#include "ivek-ctl/route_command.h"
#include "ivek-routing/domain_name.h"
#include "ivek-routing/geosite.h"

namespace ivek {
namespace {

TEST(RouteTarget, Parses) {
  struct Case {
    const char* text;
    std::string host;  // rendered; empty when rejected
    std::uint16_t port;
  } cases[] = {
      {"example.com:443", "example.com", 443},
      {"Example.COM.:80", "Example.COM.", 80},
      {"192.0.2.1:8080", "ip 192.0.2.1", 8080},
      {"[2001:db8::1]:443", "ip 2001:db8::1", 443},
      {"[::ffff:10.0.0.1]:1", "ip ::ffff:10.0.0.1", 1},
      {"example.com", "", 0},
      {"example.com:0", "", 0},
      {"example.com:65536", "", 0},
      {"example.com:+1", "", 0},
      {":443", "", 0},
      {"2001:db8::1:443", "", 0},  // IPv6 needs brackets
      {"[192.0.2.1]:443", "", 0},
      {"[not-ip]:443", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = parse_route_target(c.text);
    ASSERT_EQ(t.has_value(), !c.host.empty()) << (t ? "" : t.error());
    if (!t) continue;
    const auto* ip = std::get_if<IpAddress>(&t->host);
    EXPECT_EQ(ip ? "ip " + ip->to_string() : std::get<std::string>(t->host), c.host);
    EXPECT_EQ(t->port, c.port);
  }
}

TEST(RouteTarget, Describes) {
  const RouteAction proxy{RouteAction::Kind::kProxy, "edge"};
  EXPECT_EQ(describe_route("a.example:443", {&proxy, MatchStage::kSuffix, 3}), "a.example:443 -> proxy(edge) (suffix, rule #3)");
  EXPECT_EQ(describe_route("t.example:80", {&kAdblockAction, MatchStage::kAdblock, std::nullopt}),
            "t.example:80 -> block (adblock)");
}

TEST(AdblockHash, NameListsAndHostsFiles) {
  const NameList list = parse_name_list(
      "# a hosts file\n"
      "127.0.0.1 localhost\n"
      "::1 localhost ip6-localhost\n"
      "0.0.0.0 0.0.0.0\n"
      "0.0.0.0 Ads.Example.com. tracker.example # two names\n"
      "127.0.0.1\tcdn.tracker.example\r\n"
      "plain.example\n"
      "   \n"
      "||adblock-syntax.example^\n"
      "10.0.0.1 intranet.example\n"
      "bad..name\n");
  EXPECT_EQ(list.names,
            (std::vector<std::string>{"ads.example.com", "tracker.example", "cdn.tracker.example", "plain.example"}));
  // The ::1 line, the adblock-syntax line, the other address and the empty label.
  EXPECT_EQ(list.num_skipped, 4u);
  EXPECT_EQ(list.first_skipped_line, 3u);
}

TEST(AdblockHash, FileIsWhatTheRuleSetReads) {
  const std::string bytes = encode_adblock_hashes({"tracker.example", "b.example", "tracker.example"});
  std::vector<std::uint64_t> values;
  ASSERT_TRUE(parse_adblock_hashes(bytes, values));
  std::vector<std::uint64_t> want{fnv1a64("tracker.example"), fnv1a64("b.example")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(values, want);  // sorted, repeats dropped
}

TEST(ControlCommands, HumanBytes) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"}, {5ull << 30, "5.0 GiB"},
      {~0ull, "16.0 EiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(human_bytes(bytes), text);
}

TEST(ControlCommands, StatusTable) {
  std::string counters;
  for (std::size_t i = 0; i < kNumCounters; ++i) {
    counters += std::string(i ? "," : "") + "\"" + std::string(kCounterNames[i]) + "\":" + (i == 27 ? "3145728" : "0");
  }
  const std::string status =
      R"j({"kind":"status","active":false,"mode":"proxy","default_action":"proxy(edge)","upstreams":[)j"
      R"j({"id":"edge","server":"192.0.2.1:443","warm_connections":2,"last_error":"rtt 42 ms","tls_mode":"reality"},)j"
      R"j({"id":"b","server":"h:1","warm_connections":0,"last_error":null,"tls_mode":"standard"}],)j"
      R"j("active_upstream_id":null,"transport_counters":{)j" +
      counters +
      R"j(},"gameboost_warning":"GameBoost UDP unavailable.","peak_degradation":{"best_hour_utc":3,"worst_hour_utc":17,)j"
      R"j("best_throughput_bps":4096,"worst_throughput_bps":1024,"throughput_ratio":0.25,"best_hour_rtt_ms":12.0,)j"
      R"j("worst_hour_rtt_ms":null},"degradation_samples":7})j";
  EXPECT_EQ(render_status(status, ThroughputWindow{2048, 0, 2.0}),
            "mode: proxy    active: no (new connections are dropped)    default action: proxy(edge)\n"
            "UPSTREAM  SERVER         WARM  STATE      TLS\n"
            "edge      192.0.2.1:443  2     rtt 42 ms  reality\n"
            "b         h:1            0     -          standard\n"
            "traffic: sent 3.0 MiB, received 0 B; since last refresh: up 1.0 KiB/s, down 0 B/s\n"
            "degradation (7 samples): best hour 03:00 UTC (4.0 KiB/s, rtt 12.0 ms), worst hour 17:00 UTC (1.0 KiB/s), "
            "worst/best 0.25\n"
            "warning: GameBoost UDP unavailable.\n");
  EXPECT_EQ(render_status(R"({"kind":"pong"})", std::nullopt), std::nullopt);
  EXPECT_EQ(render_status(R"({"kind":"status","mode":1})", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace ivek
