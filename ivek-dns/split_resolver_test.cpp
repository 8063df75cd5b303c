// The resolver's decisions as a table over plan(), then handle_query() against real loopback
// servers: a local unbound, scripted responders and silent ones.
#include "ivek-dns/split_resolver.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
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

const SocketAddress kClient{IpAddress::v4(127, 0, 0, 1), 40001};
const SteadyTime kNow = SteadyTime{} + std::chrono::hours(1);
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

std::string describe(const SplitDnsResolver& resolver, const ByteVec& request, const SocketAddress& from = kClient,
                     SteadyTime now = kNow) {
  QueryPlan plan = resolver.plan(request, from, now);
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
      // Messages that are not standard Internet queries never get a fake address.
      {"a response is never answered", plain, Msg().header(7, kFlagQr, 1, 0).question("www.example", 1).bytes,
       "no reply"},
      {"opcode STATUS", plain, Msg().header(7, 0x1000, 1, 0).question("www.example", 1).bytes, "rcode 4"},
      {"opcode UPDATE", plain, Msg().header(7, 0x2800, 1, 0).question("example", 6).bytes, "rcode 4"},
      {"class CHAOS", plain, Msg().header(7, 0, 1, 0).question("version.bind", 16, 3).bytes, "rcode 5"},
      {"class ANY", plain, Msg().header(7, 0, 1, 0).question("www.example", 1, 255).bytes, "rcode 5"},
      {"class ANY of a blocked name", plain, Msg().header(7, 0, 1, 0).question("x.blocked.test", 1, 255).bytes,
       "rcode 5"},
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
  const auto reply = std::get<Reply>(resolver.plan(request, kClient, kNow)).bytes;
  EXPECT_EQ(reply[0], 0xBE);
  EXPECT_EQ(reply[1], 0xEF);
  EXPECT_EQ(reply[2] << 8 | reply[3], kFlagQr | kFlagRa);  // no RD asked, none echoed
  EXPECT_EQ(describe(request, reply), "rcode 0 198.18.0.2/30");
}

TEST(SplitDnsResolver, ResolvedReply) {
  const auto resolver = make_resolver({}, 42);
  const ByteVec request = query("x.direct.test", kTypeA);
  const auto q = parse_question(request).value();
  const auto v4 = [](const char* text) { return *parse_ip_address(text); };
  using Outcome = std::expected<std::vector<IpAddress>, IoError>;
  struct Case {
    const char* what;
    Outcome outcome;
    std::string expected;
  } cases[] = {
      {"repeats kept, the table's TTL", std::vector{v4("192.0.2.1"), v4("192.0.2.1"), v4("192.0.2.7")},
       "rcode 0 192.0.2.1/42 192.0.2.1/42 192.0.2.7/42"},
      {"lookup failed", std::unexpected(make_io_error(std::errc::timed_out, "timed out")), "rcode 2"},
      // A real answer inside the fake range would be mapped back to a tunnelled name's address.
      {"fake-range addresses dropped", std::vector{v4("198.18.0.2"), v4("192.0.2.1"), v4("198.19.255.254")},
       "rcode 0 192.0.2.1/42"},
      {"only fake-range addresses", std::vector{v4("198.18.0.2"), v4("198.19.0.1")}, "rcode 2"},
      {"just outside the range on both sides", std::vector{v4("198.17.255.255"), v4("198.20.0.0")},
       "rcode 0 198.17.255.255/42 198.20.0.0/42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe(request, resolver.resolved_reply(request, q.span, c.outcome)), c.expected);
  }
}

// A flood of fresh names from one sender: past its burst it is refused at the sender's rate, and
// once the table is full, names whose answers may still be cached keep their addresses; the
// flooder's names are refused instead of taking them.
TEST(SplitDnsResolver, NewNamesAreRateLimitedPerSenderAndHeldAddressesKept) {
  SplitDnsSettings settings = sample_settings();
  settings.limits.new_name_burst = 3;
  settings.limits.new_names_per_sec = 1;
  const auto table = std::make_shared<FakeIpTable>(4, 30);
  const SplitDnsResolver resolver(sample_rules(), table, settings);
  const SocketAddress victim{IpAddress::v4(127, 0, 0, 1), 50001};
  const SocketAddress flooder{IpAddress::v4(127, 0, 0, 1), 50002};
  const auto at = [&](int secs) { return kNow + std::chrono::seconds(secs); };
  const auto ask = [&](const char* name, const SocketAddress& from, int secs) {
    return describe(resolver, query(name, kTypeA), from, at(secs));
  };
  EXPECT_EQ(ask("victim.example", victim, 0), "rcode 0 198.18.0.2/30");
  EXPECT_EQ(ask("f1.example", flooder, 0), "rcode 0 198.18.0.3/30");
  EXPECT_EQ(ask("f2.example", flooder, 0), "rcode 0 198.18.0.4/30");
  EXPECT_EQ(ask("f3.example", flooder, 0), "rcode 0 198.18.0.5/30");
  EXPECT_EQ(ask("f4.example", flooder, 0), "rcode 2") << "burst used up";
  EXPECT_EQ(ask("f1.example", flooder, 0), "rcode 0 198.18.0.3/30") << "a known name costs nothing";
  EXPECT_EQ(ask("other.example", victim, 0), "rcode 2") << "the table is full and everything is held";
  EXPECT_EQ(ask("f4.example", flooder, 1), "rcode 2") << "a token came back, but no address is free";
  EXPECT_EQ(ask("victim.example", victim, 100), "rcode 0 198.18.0.2/30");
  // From 120 s on the flooder's own names are no longer held and make room, one a second; the
  // victim was answered again at 100 s and keeps its address until 220 s.
  std::vector<std::string> flood;
  for (int i = 0; i < 10; ++i) flood.push_back(ask(("g" + std::to_string(i) + ".example").c_str(), flooder, 120 + i));
  EXPECT_EQ(flood, (std::vector<std::string>{"rcode 0 198.18.0.6/30", "rcode 0 198.18.0.7/30", "rcode 0 198.18.0.8/30",
                                             "rcode 2", "rcode 2", "rcode 2", "rcode 2", "rcode 2", "rcode 2",
                                             "rcode 2"}));
  EXPECT_EQ(table->lookup(IpAddress::v4(198, 18, 0, 2)).value_or(""), "victim.example");
  EXPECT_EQ(ask("victim.example", victim, 219), "rcode 0 198.18.0.2/30");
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
  asio::co_spawn(io, handle_query(resolver, std::move(request), kClient), [&](std::exception_ptr e, std::optional<ByteVec> r) {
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
                                 "multi.direct.test. 300 IN A 192.0.2.12", "v6only.direct.test. 300 IN AAAA 2001:db8::6",
                                 "rebind.direct.test. 300 IN A 198.18.0.2",
                                 "mixed.direct.test. 300 IN A 198.19.255.254", "mixed.direct.test. 300 IN A 192.0.2.20"});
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
      // A direct name must not be answered with an address that maps back to a tunnelled name.
      {"an answer inside the fake range only", resolver, "rebind.direct.test", "rcode 2"},
      {"fake-range answers dropped, the others kept", resolver, "mixed.direct.test", "rcode 0 192.0.2.20/30"},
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

// The host routes of real answers are in place before the reply leaves: the pinner runs on the
// blocking pool, with the addresses the reply carries (never a fake-range one), and only for
// direct names that were really resolved.
TEST(HandleQuery, RealAnswersArePinnedOnTheBlockingPoolBeforeTheReply) {
  testing::LocalUnbound unbound({"mixed.direct.test. 300 IN A 198.19.255.254", "mixed.direct.test. 300 IN A 192.0.2.20",
                                 "rebind.direct.test. 300 IN A 198.18.0.2"});
  ASSERT_TRUE(unbound.ready()) << unbound.log();
  asio::thread_pool blocking(1);
  std::thread::id pin_thread;
  std::vector<std::string> pinned;
  AnswerPinner pinner;
  pinner.blocking = blocking.get_executor();
  pinner.pin = [&](std::span<const IpAddress> addresses) {
    pin_thread = std::this_thread::get_id();
    for (const auto& a : addresses) pinned.push_back(a.to_string());
  };
  SplitDnsSettings settings;
  settings.direct_servers = {unbound.address()};
  settings.split_direct_real_dns = true;
  const SplitDnsResolver resolver(sample_rules(), std::make_shared<FakeIpTable>(), settings, pinner);

  const ByteVec request = query("mixed.direct.test", kTypeA);
  const auto reply = run_query(resolver, request);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(pinned, std::vector<std::string>{"192.0.2.20"});
  EXPECT_NE(pin_thread, std::this_thread::get_id());
  // Nothing to pin: an answer inside the fake range only, and a tunnelled name.
  ASSERT_TRUE(run_query(resolver, query("rebind.direct.test", kTypeA)).has_value());
  ASSERT_TRUE(run_query(resolver, query("www.example", kTypeA)).has_value());
  EXPECT_EQ(pinned.size(), 1u);
}

// Lookups beyond the bound get SERVFAIL at once, whether the bound is the sender's share or the
// total, while fake answers go on; a sender holding its share leaves room for the others.
TEST(HandleQuery, LookupsInFlightAreBoundedInAllAndPerSender) {
  UdpResponder mute(silent);
  SplitDnsSettings settings;
  settings.direct_servers = {mute.address()};
  settings.per_server_timeout = 500ms;
  settings.limits.max_lookups = 2;
  settings.limits.max_lookups_per_source = 1;
  const auto resolver = make_resolver(settings, 30);
  const SocketAddress a{IpAddress::v4(127, 0, 0, 1), 50001};
  const SocketAddress b{IpAddress::v4(127, 0, 0, 1), 50002};
  const SocketAddress c{IpAddress::v4(127, 0, 0, 1), 50003};

  asio::io_context io;
  std::vector<std::string> order;
  const auto ask = [&](std::string label, std::string name, const SocketAddress& from) {
    ByteVec request = query(name, kTypeA);
    asio::co_spawn(io, handle_query(resolver, request, from),
                   [&order, label, request](std::exception_ptr e, std::optional<ByteVec> reply) {
                     if (e) std::rethrow_exception(e);
                     order.push_back(label + ": " + (reply ? describe(request, *reply) : "no reply"));
                   });
  };
  ask("a slow", "a.direct.test", a);
  ask("a beyond its share", "a2.direct.test", a);
  ask("b slow", "b.direct.test", b);
  ask("c beyond the total", "c.direct.test", c);
  ask("fake", "www.example", c);
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"a beyond its share: rcode 2", "c beyond the total: rcode 2",
                                             "fake: rcode 0 198.18.0.2/30", "a slow: rcode 2", "b slow: rcode 2"}));
  EXPECT_EQ(mute.num_queries(), 2);
  // The slots came back.
  EXPECT_TRUE(resolver.begin_lookup(a));
  EXPECT_TRUE(resolver.begin_lookup(c));
  resolver.end_lookup(a);
  resolver.end_lookup(c);
}

}  // namespace
}  // namespace ivek::dns
