// The route decision over a real compiled rule set and real pools whose breakers are tripped by
// hand: outcomes and the exact lines printed, with and without IVEK_VERBOSE_ROUTES.
#include "ivek-client/routing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ivek-client/upstream/upstream_pool.h"

namespace ivek {
namespace {

using Kind = RouteOutcome::Kind;

// Sets IVEK_VERBOSE_ROUTES (or unsets it for nullopt) for one scope and puts back what was there.
// The tests of one binary run one after another, so nothing else reads it meanwhile.
class VerboseRoutes {
 public:
  explicit VerboseRoutes(std::optional<std::string> value) {
    if (const char* old = std::getenv(kName)) saved_ = old;
    set(value);
  }
  ~VerboseRoutes() { set(saved_); }
  VerboseRoutes(const VerboseRoutes&) = delete;
  VerboseRoutes& operator=(const VerboseRoutes&) = delete;

 private:
  static constexpr const char* kName = "IVEK_VERBOSE_ROUTES";
  static void set(const std::optional<std::string>& value) {
#ifdef _WIN32
    // An empty value removes the variable.
    ::_putenv_s(kName, value ? value->c_str() : "");
#else
    if (value) {
      ::setenv(kName, value->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
#endif
  }
  std::optional<std::string> saved_;
};

TargetAddress domain(std::string name) { return {TargetAddress::Domain{std::move(name)}}; }

// Upstreams "edge" (the default) and "spare"; the rules also know "ghost", which the
// configuration lacks, the way a rule set compiled against another file would.
struct World {
  ClientConfig config;
  RuleSet rules;
  std::shared_ptr<UpstreamPool> edge;
  std::shared_ptr<UpstreamPool> spare;
  std::unique_ptr<UpstreamPoolTable> pools;

  explicit World(std::optional<std::string> fallback, bool edge_degraded)
      : config(make_config(std::move(fallback))), rules(make_rules()) {
    edge = make_pool("edge");
    spare = make_pool("spare");
    if (edge_degraded) {
      for (int i = 0; i < 3; ++i) edge->record_failure();
    }
    pools = std::make_unique<UpstreamPoolTable>(std::vector{edge, spare});
  }

  // The outcome and every line the route log printed.
  std::pair<RouteOutcome, std::vector<std::string>> decide(const RouteRequest& request) const {
    std::vector<std::string> lines;
    const RouteLog log([&](std::string_view line) { lines.emplace_back(line); });
    RouteOutcome outcome = decide_route(request, rules, config, *pools, log);
    return {outcome, lines};
  }

 private:
  static ClientConfig make_config(std::optional<std::string> fallback) {
    ClientConfig c;
    for (const char* id : {"edge", "spare"}) {
      UpstreamConfig u;
      u.id = id;
      c.upstreams.push_back(u);
    }
    c.default_upstream = "edge";
    c.fallback_upstream = std::move(fallback);
    return c;
  }

  static RuleSet make_rules() {
    RoutingConfig routing;
    routing.default_action = {"proxy", "edge"};
    auto rule = [](std::vector<std::string> exact, ActionConfig action) {
      RuleConfig r;
      r.match_domain_exact = std::move(exact);
      r.action = std::move(action);
      return r;
    };
    routing.rules = {
        rule({"example.net"}, {"proxy", "ghost"}),
        rule({"chained.test"}, {"chain", "spare"}),
        rule({"direct.test"}, {"direct", std::nullopt}),
        rule({"ads.test"}, {"block", std::nullopt}),
    };
    RuleConfig by_process;
    by_process.match_process_name = {"game.exe"};
    by_process.action = {"direct", std::nullopt};
    routing.rules.push_back(by_process);
    const std::vector<std::string> ids = {"edge", "spare", "ghost"};
    return RuleSet::compile(routing, ids, "edge").value();
  }

  static std::shared_ptr<UpstreamPool> make_pool(const char* id) {
    UpstreamConfig u;
    u.id = id;
    PoolEnvironment env;
    // Nothing here dials; the breaker line goes nowhere.
    env.public_resolvers = {.primary = {IpAddress::v4(127, 0, 0, 1), 9}, .fallbacks = {}};
    env.diag = [](std::string_view) {};
    return std::make_shared<UpstreamPool>(u, PoolSettings{}, std::unexpected("unused"), env);
  }
};

TEST(DescribeTarget, RendersEachAddressKind) {
  struct Case {
    const char* what;
    TargetAddress target;
    std::uint16_t port;
    std::string expected;
  };
  const Case cases[] = {
      {"domain", domain("example.net"), 443, "example.net:443"},
      {"IPv4", {TargetAddress::Ipv4{{192, 0, 2, 7}}}, 80, "192.0.2.7:80"},
      {"IPv6 in brackets, compressed",
       {TargetAddress::Ipv6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}},
       443,
       "[2001:db8::1]:443"},
      {"IPv6 loopback, port 0", {TargetAddress::Ipv6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}}, 0, "[::1]:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe_target(c.target, c.port), c.expected);
  }
}

TEST(VerboseRoutes, OnlyTheExactQuietValuesSilence) {
  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    bool verbose;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"0", false},
      {"off", false},
      {"false", false},
      {"1", true},
      {"OFF", true},    // case-sensitive
      {"False", true},  // case-sensitive
#ifndef _WIN32
      {"", true},  // set, to nothing (Windows has no empty variables: setting one to nothing removes it)
#endif
      {" 0", true},     // not exactly "0"
      {"yes", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    const VerboseRoutes env(c.value);
    EXPECT_EQ(verbose_routes_enabled(), c.verbose);
  }
}

TEST(RouteLog, MarkedLinesAlwaysAndOthersOnlyWhenVerbose) {
  struct Case {
    const char* line;
    bool always;
  };
  const Case cases[] = {
      {"route a:1 -> direct", true},
      {"route a:1 -> block", true},
      {"route a:1 -> tunnel(x) [DEGRADED] \u2192 fallback tunnel(y)", true},
      {"warn: something", true},
      {"route a:1 -> tunnel(x)", false},
      {"route a:1 -> tunnel(x) [DEGRADED, no fallback configured]", false},
      {"route a:1 -> tunnel(x) [PINNED, degraded, fallback suppressed]", false},
      {"route a:1 -> Direct", false},     // markers are case-sensitive
      {"route a:1 ->direct", false},      // and exact
      {"  warn: indented", false},        // "warn:" only at the start
      {"note: warn: later", false},
  };
  for (const Case& c : cases) {
    for (const bool verbose : {false, true}) {
      SCOPED_TRACE(std::string(c.line) + (verbose ? " (verbose)" : ""));
      const VerboseRoutes env(verbose ? std::optional<std::string>("1") : std::nullopt);
      std::vector<std::string> lines;
      RouteLog([&](std::string_view line) { lines.emplace_back(line); }).write(c.line);
      const std::vector<std::string> expected =
          c.always || verbose ? std::vector<std::string>{c.line} : std::vector<std::string>{};
      EXPECT_EQ(lines, expected);
    }
  }
}

TEST(DecideRoute, OutcomesAndLinesOfHealthyUpstreams) {
  struct Case {
    const char* what;
    RouteRequest request;
    std::optional<std::string> verbose;
    RouteOutcome outcome;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"unknown upstream: default, warning printed without verbose",
       {domain("example.net"), 443, std::nullopt, false},
       std::nullopt,
       {Kind::kTunnel, "edge"},
       {"warn: rule referenced unknown upstream `ghost`; using default `edge`"}},
      {"unknown upstream, verbose: warning then the tunnel line",
       {domain("example.net"), 443, std::nullopt, false},
       "1",
       {Kind::kTunnel, "edge"},
       {"warn: rule referenced unknown upstream `ghost`; using default `edge`", "route example.net:443 -> tunnel(edge)"}},
      {"tunnel, verbose unset: quiet", {domain("other.test"), 443, std::nullopt, false}, std::nullopt,
       {Kind::kTunnel, "edge"}, {}},
      {"tunnel, verbose \"1\"", {domain("other.test"), 443, std::nullopt, false}, "1", {Kind::kTunnel, "edge"},
       {"route other.test:443 -> tunnel(edge)"}},
      {"tunnel, verbose \"off\": quiet", {domain("other.test"), 443, std::nullopt, false}, "off",
       {Kind::kTunnel, "edge"}, {}},
      {"tunnel, verbose \"OFF\" prints (case-sensitive)", {domain("other.test"), 443, std::nullopt, false}, "OFF",
       {Kind::kTunnel, "edge"}, {"route other.test:443 -> tunnel(edge)"}},
      {"chain becomes a tunnel", {domain("chained.test"), 8443, std::nullopt, false}, "1", {Kind::kTunnel, "spare"},
       {"route chained.test:8443 -> tunnel(spare)"}},
      {"direct always printed", {domain("direct.test"), 80, std::nullopt, false}, std::nullopt, {Kind::kDirect, ""},
       {"route direct.test:80 -> direct"}},
      {"block always printed", {domain("ads.test"), 443, std::nullopt, false}, std::nullopt, {Kind::kBlock, ""},
       {"route ads.test:443 -> block"}},
      {"process name reaches the rules", {domain("other.test"), 443, "game.exe", false}, std::nullopt,
       {Kind::kDirect, ""}, {"route other.test:443 -> direct"}},
      {"IPv6 destination rendered in brackets",
       {{TargetAddress::Ipv6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}}, 443, std::nullopt, false},
       "1",
       {Kind::kTunnel, "edge"},
       {"route [2001:db8::1]:443 -> tunnel(edge)"}},
      {"IPv4 destination", {{TargetAddress::Ipv4{{192, 0, 2, 1}}}, 53, std::nullopt, false}, "1",
       {Kind::kTunnel, "edge"}, {"route 192.0.2.1:53 -> tunnel(edge)"}},
  };
  const World world("spare", false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const VerboseRoutes env(c.verbose);
    const auto [outcome, lines] = world.decide(c.request);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(DecideRoute, DegradedUpstreamWithAndWithoutFallback) {
  const std::string fallback_line = "route other.test:443 -> tunnel(edge) [DEGRADED] \u2192 fallback tunnel(spare)";
  const std::string pinned_line = "route other.test:443 -> tunnel(edge) [PINNED, degraded, fallback suppressed]";
  const std::string no_fallback_line = "route other.test:443 -> tunnel(edge) [DEGRADED, no fallback configured]";
  struct Case {
    const char* what;
    std::optional<std::string> fallback;
    bool pinned;
    bool verbose;
    RouteOutcome outcome;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"not pinned: the fallback, always printed", "spare", false, false, {Kind::kTunnel, "spare"}, {fallback_line}},
      {"not pinned, verbose: the same one line", "spare", false, true, {Kind::kTunnel, "spare"}, {fallback_line}},
      {"pinned: stays, quiet", "spare", true, false, {Kind::kTunnel, "edge"}, {}},
      {"pinned, verbose: stays, printed", "spare", true, true, {Kind::kTunnel, "edge"}, {pinned_line}},
      {"no fallback: stays, quiet", std::nullopt, false, false, {Kind::kTunnel, "edge"}, {}},
      {"no fallback, verbose: stays, printed", std::nullopt, false, true, {Kind::kTunnel, "edge"}, {no_fallback_line}},
      {"pinned without fallback, verbose", std::nullopt, true, true, {Kind::kTunnel, "edge"}, {pinned_line}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const World world(c.fallback, true);
    const VerboseRoutes env(c.verbose ? std::optional<std::string>("1") : std::nullopt);
    const auto [outcome, lines] = world.decide({domain("other.test"), 443, std::nullopt, c.pinned});
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(DecideRoute, FallbackIsNotTestedAndUnknownIdsCountAsHealthy) {
  const VerboseRoutes env(std::nullopt);
  // The fallback is degraded too; it is taken anyway.
  {
    const World world("spare", true);
    for (int i = 0; i < 3; ++i) world.spare->record_failure();
    EXPECT_EQ(world.decide({domain("other.test"), 443, std::nullopt, false}).first,
              (RouteOutcome{Kind::kTunnel, "spare"}));
  }
  // A default upstream without a pool is not degraded.
  {
    World world("spare", true);
    world.pools = std::make_unique<UpstreamPoolTable>(std::vector{world.spare});
    const auto [outcome, lines] = world.decide({domain("other.test"), 443, std::nullopt, false});
    EXPECT_EQ(outcome, (RouteOutcome{Kind::kTunnel, "edge"}));
    EXPECT_TRUE(lines.empty());
  }
}

}  // namespace
}  // namespace ivek
