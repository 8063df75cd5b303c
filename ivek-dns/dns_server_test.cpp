// The serving drivers over real loopback sockets: TCP framing and read limits, one query per
// connection, a UDP loop that keeps answering while a lookup waits on a silent server, and bursts
// from many senders answered a batch at a time.
#include "ivek-dns/dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "ivek-base/sanitizer_build.h"
#include "ivek-dns/testing/dns_message.h"
#include "ivek-dns/testing/udp_responder.h"
#include "ivek-platform/listener.h"

namespace ivek::dns {
namespace {

using namespace std::chrono_literals;
using testing::Msg;
using testing::UdpResponder;
using ByteVec = std::vector<std::uint8_t>;

std::shared_ptr<const RuleSet> direct_suffix_rules() {
  RoutingConfig routing;
  routing.default_action = {"proxy", "edge"};
  RuleConfig direct;
  direct.match_domain_suffix = {"direct.test"};
  direct.action = {"direct", std::nullopt};
  routing.rules = {direct};
  const std::vector<std::string> upstreams{"edge"};
  return std::make_shared<const RuleSet>(RuleSet::compile(routing, upstreams, "edge").value());
}

// A resolver served on 127.0.0.1 with a free port, on two runtime threads; direct names go to a
// server that never answers.
class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    SplitDnsSettings settings;
    settings.direct_servers = {mute_.address()};
    settings.per_server_timeout = 2s;
    auto resolver = std::make_shared<const SplitDnsResolver>(direct_suffix_rules(), fake_ips_, std::move(settings));
    // The system picks a free UDP port; its TCP twin can be taken at that moment (by a connection
    // of a test running beside this one), so another port is tried then.
    std::optional<DnsListeners> listeners;
    for (int attempt = 0; attempt < 20 && !listeners; ++attempt) {
      auto bound = bind_dns_listeners(io_.get_executor(), {IpAddress::v4(127, 0, 0, 1), 0});
      ASSERT_TRUE(bound.has_value()) << bound.error().message();
      if (bound->tcp) listeners = std::move(*bound);
    }
    ASSERT_TRUE(listeners.has_value()) << "no loopback port was free for both UDP and TCP";
    port_ = listeners->local.port;
    ASSERT_NE(port_, 0);
    // Linux reports a reply's port unreachable only to connected UDP sockets; with IP_RECVERR the
    // next receive fails with it, as every receive on Windows would without SIO_UDP_CONNRESET off.
    const int on = 1;
    ASSERT_EQ(::setsockopt(listeners->udp.native_handle(), IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
    start_dns_serving(std::move(resolver), std::move(*listeners), read_timeout_);
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();  // not started when the set-up failed
    }
  }

  sockaddr_in server() const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  // A TCP connection to the resolver that has sent `bytes`; -1 when it could not connect.
  int tcp_send(const ByteVec& bytes) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = server();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return fd;
  }

  // Everything the resolver sends until it closes the connection (or 3 s pass, which fails).
  static ByteVec read_to_close(int fd) {
    ByteVec out;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 3000) != 1) {
        ADD_FAILURE() << "connection still open after 3 s";
        break;
      }
      std::uint8_t buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
  }

  // A UDP socket that sends `query` to the resolver; the caller closes it.
  int udp_send(const ByteVec& query) const {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = server();
    ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    return fd;
  }

  // The reply to `query` on `fd`, asked up to five times as a stub resolver would (a datagram may
  // be lost); empty when none came.
  ByteVec udp_ask(int fd, const ByteVec& query) const {
    const sockaddr_in a = server();
    for (int attempt = 0; attempt < 5; ++attempt) {
      ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) != 1) continue;
      std::uint8_t buf[1500];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 12 && buf[0] == query[0] && buf[1] == query[1]) return ByteVec(buf, buf + n);
    }
    return {};
  }

  // Short, so the tests of the read limit are quick; fixtures that hold idle connections raise it.
  std::chrono::milliseconds read_timeout_ = 300ms;
  const std::shared_ptr<FakeIpTable> fake_ips_ = std::make_shared<FakeIpTable>();
  UdpResponder mute_{[](std::span<const std::uint8_t>) { return std::vector<UdpResponder::Datagram>{}; }};
  asio::io_context io_;
  std::thread threads_[2];
  std::uint16_t port_ = 0;
};

ByteVec framed(const ByteVec& message, std::size_t declared_len) {
  ByteVec out{static_cast<std::uint8_t>(declared_len >> 8), static_cast<std::uint8_t>(declared_len)};
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

ByteVec a_query(std::string_view name, std::uint16_t id = 0x4242) {
  return Msg().header(id, kFlagRd, 1, 0).question(name, kTypeA).bytes;
}

TEST_F(Served, TcpFraming) {
  const ByteVec q = a_query("www.example");
  ByteVec two_queries = framed(q, q.size());
  const ByteVec second = framed(a_query("other.example"), q.size() + 2);
  two_queries.insert(two_queries.end(), second.begin(), second.end());
  ByteVec oversized = framed(ByteVec(8193, 0), 8193);

  struct Case {
    const char* what;
    ByteVec sent;
    bool answered;
  } cases[] = {
      {"one query", framed(q, q.size()), true},
      {"a second query on the same connection is not read", two_queries, true},
      {"length 0", framed({}, 0), false},
      {"length 8193", oversized, false},
      {"length 8192 but the bytes never come (read limit)", framed(q, 8192), false},
      {"half a length prefix, then silence", {0}, false},
      {"a question that does not parse", framed(Msg().header(1, 0, 1, 0).raw("c00c").bytes, 14), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = tcp_send(c.sent);
    ASSERT_GE(fd, 0);
    const ByteVec got = read_to_close(fd);
    if (!c.answered) {
      EXPECT_TRUE(got.empty()) << got.size() << " bytes";
      continue;
    }
    ASSERT_GE(got.size(), 2u);
    ASSERT_EQ(std::size_t{got[0]} << 8 | got[1], got.size() - 2) << "exactly one framed reply";
    const ByteVec reply(got.begin() + 2, got.end());
    const auto answers = parse_answers(reply, kTypeA);
    ASSERT_TRUE(answers.has_value());
    ASSERT_EQ(answers->size(), 1u);
    EXPECT_EQ((*answers)[0].to_string(), "198.18.0.2");
  }
}

TEST_F(Served, UdpAnswersFakeNamesWhileALookupWaits) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = server();
  const auto send = [&](const ByteVec& m) {
    ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  };
  send(a_query("slow.direct.test", 1));
  send(Msg().raw("0001").bytes);  // no reply, and the loop goes on
  send(a_query("fast.example", 2));
  std::uint8_t buf[1500];
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1500), 1) << "no answer while the lookup waits on its silent server";
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 12);
  EXPECT_EQ(buf[1], 2) << "the fake answer comes first";
  const auto answers = parse_answers(Bytes(buf, static_cast<std::size_t>(n)), kTypeA);
  ASSERT_TRUE(answers.has_value());
  ASSERT_EQ(answers->size(), 1u);
  EXPECT_EQ((*answers)[0].to_string(), "198.18.0.2");
  ::close(fd);
}

// A burst from several senders at once, larger than one receive batch: every sender gets exactly
// the replies to its own queries, and a name has one fake address whoever asks.
TEST_F(Served, UdpBurstFromManySendersAnswersEachSender) {
  constexpr int kNumSenders = 4;
  constexpr int kPerSender = 32;  // 128 queries: two batches, and within the receive buffer
  enum class Kind { kA, kAaaa, kNoReply };
  const auto kind_of = [](int i) { return i % 8 == 7 ? Kind::kNoReply : i % 8 == 6 ? Kind::kAaaa : Kind::kA; };
  const auto name_of = [](int i) { return "n" + std::to_string(i) + ".example"; };

  int fds[kNumSenders];
  const sockaddr_in a = server();
  for (int& fd : fds) fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (int i = 0; i < kPerSender; ++i) {
    for (int k = 0; k < kNumSenders; ++k) {
      const auto id = static_cast<std::uint16_t>(k << 8 | i);
      const ByteVec q = kind_of(i) == Kind::kNoReply ? Msg().raw("0001").bytes
                        : kind_of(i) == Kind::kAaaa
                            ? Msg().header(id, kFlagRd, 1, 0).question(name_of(i), kTypeAaaa).bytes
                            : a_query(name_of(i), id);
      ::sendto(fds[k], q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
  }

  int num_expected = 0;
  for (int i = 0; i < kPerSender; ++i) num_expected += kind_of(i) != Kind::kNoReply;
  std::map<std::string, std::string> address_of;  // name -> fake address, across senders
  for (int k = 0; k < kNumSenders; ++k) {
    SCOPED_TRACE("sender " + std::to_string(k));
    std::set<int> seen;
    while (static_cast<int>(seen.size()) < num_expected) {
      pollfd p{fds[k], POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 3000), 1) << seen.size() << " of " << num_expected << " replies";
      std::uint8_t buf[1500];
      const ssize_t n = ::recv(fds[k], buf, sizeof buf, 0);
      ASSERT_GT(n, 12);
      const Bytes reply(buf, static_cast<std::size_t>(n));
      ASSERT_EQ(buf[0], k) << "a reply to another sender's query";
      const int i = buf[1];
      ASSERT_TRUE(seen.insert(i).second) << "query " << i << " answered twice";
      ASSERT_NE(kind_of(i), Kind::kNoReply);
      const auto question = parse_question(reply);
      ASSERT_TRUE(question.has_value());
      EXPECT_EQ(question->name.view(), name_of(i));
      const auto answers = parse_answers(reply, kind_of(i) == Kind::kA ? kTypeA : kTypeAaaa);
      ASSERT_TRUE(answers.has_value());
      if (kind_of(i) == Kind::kAaaa) {
        EXPECT_TRUE(answers->empty());
        continue;
      }
      ASSERT_EQ(answers->size(), 1u);
      const auto [it, first] = address_of.emplace(name_of(i), (*answers)[0].to_string());
      EXPECT_EQ(it->second, (*answers)[0].to_string()) << name_of(i) << " has two fake addresses";
    }
    std::uint8_t extra[1500];
    EXPECT_LT(::recv(fds[k], extra, sizeof extra, MSG_DONTWAIT), 0) << "a reply nobody asked for";
    ::close(fds[k]);
  }
  std::set<std::string> distinct;
  for (const auto& [name, address] : address_of) distinct.insert(address);
  EXPECT_EQ(distinct.size(), address_of.size()) << "two names share a fake address";
}

// A client that closes its port before the reply comes makes that reply bounce (ICMP port
// unreachable); the next receive reports it. That is the one datagram's failure: the loop must
// neither stop nor pause, or a process doing this often would keep DNS down for everyone.
TEST_F(Served, UdpRepliesToClosedPortsDoNotStopTheLoop) {
  ::testing::internal::CaptureStderr();
  // Direct names: their SERVFAIL goes out when the silent server's 2 s are over, long after the
  // senders closed, while the loop sits idle; each reply bounces.
  for (int i = 0; i < 3; ++i) ::close(udp_send(a_query("gone" + std::to_string(i) + ".direct.test")));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const auto until = std::chrono::steady_clock::now() + 3s;
  for (std::uint16_t id = 1; std::chrono::steady_clock::now() < until; ++id) {
    const ByteVec reply = udp_ask(fd, a_query("here.example", id));
    ASSERT_FALSE(reply.empty()) << "no answer after replies to closed ports";
    EXPECT_EQ(parse_answers(reply, kTypeA).value().size(), 1u);
    std::this_thread::sleep_for(50ms);
  }
  ::close(fd);
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(diagnostics.find("UDP serve error"), std::string::npos) << diagnostics;
}

// One local socket asking for fresh names as fast as it can: past its burst it gets SERVFAIL, a
// name answered before keeps its address, and another sender still gets new names.
TEST_F(Served, FloodOfFreshNamesFromOneSocketLeavesOthersAlone) {
  const int victim = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const ByteVec first = udp_ask(victim, a_query("victim.example", 1));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(parse_answers(first, kTypeA).value().at(0).to_string(), "198.18.0.2");

  constexpr int kNumNames = 2000;
  constexpr int kPerRound = 100;  // queries sent before their replies are read, within the buffers
  const int flooder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = server();
  const auto started = std::chrono::steady_clock::now();
  int num_answered = 0;
  int num_servfail = 0;
  for (int round = 0; round < kNumNames / kPerRound; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      const ByteVec q = a_query("flood" + std::to_string(round * kPerRound + i) + ".example");
      ::sendto(flooder, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    for (int i = 0; i < kPerRound; ++i) {
      pollfd p{flooder, POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1) break;
      std::uint8_t buf[1500];
      const ssize_t n = ::recv(flooder, buf, sizeof buf, 0);
      if (n < 12) continue;
      if ((buf[3] & kRcodeMask) == kRcodeServFail) {
        ++num_servfail;
      } else if (!parse_answers(Bytes(buf, static_cast<std::size_t>(n)), kTypeA).value().empty()) {
        ++num_answered;
      }
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_LE(num_answered, static_cast<double>(kNewNameBurst) + kNewNamesPerSec * (secs + 1));
  EXPECT_GT(num_servfail, 0);

  EXPECT_EQ(fake_ips_->lookup(IpAddress::v4(198, 18, 0, 2)).value_or(""), "victim.example");
  const ByteVec again = udp_ask(victim, a_query("victim.example", 2));
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(parse_answers(again, kTypeA).value().at(0).to_string(), "198.18.0.2");
  const ByteVec fresh = udp_ask(victim, a_query("fresh.example", 3));
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(fresh[3] & kRcodeMask, kRcodeNoError);
  EXPECT_EQ(parse_answers(fresh, kTypeA).value().size(), 1u);
  ::close(flooder);
  ::close(victim);
}

// Accepting fails while the process has no descriptor left; once some are free again, TCP
// queries are answered again (the accept loop waits the shortage out instead of ending).
TEST_F(Served, TcpServingOutlivesADescriptorShortage) {
#if defined(IVEK_ASAN_BUILD)
  // The undefined-behaviour checks that come with this build probe memory through a pipe; with no
  // descriptor left they take ordinary objects for corrupt ones and stop the program.
  GTEST_SKIP() << "needs a build without the sanitizers' descriptor-hungry checks";
#endif
  const ByteVec q = framed(a_query("www.example"), a_query("www.example").size());
  // The client's socket exists before the shortage; connecting and sending need no descriptor.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  const sockaddr_in a = server();
  const bool connected = ::connect(client, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  if (connected) (void)::send(client, q.data(), q.size(), MSG_NOSIGNAL);
  // The resolver cannot accept now: the query stays unanswered.
  pollfd p{client, POLLIN, 0};
  const int early = connected ? ::poll(&p, 1, 500) : -1;
  for (const int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(connected);
  EXPECT_EQ(early, 0) << "answered (or closed) while no descriptor was free";

  const ByteVec got = read_to_close(client);
  ASSERT_GE(got.size(), 2u) << "no answer once descriptors were free again";
  const auto answers = parse_answers(ByteVec(got.begin() + 2, got.end()), kTypeA);
  ASSERT_TRUE(answers.has_value());
  EXPECT_EQ(answers->size(), 1u);
  // And a connection made afterwards too.
  EXPECT_GE(read_to_close(tcp_send(q)).size(), 2u);
}

// Idle connections wait long here, so the ones held open stay open throughout.
class ServedWithPatientReads : public Served {
 protected:
  ServedWithPatientReads() { read_timeout_ = 10s; }
};

// Beyond kMaxTcpConnections a connection is closed as soon as it is accepted, so idle clients
// cannot take every descriptor; once one of them goes, queries are answered again.
TEST_F(ServedWithPatientReads, TcpConnectionsBeyondTheCapAreClosed) {
  std::vector<int> idle;
  for (std::size_t i = 0; i < kMaxTcpConnections; ++i) {
    idle.push_back(tcp_send({}));
    ASSERT_GE(idle.back(), 0);
  }
  const ByteVec q = a_query("www.example");
  // Accepted after the idle ones (the backlog is first in, first out), so beyond the cap.
  EXPECT_TRUE(read_to_close(tcp_send(framed(q, q.size()))).empty());
  ::close(idle.back());
  idle.pop_back();
  ByteVec got;
  for (int attempt = 0; attempt < 30 && got.empty(); ++attempt) {
    got = read_to_close(tcp_send(framed(q, q.size())));
    if (got.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(got.size(), 2u) << "no answer after an idle connection went away";
  for (const int fd : idle) ::close(fd);
}

TEST(BindDnsListeners, TcpPortTakenLeavesUdpOnly) {
  asio::io_context io;
  // A TCP port held here whose UDP twin is free (another test may hold the twin of the first one).
  std::optional<asio::ip::tcp::acceptor> taken;
  std::uint16_t port = 0;
  std::expected<DnsListeners, std::error_code> listeners = std::unexpected(std::error_code{});
  for (int attempt = 0; attempt < 20 && !listeners; ++attempt) {
    taken.emplace(io);
    ASSERT_FALSE(listen_tcp(*taken, {asio::ip::make_address("127.0.0.1"), 0}));
    port = taken->local_endpoint().port();
    listeners = bind_dns_listeners(io.get_executor(), {IpAddress::v4(127, 0, 0, 1), port});
  }
  ASSERT_TRUE(listeners.has_value()) << listeners.error().message();
  EXPECT_FALSE(listeners->tcp.has_value());
  EXPECT_EQ(listeners->tcp_error, std::error_code(asio::error::address_in_use));
  EXPECT_EQ(listeners->local.port, port);
  // And a UDP port in use is the error itself.
  const auto again = bind_dns_listeners(io.get_executor(), listeners->local);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), std::error_code(asio::error::address_in_use));
}

}  // namespace
}  // namespace ivek::dns
