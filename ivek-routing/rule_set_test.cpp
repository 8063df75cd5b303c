#include "ivek-routing/rule_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <random>
#include <thread>

#include "ivek-base/os_error.h"
#include "ivek-routing/domain_name.h"
#include "ivek-routing/rule_set_reference.h"

namespace ivek {
namespace {

// How this system says that a file's folder does not exist.
#ifdef _WIN32
const std::string kMissingFolderText = os_error_text(3);  // ERROR_PATH_NOT_FOUND
#else
const std::string kMissingFolderText = errno_text(ENOENT);
#endif

const std::vector<std::string> kUpstreams{"edge", "backup"};

ActionConfig direct() { return {"direct", std::nullopt}; }
ActionConfig block() { return {"block", std::nullopt}; }
ActionConfig proxy(std::string id) { return {"proxy", std::move(id)}; }

// List files served from memory.
ListFileReader files(std::map<std::string, std::string> contents) {
  return [contents = std::move(contents)](const std::string& path) -> std::expected<std::string, std::string> {
    const auto it = contents.find(path);
    if (it == contents.end()) return std::unexpected("No such file or directory (os error 2)");
    return it->second;
  };
}

std::string le64(std::uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

RuleSet compile_ok(const RoutingConfig& config, const ListFileReader& read = files({})) {
  auto set = RuleSet::compile(config, kUpstreams, "edge", read);
  EXPECT_TRUE(set.has_value()) << set.error();
  return std::move(set.value());
}

MatchInput to_domain(std::string_view name, std::uint16_t port = 443) { return {name, port, std::nullopt}; }
MatchInput to_ip(std::string_view ip, std::uint16_t port = 443) { return {*parse_ip_address(ip), port, std::nullopt}; }

TEST(RouteAction, TextForms) {
  EXPECT_EQ((RouteAction{RouteAction::Kind::kDirect, {}}).to_string(), "direct");
  EXPECT_EQ((RouteAction{RouteAction::Kind::kBlock, {}}).to_string(), "block");
  EXPECT_EQ((RouteAction{RouteAction::Kind::kProxy, "edge"}).to_string(), "proxy(edge)");
  EXPECT_EQ((RouteAction{RouteAction::Kind::kChain, "edge"}).to_string(), "chain(edge)");
}

TEST(RuleSetCompile, WithoutRoutingTableEverythingGoesThroughTheDefaultUpstream) {
  auto set = RuleSet::compile(std::nullopt, kUpstreams, "backup");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->default_action().to_string(), "proxy(backup)");
  EXPECT_EQ(set->match(to_domain("example.com")).to_string(), "proxy(backup)");
}

TEST(RuleSetCompile, ErrorsInTheirOrder) {
  const auto rule = [](RuleConfig r, ActionConfig a = direct()) {
    r.action = std::move(a);
    return r;
  };
  const RuleConfig port443{.match_port = {443}};
  struct Case {
    const char* name;
    RoutingConfig config;
    std::string error;
  } cases[] = {
      {"unknown kind", {.default_action = {"Direct", std::nullopt}}, "routing: unknown action kind `Direct`"},
      {"empty kind", {.default_action = {"", std::nullopt}}, "routing: unknown action kind ``"},
      {"proxy without upstream", {.default_action = {"proxy", std::nullopt}},
       "routing: proxy/chain action without `upstream`"},
      {"chain without upstream", {.default_action = {"chain", std::nullopt}},
       "routing: proxy/chain action without `upstream`"},
      {"upstream on direct", {.default_action = {"direct", "edge"}},
       "routing: `upstream` only applies to proxy/chain actions"},
      {"upstream on block", {.default_action = {"block", "edge"}},
       "routing: `upstream` only applies to proxy/chain actions"},
      // Upstream ids compare exactly.
      {"unknown upstream", {.default_action = proxy("Edge")}, "routing: unknown upstream `Edge`"},
      {"rule action checked first", {.default_action = direct(), .rules = {rule({}, proxy("nope"))}},
       "routing: unknown upstream `nope`"},
      {"rule without matchers", {.default_action = direct(), .rules = {rule(port443), rule({})}},
       "routing: rule #1 declares no match_* fields"},
      {"geoip without database", {.default_action = direct(), .rules = {rule({.match_cidr = {"bad"}, .match_geoip = {"US"}})}},
       "routing: match_geoip used but `geoip_db_path` is not set"},
      {"CIDR without prefix", {.default_action = direct(), .rules = {rule({.match_cidr = {"10.0.0.0"}})}},
       "routing: invalid CIDR `10.0.0.0`"},
      {"CIDR prefix too long", {.default_action = direct(), .rules = {rule({.match_cidr = {"10.0.0.0/33"}})}},
       "routing: invalid CIDR `10.0.0.0/33`"},
      {"IPv6 prefix too long", {.default_action = direct(), .rules = {rule({.match_cidr = {"::/129"}})}},
       "routing: invalid CIDR `::/129`"},
      {"CIDR negative prefix", {.default_action = direct(), .rules = {rule({.match_cidr = {"10.0.0.0/-8"}})}},
       "routing: invalid CIDR `10.0.0.0/-8`"},
      {"CIDR empty prefix", {.default_action = direct(), .rules = {rule({.match_cidr = {"10.0.0.0/"}})}},
       "routing: invalid CIDR `10.0.0.0/`"},
      {"CIDR host name", {.default_action = direct(), .rules = {rule({.match_cidr = {"example.com/8"}})}},
       "routing: invalid CIDR `example.com/8`"},
      {"port 0 after CIDR", {.default_action = direct(), .rules = {rule({.match_port = {80, 0}})}},
       "routing: invalid port `0` (expected 1..65535)"},
      {"unknown tag", {.default_action = direct(), .rules = {rule({.match_port = {80}, .match_geosite = {"cn"}})}},
       "routing: match_geosite references unknown tag `cn`"},
      {"strict exact", {.default_action = direct(), .rules = {rule({.match_domain_exact = {"A.example"}}),
                                                             rule({.match_domain_exact = {"a.example"}})}, .strict = true},
       "routing: rule #1 is unreachable: domain_exact `a.example` already claimed"},
      // Host bits are cleared before networks are compared.
      {"strict network", {.default_action = direct(), .rules = {rule({.match_cidr = {"10.0.0.0/8"}}),
                                                               rule({.match_cidr = {"10.9.9.9/8"}})}, .strict = true},
       "routing: rule #1 is unreachable: CIDR `10.0.0.0/8` already claimed"},
      {"strict suffix", {.default_action = direct(), .rules = {rule({.match_domain_suffix = {"example.com"}}),
                                                              rule({.match_domain_suffix = {"Example.COM"}})}, .strict = true},
       "routing: rule #1 is unreachable: domain_suffix `example.com` already claimed"},
      // Exact domains are checked in a pass of their own before networks and suffixes.
      {"strict passes in order", {.default_action = direct(),
                                  .rules = {rule({.match_domain_suffix = {"x"}, .match_cidr = {"1.0.0.0/8"}}),
                                            rule({.match_domain_suffix = {"x"}, .match_cidr = {"1.0.0.0/8"}}),
                                            rule({.match_domain_exact = {"e", "e"}})}, .strict = true},
       "routing: rule #2 is unreachable: domain_exact `e` already claimed"},
      // Not strict: repeats are allowed.
      {"repeats without strict", {.default_action = direct(), .rules = {rule(port443), rule(port443)}}, ""},
      {"missing geosite file", {.default_action = {"bogus", std::nullopt}, .geosite_files = {"gone.txt"}},
       "routing: failed to load geosite `gone.txt`: read: No such file or directory (os error 2)"},
      {"missing adblock file after default action", {.default_action = {"bogus", std::nullopt},
                                                     .adblock_hash_files = {"gone.bin"}},
       "routing: unknown action kind `bogus`"},
      {"missing adblock file", {.default_action = direct(), .rules = {rule({})}, .adblock_hash_files = {"gone.bin"}},
       "routing: failed to load adblock hash file `gone.bin`: No such file or directory (os error 2)"},
      {"short adblock file", {.default_action = direct(), .adblock_hash_files = {"ok.bin", "short.bin"}},
       "routing: failed to load adblock hash file `short.bin`: invalid length 12 (must be a multiple of 8)"},
      {"missing geoip database", {.default_action = {"bogus", std::nullopt}, .geoip_db_path = "/nonexistent/geo.mmdb"},
       "routing: failed to load geoip `/nonexistent/geo.mmdb`: IoError: " + kMissingFolderText},
  };
  const auto read = files({{"ok.bin", le64(1)}, {"short.bin", std::string(12, 'x')}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = RuleSet::compile(c.config, kUpstreams, "edge", read);
    if (c.error.empty()) {
      EXPECT_TRUE(set.has_value()) << set.error();
    } else {
      ASSERT_FALSE(set.has_value());
      EXPECT_EQ(set.error(), c.error);
    }
  }
}

TEST(RuleSetCompile, CidrTexts) {
  struct Case {
    const char* text;
    std::optional<std::string> network;  // none: rejected
  } cases[] = {
      {"10.0.0.1/8", "10.0.0.0/8"},  // host bits cleared, not rejected
      {"10.0.0.0/+8", "10.0.0.0/8"},
      {"10.0.0.0/08", "10.0.0.0/8"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"2001:db8::1/32", "2001:db8::/32"},
      {"::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104"},
      {"10.0.0.0", std::nullopt},
      {"10.0.0.0/33", std::nullopt},
      {"10.0.0.0/8/8", std::nullopt},
      {"10.0.0.0/ 8", std::nullopt},
      {"10.0.0.0/++8", std::nullopt},
      {"/8", std::nullopt},
      {"10.0.0.0/99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto network = parse_cidr(c.text);
    ASSERT_EQ(network.has_value(), c.network.has_value());
    if (network) {
      EXPECT_EQ(network->address.to_string() + "/" + std::to_string(network->prefix_len), *c.network);
    }
  }
}

// The matching order and the "other categories" test, on the cases users trip over.
TEST(RuleSetMatch, StagesAndTies) {
  RoutingConfig config{.default_action = proxy("edge")};
  config.rules = {
      /*0*/ {.match_domain_suffix = {"example.com"}, .action = direct()},
      /*1*/ {.match_domain_suffix = {"cdn.example.com"}, .action = block()},
      /*2*/ {.match_domain_suffix = {"example.com"}, .action = proxy("backup")},
      /*3*/ {.match_domain_suffix = {"site.org"}, .match_port = {80}, .action = direct()},
      /*4*/ {.match_cidr = {"10.0.0.0/8"}, .action = direct()},
      /*5*/ {.match_cidr = {"10.1.0.0/16"}, .match_port = {22}, .action = block()},
      /*6*/ {.match_port = {443}, .action = proxy("backup")},
      /*7*/ {.match_domain_exact = {"Mixed.Example.NET"}, .action = block()},
      /*8*/ {.match_domain_suffix = {".dotted.com"}, .action = block()},
      /*9*/ {.match_port = {3074}, .match_process_name = {"Game.EXE"}, .action = direct()},
      /*10*/ {.match_domain_suffix = {"trailing.org."}, .action = block()},
      /*11*/ {.match_cidr = {"2001:db8::/32"}, .action = block()},
  };
  const RuleSet set = compile_ok(config);
  const auto game = [](MatchInput in) {
    in.process_name = "game.exe";
    return in;
  };
  struct Case {
    const char* name;
    MatchInput input;
    MatchStage stage;
    std::optional<std::uint32_t> rule;
  } cases[] = {
      // The longer suffix wins although rule 0 comes first.
      {"longer suffix wins", to_domain("x.cdn.example.com", 80), MatchStage::kSuffix, 1},
      {"suffix itself", to_domain("example.com", 80), MatchStage::kSuffix, 0},
      {"upper case name", to_domain("WWW.Example.Com", 80), MatchStage::kSuffix, 0},
      {"trailing dot on the name", to_domain("www.example.com.", 80), MatchStage::kSuffix, 0},
      {"not a label boundary", to_domain("notexample.com", 80), MatchStage::kDefault, std::nullopt},
      // A port-only rule decides whatever its position once earlier stages found nothing.
      {"port-only rule", to_domain("notexample.com", 443), MatchStage::kPort, 6},
      {"suffix and port: wrong port", to_domain("a.site.org", 443), MatchStage::kPort, 6},
      {"suffix and port: right port", to_domain("a.site.org", 80), MatchStage::kSuffix, 3},
      // Rule 5 is the only candidate of the longest network; it fails on the port and the
      // shorter 10.0.0.0/8 is not consulted.
      {"longest network only", to_ip("10.1.2.3", 80), MatchStage::kDefault, std::nullopt},
      {"longest network, port matches", to_ip("10.1.2.3", 22), MatchStage::kCidr, 5},
      {"shorter network", to_ip("10.2.0.1", 80), MatchStage::kCidr, 4},
      {"address outside every network", to_ip("192.0.2.1", 443), MatchStage::kPort, 6},
      {"IPv6 network", to_ip("2001:db8::1", 80), MatchStage::kCidr, 11},
      {"IPv4-mapped address is IPv6", to_ip("::ffff:10.0.0.1", 80), MatchStage::kDefault, std::nullopt},
      {"mixed-case exact entry", to_domain("mixed.example.net", 80), MatchStage::kExact, 7},
      {"leading dot never matches", to_domain("a.dotted.com", 80), MatchStage::kDefault, std::nullopt},
      {"trailing dot on the entry", to_domain("mail.trailing.org", 80), MatchStage::kSuffix, 10},
      {"process name, any case", game(to_domain("x.test", 3074)), MatchStage::kProcess, 9},
      {"process without its port", game(to_domain("x.test", 80)), MatchStage::kDefault, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RouteMatch m = set.explain(c.input);
    EXPECT_EQ(to_string(m.stage), to_string(c.stage));
    EXPECT_EQ(m.rule, c.rule);
    EXPECT_EQ(m.action, c.rule ? &set.rule_action(*c.rule) : m.action);
  }
  EXPECT_EQ(set.match(to_domain("x.cdn.example.com", 80)).to_string(), "block");
  EXPECT_EQ(set.match(to_domain("nothing.test", 80)).to_string(), "proxy(edge)");
}

TEST(RuleSetMatch, EmptyRulesWithDirectDefault) {
  const RuleSet set = compile_ok({.default_action = direct()});
  for (const auto& in : {to_domain("example.com"), to_ip("8.8.8.8"), to_ip("::1", 1)}) {
    EXPECT_EQ(set.explain(in).stage, MatchStage::kDefault);
    EXPECT_EQ(set.match(in).to_string(), "direct");
  }
}

TEST(RuleSetMatch, AdblockAndGeositeLists) {
  const RoutingConfig config{
      .default_action = direct(),
      .rules = {{.match_geosite = {"ads"}, .action = proxy("edge")},
                {.match_domain_suffix = {"allowed.tracker.example"}, .action = proxy("backup")}},
      .geosite_files = {"lists/ads.txt"},
      .adblock_hash_files = {"block.bin"},
  };
  const RuleSet set = compile_ok(
      config, files({{"lists/ads.txt", "# ads\nregex:^ads?\\.\nexact:Only.Example\n"},
                     {"block.bin", le64(fnv1a64("tracker.example")) + le64(fnv1a64("tracker.example"))}}));
  struct Case {
    const char* name;
    std::string_view domain;
    MatchStage stage;
  } cases[] = {
      {"hashed name", "tracker.example", MatchStage::kAdblock},
      {"name below it", "ad.tracker.example", MatchStage::kAdblock},
      {"not a label boundary", "notracker.example", MatchStage::kDefault},
      // The suffix stage comes before the adblock stage.
      {"suffix rule first", "x.allowed.tracker.example", MatchStage::kSuffix},
      {"geosite regex", "ads.example.net", MatchStage::kGeosite},
      {"geosite exact", "only.example", MatchStage::kGeosite},
      {"geosite exact is not a suffix", "www.only.example", MatchStage::kDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_string(set.explain(to_domain(c.domain)).stage), to_string(c.stage));
  }
  EXPECT_EQ(set.match(to_domain("tracker.example")).to_string(), "block");
}

// Many threads share one rule set without locks: the RE2 set searches, the lazily built RE2
// DFAs and the index probes must give every thread the single-threaded answer.
TEST(RuleSetMatch, ConcurrentMatchingGivesTheSameAnswers) {
  const RoutingConfig config{
      .default_action = direct(),
      .rules = {{.match_geosite = {"ads"}, .action = block()},
                {.match_domain_suffix = {"example.com"}, .match_port = {443}, .action = proxy("edge")},
                {.match_cidr = {"10.0.0.0/8"}, .action = block()}},
      .geosite_files = {"ads.txt"},
      .adblock_hash_files = {"block.bin"},
  };
  const RuleSet set = compile_ok(config, files({{"ads.txt", "regex:^ads?[0-9]*\\.\nregex:track(er|ing)\nexact:x.test\n"},
                                                {"block.bin", le64(fnv1a64("tracker.example"))}}));
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) {
    names.push_back((i % 3 == 0 ? "ads" : "www") + std::to_string(i) + (i % 2 ? ".example.com" : ".tracking.net"));
  }
  std::vector<MatchStage> want;
  for (const auto& n : names) want.push_back(set.explain(to_domain(n)).stage);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < names.size(); ++i) {
          if (set.explain(to_domain(names[i])).stage != want[i]) ++mismatches;
          if (set.explain(to_ip("10.1.2.3")).stage != MatchStage::kCidr) ++mismatches;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Random rule sets over a small alphabet of names, networks and ports, so that ties, repeats and
// partial matches are frequent; every decision must equal the entry-by-entry reference.
TEST(RuleSetMatch, AgreesWithTheReferenceOnRandomRuleSets) {
  std::mt19937_64 rng(20260722);
  const std::vector<std::string> labels{"a", "b", "Ex", "com", "net", ""};
  const auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  const auto random_name = [&] {
    std::string name = pick(labels);
    for (auto n = rng() % 4; n > 0; --n) name += "." + pick(labels);
    if (rng() % 8 == 0) name += ".";
    return name;
  };
  const std::vector<std::string> cidrs{"10.0.0.0/8", "10.1.0.0/16", "10.1.2.0/24", "0.0.0.0/0", "10.1.2.3/32",
                                       "::/0",       "2001:db8::/32"};
  const std::vector<std::string> ips{"10.1.2.3", "10.1.9.9", "10.200.0.1", "192.0.2.1", "2001:db8::5", "::1"};
  const std::vector<std::uint16_t> ports{80, 443, 22};
  const std::vector<std::string> processes{"game.exe", "Browser.EXE"};
  const std::map<std::string, std::string> list_files{
      {"g/one.txt", "a.com\nexact:b.net\nregex:^ex\\.\n"}, {"g/two.txt", "suffix:net\nregex:b\\.a\n"}};

  for (int round = 0; round < 300; ++round) {
    RoutingConfig config{.default_action = direct(), .geosite_files = {"g/one.txt", "g/two.txt"},
                         .adblock_hash_files = {"ads.bin"}};
    std::string adblock;
    for (int i = 0; i < 2; ++i) adblock += le64(fnv1a64(ascii_lowercase(strip_trailing_dots(random_name()))));
    for (auto num_rules = 1 + rng() % 6; num_rules > 0; --num_rules) {
      RuleConfig r{.action = rng() % 2 ? direct() : proxy("edge")};
      do {
        switch (rng() % 7) {
          case 0: r.match_domain_exact.push_back(random_name()); break;
          case 1: r.match_domain_suffix.push_back(random_name()); break;
          case 2: r.match_cidr.push_back(pick(cidrs)); break;
          case 3: r.match_port.push_back(pick(ports)); break;
          case 4: r.match_process_name.push_back(pick(processes)); break;
          case 5: r.match_geosite.push_back(rng() % 2 ? "one" : "two"); break;
          default: break;
        }
      } while (rng() % 3 != 0);
      if (r.match_port.empty() && r.match_domain_exact.empty() && r.match_domain_suffix.empty() &&
          r.match_cidr.empty() && r.match_process_name.empty() && r.match_geosite.empty()) {
        r.match_port.push_back(pick(ports));
      }
      config.rules.push_back(std::move(r));
    }
    auto contents = list_files;
    contents["ads.bin"] = adblock;
    const RuleSet set = compile_ok(config, files(contents));
    std::vector<std::uint64_t> values;
    ASSERT_TRUE(parse_adblock_hashes(adblock, values));
    const ReferenceMatcher reference(config, set, values);
    for (int probe = 0; probe < 40; ++probe) {
      const std::string name = random_name();
      MatchInput in = rng() % 2 ? to_domain(name, pick(ports)) : to_ip(pick(ips), pick(ports));
      if (rng() % 3 == 0) in.process_name = rng() % 2 ? "GAME.exe" : "other.exe";
      const RouteMatch got = set.explain(in);
      const RouteMatch want = reference.explain(in);
      ASSERT_EQ(to_string(got.stage), to_string(want.stage)) << "round " << round << " name " << name;
      ASSERT_EQ(got.rule, want.rule) << "round " << round << " name " << name;
      ASSERT_EQ(*got.action, *want.action);
    }
  }
}

}  // namespace
}  // namespace ivek
