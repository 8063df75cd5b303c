// query_upstreams over real loopback UDP: a real unbound as the resolver, a silent server that
// never answers, and a scripted responder that sends forged, misdirected and malformed datagrams
// byte by byte before (or instead of) the real reply.
#include "ivek-dns/lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ivek-base/byte_reader.h"
#include "ivek-dns/testing/dns_message.h"
#include "ivek-dns/testing/local_unbound.h"
#include "ivek-dns/testing/udp_responder.h"
#include "ivek-dns/wire.h"

namespace ivek::dns {
namespace {

using namespace std::chrono_literals;
using testing::LocalUnbound;
using testing::UdpResponder;
using ByteVec = std::vector<std::uint8_t>;
using Result = std::expected<std::vector<IpAddress>, IoError>;
using Source = UdpResponder::Source;

Result lookup(std::vector<SocketAddress> servers, std::string name, std::uint16_t qtype,
              std::chrono::steady_clock::duration timeout = kQueryTimeout) {
  asio::io_context io;
  std::optional<Result> out;
  asio::co_spawn(io, query_upstreams(std::move(servers), std::move(name), qtype, timeout),
                 [&](std::exception_ptr e, Result r) {
                   if (e) std::rethrow_exception(e);
                   out = std::move(r);
                 });
  io.run();
  return std::move(*out);
}

std::vector<std::string> texts(const Result& r) {
  std::vector<std::string> out;
  for (const IpAddress& a : r.value()) out.push_back(a.to_string());
  return out;
}

// "ok: a, b" or "error: <message>", so one table row shows either outcome.
std::string outcome(const Result& r) {
  if (!r) return "error: " + r.error().message;
  std::string out = "ok:";
  for (const auto& t : texts(r)) out += " " + t;
  return out;
}

class LookupAgainstUnbound : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(unbound_.ready()) << "unbound did not start:\n" << unbound_.log(); }
  LocalUnbound unbound_;
};

TEST_F(LookupAgainstUnbound, AnswersAndNotFound) {
  struct Case {
    const char* name;
    std::uint16_t qtype;
    std::string expected;
  } cases[] = {
      {"a.test", kTypeA, "ok: 192.0.2.1"},
      {"A.Test.", kTypeA, "ok: 192.0.2.1"},
      {"dual.test", kTypeA, "ok: 192.0.2.2"},
      {"dual.test", kTypeAaaa, "ok: 2001:db8::2"},
      {"multi.test", kTypeA, "ok: 192.0.2.10 192.0.2.11 192.0.2.12"},
      // A reply without a record of the asked type is "not found", whatever its RCODE.
      {"v6only.test", kTypeA, "error: entity not found"},
      {"alias.test", kTypeA, "error: entity not found"},
      {"text.test", kTypeA, "error: entity not found"},
      {"missing.test", kTypeA, "error: entity not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.qtype));
    EXPECT_EQ(outcome(lookup({unbound_.address()}, c.name, c.qtype)), c.expected);
  }
  const Result missing = lookup({unbound_.address()}, "missing.test", kTypeA);
  EXPECT_EQ(missing.error().code, std::make_error_code(std::errc::no_such_file_or_directory));
}

// The one test that waits the real per-server limit: the silent first server costs 2 s, then the
// next server is asked.
TEST_F(LookupAgainstUnbound, SilentServerTimesOutAfterTwoSecondsThenNextAnswers) {
  UdpResponder silent([](auto) { return std::vector<UdpResponder::Datagram>{}; });
  const auto start = std::chrono::steady_clock::now();
  const Result r = lookup({silent.address(), unbound_.address()}, "a.test", kTypeA);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(outcome(r), "ok: 192.0.2.1");
  EXPECT_EQ(silent.num_queries(), 1);
  EXPECT_GE(elapsed, 2s);
  EXPECT_LT(elapsed, 4s);
}

TEST_F(LookupAgainstUnbound, LastServersErrorWins) {
  UdpResponder silent([](auto) { return std::vector<UdpResponder::Datagram>{}; });
  const Result timed_out = lookup({unbound_.address(), silent.address()}, "missing.test", kTypeA, 200ms);
  EXPECT_EQ(outcome(timed_out), "error: timed out");
  EXPECT_EQ(timed_out.error().code, std::make_error_code(std::errc::timed_out));
  EXPECT_EQ(outcome(lookup({silent.address(), unbound_.address()}, "missing.test", kTypeA, 200ms)),
            "error: entity not found");
  // The first answer ends the walk: the silent server behind it is never asked.
  EXPECT_EQ(outcome(lookup({unbound_.address(), silent.address()}, "a.test", kTypeA, 200ms)), "ok: 192.0.2.1");
  EXPECT_EQ(silent.num_queries(), 2);
}

TEST_F(LookupAgainstUnbound, IpV6ServerFailsAtTheSendAndTheNextIsAsked) {
  const SocketAddress v6{*parse_ip_address("::1"), unbound_.address().port};
  const Result only_v6 = lookup({v6}, "a.test", kTypeA);
  ASSERT_FALSE(only_v6.has_value());
  EXPECT_NE(only_v6.error().code, std::make_error_code(std::errc::timed_out));
  EXPECT_EQ(outcome(lookup({v6, unbound_.address()}, "a.test", kTypeA)), "ok: 192.0.2.1");
}

// Many lookups at once on a runtime with several threads; run under the tsan preset this shows
// the receive and its deadline do not race.
// Forty A records do not fit in a 512-byte datagram: unbound sets TC, and the lookup asks again
// over TCP.
TEST(Lookup, TruncatedAnswerIsAskedAgainOverTcp) {
  std::vector<std::string> zone;
  std::vector<std::string> expected;
  for (int i = 1; i <= 40; ++i) {
    zone.push_back("many.test. 300 IN A 192.0.2." + std::to_string(i));
    expected.push_back("192.0.2." + std::to_string(i));
  }
  LocalUnbound unbound(zone, true);
  ASSERT_TRUE(unbound.ready()) << "unbound did not start:\n" << unbound.log();
  const Result r = lookup({unbound.address()}, "many.test", kTypeA);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  std::vector<std::string> got = texts(r);
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
}

TEST_F(LookupAgainstUnbound, ConcurrentLookupsOnSeveralThreads) {
  UdpResponder silent([](auto) { return std::vector<UdpResponder::Datagram>{}; });
  asio::io_context io;
  std::atomic<int> answered{0};
  std::atomic<int> timed_out{0};
  constexpr int kLookups = 16;
  for (int i = 0; i < kLookups; ++i) {
    const bool to_silent = i % 2 == 1;
    std::vector<SocketAddress> servers{to_silent ? silent.address() : unbound_.address()};
    asio::co_spawn(io, query_upstreams(std::move(servers), "multi.test", kTypeA, 300ms),
                   [&](std::exception_ptr e, Result r) {
                     if (e) return;
                     if (r && r->size() == 3) ++answered;
                     if (!r && r.error().message == "timed out") ++timed_out;
                   });
  }
  std::thread other([&] { io.run(); });
  io.run();
  other.join();
  EXPECT_EQ(answered, kLookups / 2);
  EXPECT_EQ(timed_out, kLookups / 2);
}

TEST(Lookup, EmptyListAndUnencodableName) {
  const Result none = lookup({}, "a.test", kTypeA);
  EXPECT_EQ(outcome(none), "error: no upstream DNS answered");
  EXPECT_EQ(none.error().code, std::make_error_code(std::errc::no_such_file_or_directory));

  UdpResponder silent([](auto) { return std::vector<UdpResponder::Datagram>{}; });
  const Result bad = lookup({silent.address()}, std::string(64, 'a') + ".test", kTypeA);
  EXPECT_EQ(outcome(bad), "error: invalid DNS label");
  EXPECT_EQ(bad.error().code, std::make_error_code(std::errc::invalid_argument));
  EXPECT_EQ(silent.num_queries(), 0);
}

TEST(Lookup, BuiltinServerLists) {
  const auto list = [](std::optional<std::string_view> configured) {
    std::string out;
    for (const SocketAddress& s : direct_server_list(configured, builtin_public_resolvers()))
      out += s.to_string() + " ";
    return out;
  };
  EXPECT_EQ(list(std::nullopt), "9.9.9.9:53 77.88.8.8:53 8.8.8.8:53 1.1.1.1:53 ");
  EXPECT_EQ(list("192.0.2.53:53"), "192.0.2.53:53 77.88.8.8:53 8.8.8.8:53 1.1.1.1:53 ");
  EXPECT_EQ(list("8.8.8.8:53"), "8.8.8.8:53 77.88.8.8:53 1.1.1.1:53 ");
  EXPECT_EQ(list("[2001:db8::53]:5353"), "[2001:db8::53]:5353 77.88.8.8:53 8.8.8.8:53 1.1.1.1:53 ");
  // Text that is no socket address is ignored without a word.
  EXPECT_EQ(list("192.0.2.53"), "9.9.9.9:53 77.88.8.8:53 8.8.8.8:53 1.1.1.1:53 ");
  EXPECT_EQ(list("dns.example:53"), "9.9.9.9:53 77.88.8.8:53 8.8.8.8:53 1.1.1.1:53 ");
  // The same address on another port is another server.
  EXPECT_EQ(list("1.1.1.1:5353"), "1.1.1.1:5353 77.88.8.8:53 8.8.8.8:53 1.1.1.1:53 ");
  // The geo-local list has no first place of its own.
  const auto geo = [](std::optional<std::string_view> configured) {
    std::string out;
    for (const SocketAddress& s : geo_local_server_list(configured, builtin_public_resolvers()))
      out += s.to_string() + " ";
    return out;
  };
  EXPECT_EQ(geo(std::nullopt), "77.88.8.8:53 8.8.8.8:53 1.1.1.1:53 ");
  EXPECT_EQ(geo("no address"), "77.88.8.8:53 8.8.8.8:53 1.1.1.1:53 ");
  EXPECT_EQ(geo("127.0.0.1:5353"), "127.0.0.1:5353 77.88.8.8:53 8.8.8.8:53 1.1.1.1:53 ");
  EXPECT_EQ(geo("8.8.8.8:53"), "8.8.8.8:53 77.88.8.8:53 1.1.1.1:53 ");
  const std::vector<SocketAddress> fallbacks{{IpAddress::v4(127, 0, 0, 2), 53}, {IpAddress::v4(127, 0, 0, 2), 53}};
  EXPECT_EQ(server_list(std::nullopt, fallbacks).size(), 1u);
}

// --- hostile and misdirected replies -----------------------------------------------------------

// A reply to `query` (header and question copied, QR set) carrying `ancount` records from
// `answers_hex`; `id_xor` changes the ID.
ByteVec answer_to(std::span<const std::uint8_t> query, std::uint16_t ancount, std::string_view answers_hex,
                  std::uint16_t id_xor = 0, std::uint16_t flags = 0x8180) {
  ByteReader r(query);
  const std::uint16_t id = *r.u16be();
  testing::Msg m;
  m.header(static_cast<std::uint16_t>(id ^ id_xor), flags, 1, ancount);
  m.bytes.insert(m.bytes.end(), query.begin() + kHeaderLen, query.end());
  return m.raw(answers_hex).bytes;
}

const std::string kA5 = "c00c00010001000000050004c0000205";  // A 192.0.2.5

TEST(Lookup, OnlyTheQueriedServersMatchingReplyCounts) {
  using Datagrams = std::vector<UdpResponder::Datagram>;
  struct Case {
    const char* what;
    std::function<Datagrams(std::span<const std::uint8_t>)> script;
    std::string expected;
  } cases[] = {
      {"forgeries first, then the reply",
       [](auto q) {
         return Datagrams{
             {Source::kServer, answer_to(q, 1, "c00c00010001000000050004cb007101", 0x0001)},  // wrong ID
             {Source::kOtherPort, answer_to(q, 1, "c00c00010001000000050004cb007102")},
             {Source::kOtherAddress, answer_to(q, 1, "c00c00010001000000050004cb007103")},
             {Source::kServer, answer_to(q, 1, "c00c00010001000000050004cb007104", 0, 0x0100)},  // QR clear
             {Source::kServer, testing::Msg().header(0, 0x8180, 1, 1).question("other.test", 1).raw(kA5).bytes},
             {Source::kServer, ByteVec{0x00, 0x01}},  // too short to be anyone's reply
             {Source::kServer, answer_to(q, 1, kA5)},
         };
       },
       "ok: 192.0.2.5"},
      // A pointer to itself and a pointer to the end of the message are skipped, never followed.
      {"pointer loop in an owner name",
       [](auto q) {
         return Datagrams{
             {Source::kServer,
              answer_to(q, 2, std::string("c01c00050001000000050002c01c") + "c0ff00010001000000050004c0000206")}};
       },
       "ok: 192.0.2.6"},
      {"RDATA past the end",
       [](auto q) {
         return Datagrams{{Source::kServer, answer_to(q, 1, "c00c00010001000000050008c0000205")}};
       },
       "error: invalid data"},
      {"owner label 100",
       [](auto q) {
         return Datagrams{{Source::kServer, answer_to(q, 1, "64")}};
       },
       "error: invalid data"},
      {"truncated owner name",
       [](auto q) {
         return Datagrams{{Source::kServer, answer_to(q, 1, "0a6162")}};
       },
       "error: invalid data"},
      {"ANCOUNT beyond the records",
       [](auto q) {
         return Datagrams{{Source::kServer, answer_to(q, 3, kA5)}};
       },
       "error: invalid data"},
      {"NXDOMAIN",
       [](auto q) {
         return Datagrams{{Source::kServer, answer_to(q, 0, "", 0, 0x8183)}};
       },
       "error: entity not found"},
      {"only forgeries",
       [](auto q) {
         return Datagrams{{Source::kOtherPort, answer_to(q, 1, kA5)}};
       },
       "error: timed out"},
      // The part of a truncated answer is not the answer; nobody serves TCP on that port.
      {"truncated, no TCP server",
       [](auto q) {
         return Datagrams{{Source::kServer, answer_to(q, 1, kA5, 0, 0x8380)}};
       },
       "error: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UdpResponder responder(c.script);
    EXPECT_EQ(outcome(lookup({responder.address()}, "relay.test", kTypeA, 300ms)), c.expected);
  }
}

}  // namespace
}  // namespace ivek::dns
