// The resolver's decisions as a table over plan(), then handle_query() against real loopback
// servers: a local unbound, scripted responders and silent ones.
#include "ivek-dns/split_resolver.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ivek-base/byte_reader.h"
#include "ivek-dns/testing/dns_message.h"
#include "ivek-dns/testing/local_unbound.h"
#include "ivek-dns/testing/udp_responder.h"

namespace ivek::dns {
namespace {

using namespace std::chrono_literals;
using testing::Msg;
using testing::UdpResponder;
using ByteVec = std::vector<std::uint8_t>;

const std::vector<std::string> kUpstreams{"edge"};

ActionConfig action(const std::string& kind) {
  return {kind, kind == "proxy" || kind == "chain" ? std::optional<std::string>("edge") : std::nullopt};
}

RuleConfig suffix_rule(std::vector<std::string> suffixes, std::string kind) {
  RuleConfig r;
  r.match_domain_suffix = std::move(suffixes);
  r.action = action(kind);
  return r;
}

// Everything goes through "edge" unless a rule says otherwise.
std::shared_ptr<const RuleSet> sample_rules() {
  RoutingConfig routing;
  routing.default_action = action("proxy");
  routing.rules = {
      suffix_rule({"direct.test", "ru", "local.test", "direct.discord.media"}, "direct"),
      suffix_rule({"blocked.test", "blocked.discord.media"}, "block"),
      suffix_rule({"chained.test"}, "chain"),
  };
  auto set = RuleSet::compile(routing, kUpstreams, "edge");
  if (!set) {
    ADD_FAILURE() << set.error();
    std::abort();
  }
  return std::make_shared<const RuleSet>(std::move(*set));
}

const SocketAddress kDirect1{IpAddress::v4(127, 0, 0, 1), 5301};
const SocketAddress kDirect2{IpAddress::v4(127, 0, 0, 1), 5302};
const SocketAddress kGeo1{IpAddress::v4(127, 0, 0, 1), 5401};

SplitDnsSettings sample_settings() {
  SplitDnsSettings s;
  s.direct_servers = {kDirect1, kDirect2};
  s.geo_local_suffixes = {"ru", "LOCAL.test", "local.test."};
  s.geo_local_servers = {kGeo1};
  return s;
}

SplitDnsResolver make_resolver(SplitDnsSettings settings = sample_settings(), std::uint32_t ttl = 30) {
  return SplitDnsResolver(sample_rules(), std::make_shared<FakeIpTable>(FakeIpTable::kDefaultCapacity, ttl),
                          std::move(settings));
}

ByteVec query(std::string_view name, std::uint16_t qtype, std::uint16_t qdcount = 1) {
  return Msg().header(0x1234, kFlagRd, qdcount, 0).question(name, qtype).bytes;
}

std::uint8_t rcode(const ByteVec& reply) { return reply.at(3) & kRcodeMask; }

// "<rcode> <address>/<ttl> ..." for a reply, so one table column shows all of it.
std::string describe(const ByteVec& request, const ByteVec& reply) {
  std::string out = "rcode " + std::to_string(rcode(reply));
  const auto q = parse_question(reply);
  if (!q || *ByteReader(Bytes(reply).subspan(kAncountOffset)).u16be() == 0) return out;
  if (!std::equal(reply.begin() + kHeaderLen, reply.begin() + kHeaderLen + q->span.len, request.begin() + kHeaderLen)) {
    return out + " (question not echoed)";
  }
  ByteReader r(Bytes(reply).subspan(kHeaderLen + q->span.len));
  while (!r.empty()) {
    (void)r.skip(2 + 4);  // owner pointer, TYPE, CLASS
    const std::uint32_t ttl = *r.u32be();
    const auto rdata = *r.u16_prefixed();
    out += " " + IpAddress::v4(rdata[0], rdata[1], rdata[2], rdata[3]).to_string() + "/" + std::to_string(ttl);
  }
  return out;
}

std::string describe(const SplitDnsResolver& resolver, const ByteVec& request) {
  QueryPlan plan = resolver.plan(request);
  if (std::holds_alternative<NoReply>(plan)) return "no reply";
  if (auto* reply = std::get_if<Reply>(&plan)) return describe(request, reply->bytes);
  const auto& resolve = std::get<Resolve>(plan);
  std::string out = "resolve " + resolve.name + " at";
  for (const SocketAddress& s : resolve.servers) out += " " + s.to_string();
  return out;
}

TEST(SplitDnsResolver, Decisions) {
  SplitDnsSettings fake_direct = sample_settings();
  fake_direct.fake_direct = true;
  SplitDnsSettings split_real = fake_direct;
  split_real.split_direct_real_dns = true;
  SplitDnsSettings no_geo = sample_settings();
  no_geo.geo_local_servers.clear();

  struct Case {
    const char* what;
    const SplitDnsSettings& settings;
    ByteVec request;
    std::string expected;
  };
  const SplitDnsSettings plain = sample_settings();
  const Case cases[] = {
      // Proxied and chained names get fake addresses in order, with the table's TTL.
      {"proxied A", plain, query("www.example", kTypeA), "rcode 0 198.18.0.2/30"},
      {"chained A", plain, query("x.chained.test", kTypeA), "rcode 0 198.18.0.3/30"},
      {"same name, other case", plain, query("WWW.Example", kTypeA), "rcode 0 198.18.0.2/30"},
      {"proxied AAAA: no answers", plain, query("www.example", kTypeAaaa), "rcode 0"},
      {"MX of a proxied name", plain, query("www.example", 15), "rcode 0"},
      {"MX of a blocked name", plain, query("x.blocked.test", 15), "rcode 0"},
      {"MX of a direct name", plain, query("x.direct.test", 15), "rcode 0"},
      {"blocked A", plain, query("x.blocked.test", kTypeA), "rcode 3"},
      {"blocked AAAA", plain, query("x.blocked.test", kTypeAaaa), "rcode 3"},
      {"direct AAAA: no answers", plain, query("x.direct.test", kTypeAaaa), "rcode 0"},
      // Direct names are resolved for real, geo-local suffixes at their own list.
      {"direct A", plain, query("x.direct.test", kTypeA),
       "resolve x.direct.test at 127.0.0.1:5301 127.0.0.1:5302"},
      {"geo-local suffix", plain, query("mail.yandex.ru", kTypeA), "resolve mail.yandex.ru at 127.0.0.1:5401"},
      {"geo-local suffix equal to the name", plain, query("ru", kTypeA), "resolve ru at 127.0.0.1:5401"},
      {"a suffix is a whole label", plain, query("x.guru", kTypeA), "rcode 0 198.18.0.4/30"},
      // "LOCAL.test" and "local.test." never match; the direct list is used.
      {"geo-local suffix written with capitals or a trailing dot", plain, query("a.local.test", kTypeA),
       "resolve a.local.test at 127.0.0.1:5301 127.0.0.1:5302"},
      {"geo-local suffix without geo-local servers", no_geo, query("mail.yandex.ru", kTypeA),
       "resolve mail.yandex.ru at 127.0.0.1:5301 127.0.0.1:5302"},
      {"fake_direct", fake_direct, query("x.direct.test", kTypeA), "rcode 0 198.18.0.5/30"},
      {"split_direct_real_dns wins over fake_direct", split_real, query("y.direct.test", kTypeA),
       "resolve y.direct.test at 127.0.0.1:5301 127.0.0.1:5302"},
      // Discord media names: a fake address with TTL 15 unless blocked, even when direct.
      {"Discord media, proxied", plain, query("voice.discord.media", kTypeA), "rcode 0 198.18.0.6/15"},
      {"Discord media, direct", plain, query("a.direct.discord.media", kTypeA), "rcode 0 198.18.0.7/15"},
      {"Discord media, blocked", plain, query("a.blocked.discord.media", kTypeA), "rcode 3"},
      {"Discord media apex", plain, query("Discord.Media", kTypeA), "rcode 0 198.18.0.8/15"},
      {"not under the Discord media suffix", plain, query("xdiscord.media", kTypeA), "rcode 0 198.18.0.9/30"},
      {"Discord media AAAA", plain, query("voice.discord.media", kTypeAaaa), "rcode 0"},
      // Header and question faults.
      {"two questions", plain, Msg().header(7, 0, 2, 0).question("a.test", 1).question("b.test", 1).bytes,
       "rcode 5"},
      {"no question count", plain, query("x.direct.test", kTypeA, 0), "rcode 5"},
      {"two questions, first unparsable", plain, Msg().header(7, 0, 2, 0).raw("c00c00010001").bytes, "no reply"},
      {"11 bytes", plain, Msg().raw("1234010000010000000000").bytes, "no reply"},
      {"header only", plain, Msg().header(7, 0, 1, 0).bytes, "no reply"},
      {"truncated question", plain, Msg().header(7, 0, 1, 0).name("a.test").u16(1).bytes, "no reply"},
      {"compressed question", plain, Msg().header(7, 0, 1, 0).raw("c00c00010001").bytes, "no reply"},
  };
  // One resolver per settings object, so the fake addresses count up across the table.
  std::map<const SplitDnsSettings*, SplitDnsResolver> resolvers;
  const auto fake_ips = std::make_shared<FakeIpTable>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto it = resolvers.find(&c.settings);
    if (it == resolvers.end()) it = resolvers.try_emplace(&c.settings, sample_rules(), fake_ips, c.settings).first;
    EXPECT_EQ(describe(it->second, c.request), c.expected);
  }
}

TEST(SplitDnsResolver, RepliesCarryTheRequestsIdRdAndQuestion) {
  const auto resolver = make_resolver();
  const ByteVec request = Msg().header(0xBEEF, 0, 1, 0).question("Www.Example", kTypeA).bytes;
  const auto reply = std::get<Reply>(resolver.plan(request)).bytes;
  EXPECT_EQ(reply[0], 0xBE);
  EXPECT_EQ(reply[1], 0xEF);
  EXPECT_EQ(reply[2] << 8 | reply[3], kFlagQr | kFlagRa);  // no RD asked, none echoed
  EXPECT_EQ(describe(request, reply), "rcode 0 198.18.0.2/30");
}

TEST(SplitDnsResolver, ResolvedReply) {
  const auto resolver = make_resolver({}, 42);
  const ByteVec request = query("x.direct.test", kTypeA);
  const auto q = parse_question(request).value();
  const std::vector<IpAddress> repeated{IpAddress::v4(192, 0, 2, 1), IpAddress::v4(192, 0, 2, 1),
                                        IpAddress::v4(192, 0, 2, 7)};
  EXPECT_EQ(describe(request, resolver.resolved_reply(request, q.span, repeated)),
            "rcode 0 192.0.2.1/42 192.0.2.1/42 192.0.2.7/42");
  const std::expected<std::vector<IpAddress>, IoError> failed =
      std::unexpected(make_io_error(std::errc::timed_out, "timed out"));
  EXPECT_EQ(describe(request, resolver.resolved_reply(request, q.span, failed)), "rcode 2");
}

TEST(MatchesSuffix, Table) {
  struct Case {
    const char* name;
    const char* suffix;
    bool matches;
  } cases[] = {
      {"a.ru", "ru", true},         {"ru", "ru", true},           {"A.RU", "ru", true},
      {"a.ru...", "ru", true},      {"aru", "ru", false},         {"a.ru", "RU", false},
      {"a.ru", "ru.", false},       {"a.ru.", "ru.", false},      {"u", "ru", false},
      {"x.a.b.c", "b.c", true},     {"x.ab.c", "b.c", false},     {"", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(matches_suffix(c.name, c.suffix), c.matches) << c.name << " / " << c.suffix;
}

// --- handle_query against real servers ---------------------------------------------------------

std::optional<ByteVec> run_query(const SplitDnsResolver& resolver, ByteVec request) {
  asio::io_context io;
  std::optional<ByteVec> out;
  asio::co_spawn(io, handle_query(resolver, std::move(request)), [&](std::exception_ptr e, std::optional<ByteVec> r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return out;
}

std::vector<UdpResponder::Datagram> silent(std::span<const std::uint8_t>) { return {}; }

// Answers every A query with 192.0.2.99.
std::vector<UdpResponder::Datagram> answer_99(std::span<const std::uint8_t> q) {
  const auto question = parse_question(q);
  if (!question) return {};
  const std::vector<IpAddress> a{IpAddress::v4(192, 0, 2, 99)};
  return {{UdpResponder::Source::kServer, build_answer_reply(q, question->span, a, 300)}};
}

TEST(HandleQuery, RealResolutionThroughServersInTurn) {
  testing::LocalUnbound unbound({"multi.direct.test. 300 IN A 192.0.2.10", "multi.direct.test. 300 IN A 192.0.2.11",
                                 "multi.direct.test. 300 IN A 192.0.2.12", "v6only.direct.test. 300 IN AAAA 2001:db8::6"});
  ASSERT_TRUE(unbound.ready()) << unbound.log();
  UdpResponder fallback(answer_99);
  UdpResponder mute(silent);

  SplitDnsSettings settings;
  settings.direct_servers = {unbound.address(), fallback.address()};
  settings.per_server_timeout = 300ms;
  const auto resolver = make_resolver(settings, 30);
  SplitDnsSettings all_fail = settings;
  all_fail.direct_servers = {unbound.address(), mute.address()};
  const auto failing = make_resolver(all_fail, 30);

  struct Case {
    const char* what;
    const SplitDnsResolver& resolver;
    const char* name;
    std::string expected;
  } cases[] = {
      // The upstream's TTL (300) is replaced by the table's.
      {"every address in answer order", resolver, "MULTI.direct.test",
       "rcode 0 192.0.2.10/30 192.0.2.11/30 192.0.2.12/30"},
      {"only AAAA at the first server: the next one is asked", resolver, "v6only.direct.test",
       "rcode 0 192.0.2.99/30"},
      {"NXDOMAIN at the first server, silence at the last: every server failed", failing, "gone.direct.test",
       "rcode 2"},
      {"a proxied name needs no server", failing, "www.example", "rcode 0 198.18.0.2/30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ByteVec request = query(c.name, kTypeA);
    const auto reply = run_query(c.resolver, request);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(describe(request, *reply), c.expected);
  }
  EXPECT_FALSE(run_query(resolver, Msg().header(1, 0, 1, 0).bytes).has_value());
}

TEST(HandleQuery, LookupsBeyondTheBoundGetServfailWhileFakeAnswersGoOn) {
  UdpResponder mute(silent);
  SplitDnsSettings settings;
  settings.direct_servers = {mute.address()};
  settings.per_server_timeout = 500ms;
  settings.max_lookups_in_flight = 1;
  const auto resolver = make_resolver(settings, 30);

  asio::io_context io;
  std::vector<std::string> order;
  const auto ask = [&](std::string label, std::string name) {
    ByteVec request = query(name, kTypeA);
    asio::co_spawn(io, handle_query(resolver, request),
                   [&order, label, request](std::exception_ptr e, std::optional<ByteVec> reply) {
                     if (e) std::rethrow_exception(e);
                     order.push_back(label + ": " + (reply ? describe(request, *reply) : "no reply"));
                   });
  };
  ask("slow", "a.direct.test");
  ask("beyond the bound", "b.direct.test");
  ask("fake", "www.example");
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"beyond the bound: rcode 2", "fake: rcode 0 198.18.0.2/30",
                                             "slow: rcode 2"}));
  // The slot came back: the next lookup is made again (and fails at the silent server).
  EXPECT_EQ(mute.num_queries(), 1);
  EXPECT_TRUE(resolver.begin_lookup());
  resolver.end_lookup();
}

}  // namespace
}  // namespace ivek::dns
