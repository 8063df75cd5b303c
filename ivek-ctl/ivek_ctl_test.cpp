#include <gtest/gtest.h>

#include "ivek-ctl/adblock_hash.h"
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

}  // namespace
}  // namespace ivek
