// The cloak connection and its multiplexer over real loopback TCP, on a two-thread runtime:
//   - a client (connect_cloak, Dispatcher in the client role, Caps exchange) against the server
//     side of this library (CloakServerConnection) whose streams echo, push or end as the port of
//     their Open frame says: authentication and its failures, Caps and heartbeats, concurrent
//     streams with checked data, a large transfer both ways at once, the in-flight limits with a
//     slow reader, the stream limits, half-close, reset on drop, a peer that dies, refused sends,
//     and no leak after many streams;
//   - a scripted peer that writes raw cloak records after authenticating, for what a well-behaved
//     server never sends: flags 0x05, unknown ids, peer-opened streams, broken framing; and that
//     reads raw records, for keepalives.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <ctime>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "ivek-base/hex.h"
#include "ivek-base/sanitizer_build.h"
#include "ivek-cloak/cloak_mux.h"
#include "ivek-cloak/cloak_server.h"
#include "ivek-cloak/io/io_deadline.h"
#include "ivek-cloak/io/wakeup.h"
#include "ivek-cloak/testing/io_threads.h"
#include "ivek-cloak/testing/test_pki.h"
#include "ivek-cloak/vlxp.h"
#include "ivek-cloak/vlxp_wire.h"
#include "ivek-crypto/hash.h"

namespace ivek {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using ByteVec = std::vector<std::uint8_t>;
using Kind = StreamMessage::Kind;

const std::int64_t kNow = static_cast<std::int64_t>(std::time(nullptr));

// Sanitizer builds run the bulk transfers at an eighth of their size, and a quarter of the stream
// churn, to stay quick.
#if defined(IVEK_ASAN_BUILD) || defined(IVEK_TSAN_BUILD)
constexpr std::size_t kBulkScale = 8;
#else
constexpr std::size_t kBulkScale = 1;
#endif
const Uuid kUser = *parse_uuid("6f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
const Uuid kStranger = *parse_uuid("00112233445566778899aabbccddeeff");

// Ports of the Open frame that pick the server's behaviour for a stream.
constexpr std::uint16_t kEchoPort = 7;
constexpr std::uint16_t kPushPort = 19;     // sends 1 MiB of pattern(stream id) in 32 KiB pieces, then ends
constexpr std::uint16_t kBigPushPort = 20;  // the same with 4 MiB
constexpr std::uint16_t kQuotePort = 17;    // sends "quote", ends, then records what it receives and how it ends
constexpr std::uint16_t kDropPort = 13;     // drops the stream at once
constexpr std::uint16_t kHoldPort = 9;      // never ends its side; records how the client's side ended
constexpr std::uint16_t kLatePort = 21;     // reads nothing until resume_late(), then records "<len> <sha256>"
                                            // of what it takes until the client's end
constexpr std::size_t kPushLen = 1024 * 1024;
constexpr std::size_t kBigPushLen = 4 * 1024 * 1024;
// 32 pieces per MiB: a stream's in-flight limit is reached before its 64-message queue fills.
constexpr std::size_t kPushPiece = 32768;

// Waits for `done`, up to 10 s; for events on other threads, not for time-dependent logic.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// Runs `f` on the runtime (objects such as an acceptor are not thread-safe) and waits for it.
void run_on(const asio::any_io_executor& ex, std::function<void()> f) {
  std::promise<void> done;
  asio::post(ex, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

// Deterministic bytes of stream `seed`: byte i is byte i % 8 of a mix of (seed, i / 8).
std::uint64_t pattern_word(std::uint32_t seed, std::size_t word) {
  std::uint64_t x = word * 0x9e3779b97f4a7c15ull + seed * 0xbf58476d1ce4e5b9ull + 1;
  x ^= x >> 31;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 29);
}

ByteVec pattern_bytes(std::uint32_t seed, std::size_t from, std::size_t len) {
  ByteVec out(len);
  std::uint64_t word = pattern_word(seed, from / 8);
  for (std::size_t i = 0; i < len; ++i) {
    const std::size_t at = from + i;
    if (at % 8 == 0) word = pattern_word(seed, at / 8);
    out[i] = static_cast<std::uint8_t>(word >> (8 * (at % 8)));
  }
  return out;
}

std::string digest(TranscriptHash& h) { return to_hex(h.current().span()); }

// Counts the tasks of an object that its destructor must outlive.
class TaskCount {
 public:
  class Guard {
   public:
    explicit Guard(std::atomic<int>& n) : n_(&n) { ++*n_; }
    Guard(Guard&& other) noexcept : n_(std::exchange(other.n_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (n_) --*n_;
    }

   private:
    std::atomic<int>* n_;
  };
  Guard enter() { return Guard(n_); }
  void wait_idle() { EXPECT_TRUE(eventually([&] { return n_.load() == 0; })) << n_.load() << " tasks left"; }

 private:
  std::atomic<int> n_{0};
};

using testing::IoThreads;

const testing::TestCertificate& server_cert() {
  static const testing::TestCertificate cert = testing::make_self_signed_leaf({.dns_name = "cdn.example"}, kNow);
  return cert;
}

SocketAddress address_of(const tcp::acceptor& acceptor) {
  return {IpAddress::v4(127, 0, 0, 1), acceptor.local_endpoint().port()};
}

std::vector<std::uint8_t> open_frame(std::uint16_t port, ByteVec initial = {}) {
  OpenRequest r{OpenRequest::Command::Connect, {TargetAddress::Ipv4{{127, 0, 0, 1}}}, port, 0, std::move(initial)};
  return *encode_open(r);
}

// ---- the server side: CloakServerConnection with test behaviours per stream ------------------

class TestServer {
 public:
  TestServer(asio::io_context& io, bool reality)
      : settings{.auth = {.handshake = {.certificate_chain = {server_cert().der},
                                        .signing_key = *ServerSigningKey::load(server_cert().key_bytes())},
                          .allowed_users = {*parse_uuid("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), kUser}}},
        acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (reality) settings.auth.handshake.reality_private_key = reality_key.private_key;
    asio::co_spawn(io, accept_loop(tasks_.enter()), asio::detached);
  }
  ~TestServer() {
    close_all();
    tasks_.wait_idle();
  }

  SocketAddress address() const { return address_of(acceptor_); }

  // Ends every connection (as a dying server would) and stops listening.
  void close_all() {
    std::vector<Dispatcher> all;
    {
      const std::lock_guard lock(mutex_);
      all.swap(dispatchers_);
    }
    for (auto& d : all) d.close();
    late_.notify();
    run_on(acceptor_.get_executor(), [this] {
      std::error_code ignored;
      acceptor_.close(ignored);
    });
  }
  std::vector<std::string> errors() {
    const std::lock_guard lock(mutex_);
    return errors_;
  }
  std::optional<Dispatcher> connection(std::size_t i) {
    const std::lock_guard lock(mutex_);
    if (i >= dispatchers_.size()) return std::nullopt;
    return dispatchers_[i];
  }
  std::string quote_port_received() {
    const std::lock_guard lock(mutex_);
    return quote_received_;
  }
  std::string hold_port_endings() {
    const std::lock_guard lock(mutex_);
    return hold_endings_;
  }
  // Lets the (one) stream of kLatePort start reading.
  void resume_late() { late_.notify(); }
  std::string late_port_received() {
    const std::lock_guard lock(mutex_);
    return late_received_;
  }

  X25519KeyPair reality_key = x25519_generate();
  CloakServerSettings settings;

 private:
  asio::awaitable<void> accept_loop(TaskCount::Guard) {
    for (;;) {
      std::error_code ec;
      tcp::socket s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), serve(tasks_.enter(), std::move(s)), asio::detached);
    }
  }

  asio::awaitable<void> serve(TaskCount::Guard, tcp::socket socket) {
    auto conn = co_await CloakServerConnection::accept(std::move(socket), settings);
    if (!conn) {
      const std::lock_guard lock(mutex_);
      errors_.push_back(conn.error().to_string());
      co_return;
    }
    {
      const std::lock_guard lock(mutex_);
      dispatchers_.push_back(conn->dispatcher());
    }
    while (auto stream = co_await conn->accept_stream()) {
      asio::co_spawn(co_await asio::this_coro::executor, handle(tasks_.enter(), std::move(*stream)), asio::detached);
    }
  }

  asio::awaitable<void> handle(TaskCount::Guard, ServerStream s) {
    switch (s.request.port) {
      case kEchoPort:
        if (!s.request.initial_data.empty() && !co_await s.stream.send(s.request.initial_data)) co_return;
        while (auto m = co_await s.stream.receive()) {
          if (m->kind == Kind::kData && !co_await s.stream.send(m->data)) co_return;
          if (m->kind == Kind::kEnd) (void)co_await s.stream.shutdown();
          if (m->kind == Kind::kReset) co_return;
        }
        co_return;
      case kPushPort:
      case kBigPushPort:
        for (std::size_t at = 0; at < (s.request.port == kPushPort ? kPushLen : kBigPushLen); at += kPushPiece) {
          if (!co_await s.stream.send(pattern_bytes(s.stream.id(), at, kPushPiece))) co_return;
        }
        (void)co_await s.stream.shutdown();
        while (co_await s.stream.receive()) {
        }
        co_return;
      case kQuotePort:
        (void)co_await s.stream.send(as_bytes("quote"));
        (void)co_await s.stream.shutdown();
        while (auto m = co_await s.stream.receive()) {
          const std::lock_guard lock(mutex_);
          if (m->kind == Kind::kData) quote_received_.append(m->data.begin(), m->data.end());
          if (m->kind == Kind::kEnd) quote_received_ += "<end>";
          if (m->kind == Kind::kReset) quote_received_ += "<reset>";
        }
        co_return;
      case kLatePort: {
        co_await late_.wait();
        TranscriptHash h(HashKind::kSha256);
        std::size_t len = 0;
        while (auto m = co_await s.stream.receive()) {
          if (m->kind != Kind::kData) break;
          h.update(m->data);
          len += m->data.size();
        }
        const std::lock_guard lock(mutex_);
        late_received_ = std::to_string(len) + " " + digest(h);
        co_return;
      }
      case kHoldPort:
        while (auto m = co_await s.stream.receive()) {
          if (m->kind == Kind::kData) continue;
          const std::lock_guard lock(mutex_);
          hold_endings_ += m->kind == Kind::kEnd ? "<end>" : "<reset>";
        }
        co_return;
      default:  // kDropPort and anything else: dropped, which resets it
        co_return;
    }
  }

  tcp::acceptor acceptor_;
  TaskCount tasks_;
  std::mutex mutex_;
  std::vector<std::string> errors_;
  std::vector<Dispatcher> dispatchers_;
  std::string quote_received_;
  std::string hold_endings_;
  Wakeup late_{acceptor_.get_executor()};
  std::string late_received_;
};

HandshakeParams reality_params(const TestServer& server) {
  HandshakeParams p;
  p.server_name = "www.masquerade.example";
  p.reality_key = server.reality_key.public_key;
  return p;
}

// connect_cloak, a client dispatcher, and the Caps exchange.
asio::awaitable<std::expected<Dispatcher, std::string>> connect_client(SocketAddress server, HandshakeParams params,
                                                                      Uuid user, MuxSettings mux = {}) {
  auto conn = co_await connect_cloak(server, std::move(params), user, std::chrono::steady_clock::now() + 5s);
  if (!conn) co_return std::unexpected(conn.error().to_string());
  Dispatcher d = Dispatcher::create(std::move(conn->stream), mux);
  auto first = co_await d.receive_control();
  auto caps = exchange_caps(first ? std::optional<Bytes>(*first) : std::nullopt);
  if (!caps) co_return std::unexpected(caps.error().message);
  if (!co_await d.send_control(caps->reply)) co_return std::unexpected(std::string("Caps reply not sent"));
  if (caps->negotiated.flags & vlxp::kCapsFlagFlowControl) d.enable_stream_windows();
  co_return d;
}

// Everything a stream delivers until its end: the data's digest and how it ended.
struct Drained {
  std::string sha;
  std::size_t len = 0;
  std::string ending;  // "end", "reset", "none"
};

asio::awaitable<Drained> drain(MuxStream& s) {
  TranscriptHash h(HashKind::kSha256);
  Drained out;
  for (;;) {
    auto m = co_await s.receive();
    if (!m) {
      out.ending = "none";
      break;
    }
    if (m->kind == Kind::kData) {
      h.update(m->data);
      out.len += m->data.size();
      continue;
    }
    out.ending = m->kind == Kind::kEnd ? "end" : "reset";
    break;
  }
  out.sha = digest(h);
  co_return out;
}

// Sends `len` pattern bytes in `chunk` pieces and ends, while reading the echo; both digests.
asio::awaitable<std::pair<std::string, Drained>> echo_roundtrip(MuxStream& s, std::uint32_t seed, std::size_t len,
                                                                std::size_t chunk) {
  using namespace asio::experimental::awaitable_operators;
  auto send_all = [&]() -> asio::awaitable<std::string> {
    TranscriptHash h(HashKind::kSha256);
    for (std::size_t at = 0; at < len; at += chunk) {
      const ByteVec piece = pattern_bytes(seed, at, std::min(chunk, len - at));
      h.update(piece);
      if (!co_await s.send(piece)) co_return "send failed";
    }
    if (!co_await s.shutdown()) co_return "shutdown failed";
    co_return digest(h);
  };
  auto [sent, got] = co_await (send_all() && drain(s));
  co_return std::pair{sent, got};
}

std::string push_digest(std::uint32_t id, std::size_t len) {
  TranscriptHash h(HashKind::kSha256);
  h.update(pattern_bytes(id, 0, len));
  return digest(h);
}

// What a push port's stream delivers: all `len` bytes, in order, then its end.
void expect_whole_push(const Drained& r, std::uint32_t id, std::size_t len) {
  EXPECT_EQ(r.len, len);
  EXPECT_EQ(r.ending, "end");
  EXPECT_EQ(r.sha, push_digest(id, len));
}

class CloakMux : public ::testing::Test {
 protected:
  IoThreads rt;
  TestServer server{rt.io(), true};

  Dispatcher connect(MuxSettings mux = {}) {
    auto d = rt.run(connect_client(server.address(), reality_params(server), kUser, mux));
    EXPECT_TRUE(d.has_value()) << d.error();
    return std::move(*d);
  }
  MuxStream open(Dispatcher& d, std::uint16_t port, ByteVec initial = {}) {
    auto s = rt.run(d.open_stream(open_frame(port, std::move(initial))));
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return std::move(*s);
  }
};

// ---- authentication -------------------------------------------------------------------------

TEST(CloakAuth, SuccessAndEachFailureOnBothSides) {
  struct Case {
    const char* what;
    bool reality;
    std::function<void(HandshakeParams&, TestServer&)> adjust_client;
    std::function<void(TestServer&)> adjust_server;
    Uuid user;
    const char* client_error;  // prefix; nullptr: the connection works
    const char* server_error;  // prefix; nullptr: accepted
  };
  const Case cases[] = {
      {"reality", true, nullptr, nullptr, kUser, nullptr, nullptr},
      {"standard with the pinned certificate", false,
       [](HandshakeParams& p, TestServer&) {
         p.certificate_verifier = CertificateVerifier::create({CertificateTrust::kPinned, server_cert().der});
       },
       nullptr, kUser, nullptr, nullptr},
      // The client hears nothing back: the server closes without a word.
      {"unknown user", true, nullptr, nullptr, kStranger, "connection closed before CAPS", "Quellan auth: UnknownUuid"},
      {"clock outside the skew", true, nullptr,
       [](TestServer& s) { s.settings.auth.unix_now = [] { return kNow + 1000; }; }, kUser,
       "connection closed before CAPS", "Quellan auth: TimestampOutOfWindow { record_ts: "},
      {"wrong REALITY key", true, [](HandshakeParams& p, TestServer&) { p.reality_key = x25519_generate().public_key; },
       nullptr, kUser, "TLS: REALITY signal HMAC verification failed", "Quellan auth: EmptyRecord"},
      {"wrong pinned certificate", false,
       [](HandshakeParams& p, TestServer&) {
         static const auto other = testing::make_self_signed_leaf({.dns_name = "cdn.example"}, kNow);
         p.certificate_verifier = CertificateVerifier::create({CertificateTrust::kPinned, other.der});
       },
       nullptr, kUser, "TLS: certificate verification failed: ", "TLS: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IoThreads rt;
    TestServer server(rt.io(), c.reality);
    HandshakeParams params;
    params.server_name = "cdn.example";
    if (c.reality) params = reality_params(server);
    if (c.adjust_client) c.adjust_client(params, server);
    if (c.adjust_server) c.adjust_server(server);
    auto d = rt.run(connect_client(server.address(), params, c.user));
    if (c.client_error == nullptr) {
      ASSERT_TRUE(d.has_value()) << d.error();
      EXPECT_TRUE(d->is_alive());
      EXPECT_TRUE(server.errors().empty());
      continue;
    }
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(d.error().starts_with(c.client_error)) << d.error();
    ASSERT_TRUE(eventually([&] { return !server.errors().empty(); }));
    EXPECT_TRUE(server.errors()[0].starts_with(c.server_error)) << server.errors()[0];
  }
}

// ---- control channel ------------------------------------------------------------------------

TEST_F(CloakMux, CapsFirstThenHeartbeatsAreAnswered) {
  Dispatcher d = connect();  // connect() already checked the server's Caps
  for (std::uint32_t token : {1u, 0xdeadbeefu}) {
    const ControlFrame ping{heartbeat_ping(token)};
    ASSERT_TRUE(rt.run(d.send_control(*encode_control(ping))).has_value());
    auto reply = rt.run(d.receive_control());
    ASSERT_TRUE(reply.has_value());
    auto frame = decode_control(*reply);
    ASSERT_TRUE(frame.has_value());
    const auto* pong = std::get_if<ControlFrame::HeartbeatPong>(&frame->value);
    ASSERT_NE(pong, nullptr) << debug_string(*frame);
    EXPECT_EQ(pong->token, std::get<ControlFrame::HeartbeatPing>(ping.value).token);
  }
}

// ---- data -----------------------------------------------------------------------------------

TEST_F(CloakMux, SixtyFourConcurrentStreamsEachCheckedBySha256) {
  Dispatcher d = connect();
  auto all = [&]() -> asio::awaitable<int> {
    std::vector<std::pair<std::string, Drained>> results(64);
    std::atomic<int> pending{64};
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer done(ex, std::chrono::steady_clock::time_point::max());
    std::mutex m;
    for (std::uint32_t i = 0; i < 64; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            auto s = co_await d.open_stream(open_frame(kEchoPort));
            std::pair<std::string, Drained> r{"open failed", {}};
            if (s) r = co_await echo_roundtrip(*s, i, (200 * 1024 + i * 1000) / kBulkScale, 8192);
            {
              const std::lock_guard lock(m);
              results[i] = std::move(r);
            }
            if (--pending == 0) asio::post(ex, [&] { done.cancel(); });
          },
          asio::detached);
    }
    std::error_code ignored;
    co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    int good = 0;
    for (std::uint32_t i = 0; i < 64; ++i) {
      const auto& [sent, got] = results[i];
      EXPECT_EQ(got.ending, "end") << i;
      EXPECT_EQ(got.len, (200 * 1024 + i * 1000) / kBulkScale) << i;
      if (sent == got.sha) ++good;
    }
    co_return good;
  };
  EXPECT_EQ(rt.run(all()), 64);
}

TEST_F(CloakMux, LargeTransferBothDirectionsAtOnce) {
  Dispatcher d = connect();
  MuxStream s = open(d, kEchoPort);
  constexpr std::size_t kLen = 64 * 1024 * 1024 / kBulkScale;
  auto [sent, got] = rt.run(echo_roundtrip(s, 99, kLen, 32 * 1024));
  EXPECT_EQ(got.len, kLen);
  EXPECT_EQ(got.ending, "end");
  EXPECT_EQ(sent, got.sha);
}

// A server that offers no flow control, as servers before it: streams without windows.
TEST_F(CloakMux, WithoutWindowsASlowReaderHoldsTheInflightLimitsWithoutLoss) {
  server.settings.caps->flags = vlxp::kCapsFlagBase;
  Dispatcher d = connect();
  // One unread stream of 4 MiB: exactly 1 MiB waits for it, and the connection's input stalls.
  MuxStream big = open(d, kBigPushPort);
  ASSERT_TRUE(eventually([&] { return d.inflight_bytes() == mux::kStreamInflightLimit; })) << d.inflight_bytes();
  // Other connections are not held up.
  Dispatcher other = connect();
  MuxStream probe = open(other, kEchoPort);
  auto [sent, got] = rt.run(echo_roundtrip(probe, 5, 100000, 4096));
  EXPECT_EQ(sent, got.sha);
  EXPECT_EQ(d.inflight_bytes(), mux::kStreamInflightLimit);
  expect_whole_push(rt.run(drain(big)), big.id(), kBigPushLen);

  // 17 unread streams of 1 MiB: no stream passes its own limit, the connection stops at 16 MiB.
  std::vector<MuxStream> streams;
  for (int i = 0; i < 17; ++i) streams.push_back(open(d, kPushPort));
  ASSERT_TRUE(eventually([&] { return d.inflight_bytes() == mux::kConnectionInflightLimit; })) << d.inflight_bytes();
  // Now read everything: nothing was lost, reordered or duplicated.
  for (auto& s : streams) expect_whole_push(rt.run(drain(s)), s.id(), kPushLen);
  EXPECT_EQ(d.inflight_bytes(), 0u);
}

// A stream whose reader takes nothing holds its window and no more: the connection's other
// streams go on, both ways, and the paused stream's data is all there, in order, once its reader
// comes back. (Without windows the echo below would never get through: see the test above.)
TEST_F(CloakMux, APausedReaderHoldsOnlyItsStreamsWindow) {
  Dispatcher d = connect();
  MuxStream paused = open(d, kBigPushPort);
  ASSERT_TRUE(eventually([&] { return d.inflight_bytes() == mux::kStreamWindow; })) << d.inflight_bytes();
  MuxStream busy = open(d, kEchoPort);
  constexpr std::size_t kLen = 16 * 1024 * 1024 / kBulkScale;
  auto [sent, got] = rt.run(echo_roundtrip(busy, 7, kLen, 32 * 1024));
  EXPECT_EQ(got.len, kLen);
  EXPECT_EQ(sent, got.sha);
  EXPECT_EQ(d.inflight_bytes(), mux::kStreamWindow);
  expect_whole_push(rt.run(drain(paused)), paused.id(), kBigPushLen);
  EXPECT_EQ(d.inflight_bytes(), 0u);
}

// The roles reversed: the server's side of one stream stops reading. Only the client's sends on
// that stream wait (a window's worth leaves); every other stream carries on, and once the server
// reads again the whole upload arrives in order.
TEST_F(CloakMux, APeerThatStopsReadingHoldsOnlyThatStreamsSends) {
  Dispatcher d = connect();
  MuxStream late = open(d, kLatePort);
  constexpr std::size_t kUploadLen = 4 * 1024 * 1024;
  std::promise<std::string> uploaded;
  auto upload = [&]() -> asio::awaitable<void> {
    TranscriptHash h(HashKind::kSha256);
    for (std::size_t at = 0; at < kUploadLen; at += kPushPiece) {
      const ByteVec piece = pattern_bytes(1, at, kPushPiece);
      h.update(piece);
      if (!co_await late.send(piece)) break;
    }
    (void)co_await late.shutdown();
    uploaded.set_value(std::to_string(kUploadLen) + " " + digest(h));
  };
  auto upload_done = uploaded.get_future();
  asio::co_spawn(rt.io(), upload(), asio::detached);
  MuxStream busy = open(d, kEchoPort);
  constexpr std::size_t kLen = 16 * 1024 * 1024 / kBulkScale;
  auto [sent, got] = rt.run(echo_roundtrip(busy, 8, kLen, 32 * 1024));
  EXPECT_EQ(sent, got.sha);
  EXPECT_EQ(upload_done.wait_for(0s), std::future_status::timeout) << "the upload passed the window";
  server.resume_late();
  ASSERT_EQ(upload_done.wait_for(10s), std::future_status::ready);
  const std::string expected = upload_done.get();
  EXPECT_TRUE(eventually([&] { return server.late_port_received() == expected; })) << server.late_port_received();
}

// Datagrams do not wait for credit: one that the window cannot take now is dropped.
TEST_F(CloakMux, ADatagramBeyondTheWindowIsDropped) {
  Dispatcher d = connect();
  MuxStream late = open(d, kLatePort);
  const ByteVec datagram(60000, 0x5a);
  constexpr std::size_t kFit = mux::kStreamWindow / 60000;
  std::vector<bool> queued;
  for (std::size_t i = 0; i < kFit + 2; ++i) {
    auto sent = rt.run(late.send_datagram(datagram));
    ASSERT_TRUE(sent.has_value());
    queued.push_back(*sent);
  }
  std::vector<bool> expected(kFit + 2, true);
  expected[kFit] = expected[kFit + 1] = false;
  EXPECT_EQ(queued, expected);
  // A smaller one still fits beside them.
  const std::size_t rest = mux::kStreamWindow - kFit * 60000;
  EXPECT_EQ(rt.run(late.send_datagram(ByteVec(rest, 1))), true);
  (void)rt.run(late.shutdown());
  server.resume_late();
  const std::string taken = std::to_string(mux::kStreamWindow) + " ";
  EXPECT_TRUE(eventually([&] { return server.late_port_received().starts_with(taken); }))
      << server.late_port_received();
}

// ---- stream lifecycle -----------------------------------------------------------------------

TEST_F(CloakMux, StreamLimitRefusesTheSixtyFifthUntilOneCloses) {
  Dispatcher d = connect({.stream_limit = 64});
  std::vector<MuxStream> streams;
  for (int i = 0; i < 64; ++i) streams.push_back(open(d, kEchoPort));
  EXPECT_EQ(streams.back().id(), 127u);
  auto refused = rt.run(d.open_stream(open_frame(kEchoPort)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "per-connection stream limit reached");
  streams.erase(streams.begin());
  EXPECT_EQ(d.active_streams(), 63u);
  MuxStream next = open(d, kEchoPort);
  EXPECT_EQ(next.id(), 129u);
}

TEST_F(CloakMux, ServerRefusesStreamsAboveItsLimitWithAReset) {
  server.settings.max_streams = 2;
  Dispatcher d = connect();
  MuxStream a = open(d, kEchoPort);
  MuxStream b = open(d, kEchoPort);
  MuxStream c = open(d, kEchoPort);
  EXPECT_EQ(rt.run(drain(c)).ending, "reset");
  auto [sent, got] = rt.run(echo_roundtrip(b, 1, 1000, 100));
  EXPECT_EQ(sent, got.sha);
}

TEST_F(CloakMux, HalfCloseBothWays) {
  Dispatcher d = connect();
  // Client ends first and still receives: the echo answers, then ends too.
  MuxStream s = open(d, kEchoPort, ByteVec{'h', 'i'});
  ASSERT_TRUE(rt.run(s.shutdown()).has_value());
  ASSERT_TRUE(rt.run(s.shutdown()).has_value());  // once only; later calls send nothing
  auto first = rt.run(s.receive());
  ASSERT_TRUE(first && first->kind == Kind::kData);
  EXPECT_EQ(std::string(first->data.begin(), first->data.end()), "hi");
  auto end = rt.run(s.receive());
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, Kind::kEnd);

  // Server ends first; the client may still send.
  MuxStream q = open(d, kQuotePort);
  const Drained quote = rt.run(drain(q));
  EXPECT_EQ(quote.len, 5u);
  EXPECT_EQ(quote.ending, "end");
  ASSERT_TRUE(rt.run(q.send(as_bytes("after"))).has_value());
  ASSERT_TRUE(rt.run(q.shutdown()).has_value());
  EXPECT_TRUE(eventually([&] { return server.quote_port_received() == "after<end>"; })) << server.quote_port_received();
}

TEST_F(CloakMux, AReceiveCancelledByADeadlineLeavesTheStreamOpen) {
  Dispatcher d = connect();
  MuxStream s = open(d, kEchoPort);
  // Nothing arrives within the deadline: the wait is cancelled, not the stream.
  auto quiet = rt.run(with_deadline(
      [&]() -> asio::awaitable<std::expected<std::optional<StreamMessage>, IoError>> { co_return co_await s.receive(); },
      std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  EXPECT_FALSE(quiet.has_value());
  ASSERT_TRUE(rt.run(s.send(as_bytes("late"))).has_value());
  auto echoed = rt.run(s.receive());
  ASSERT_TRUE(echoed && echoed->kind == Kind::kData);
  EXPECT_EQ(std::string(echoed->data.begin(), echoed->data.end()), "late");
}

// A receive that gave up (a heartbeat's pong deadline, a relay's abort) and is never tried again:
// what the peer sends later on that queue must not hold the connection's reader, so another
// stream's data still arrives.
TEST_F(CloakMux, AQueueWhoseReceiveWasCancelledNeverFreezesTheConnection) {
  struct Case {
    const char* what;
    bool control;  // the cancelled receive is on the control channel, else on a stream
  };
  for (const Case c : {Case{"stream", false}, Case{"control channel", true}}) {
    SCOPED_TRACE(c.what);
    Dispatcher d = connect();
    MuxStream quiet = open(d, kEchoPort);
    auto gave_up = rt.run(with_deadline(
        [&]() -> asio::awaitable<std::expected<bool, IoError>> {
          if (c.control) co_return (co_await d.receive_control()).has_value();
          co_return (co_await quiet.receive()).has_value();
        },
        std::chrono::steady_clock::now() + 50ms));
    ASSERT_FALSE(gave_up.has_value());
    // The late message: an echo on the quiet stream, or a pong on the control channel.
    if (c.control) {
      ASSERT_TRUE(rt.run(d.send_control(*encode_control({heartbeat_ping(9)}))).has_value());
    } else {
      ASSERT_TRUE(rt.run(quiet.send(as_bytes("late"))).has_value());
    }
    MuxStream other = open(d, kEchoPort);
    ASSERT_TRUE(rt.run(other.send(as_bytes("other"))).has_value());
    auto echoed = rt.run(with_deadline(
        [&]() -> asio::awaitable<std::expected<std::optional<StreamMessage>, IoError>> {
          co_return co_await other.receive();
        },
        std::chrono::steady_clock::now() + 1s));
    ASSERT_TRUE(echoed.has_value()) << "the other stream's data did not arrive";
    ASSERT_TRUE(*echoed && (*echoed)->kind == Kind::kData);
    EXPECT_EQ(std::string((*echoed)->data.begin(), (*echoed)->data.end()), "other");
    // The late message is still there for whoever asks next.
    if (c.control) {
      auto pong = rt.run(d.receive_control());
      ASSERT_TRUE(pong.has_value());
      EXPECT_EQ(debug_string(*decode_control(*pong)),
                debug_string(ControlFrame{ControlFrame::HeartbeatPong{heartbeat_ping(9).token}}));
    } else {
      auto late = rt.run(quiet.receive());
      ASSERT_TRUE(late && late->kind == Kind::kData);
      EXPECT_EQ(std::string(late->data.begin(), late->data.end()), "late");
    }
  }
}

// A message that reaches a waiting receive just as its deadline fires. The receive's strand is
// held busy past the deadline, so the timer's completion queues there first, and the peer's
// message arrives while it is still held, so the receive's completion queues behind it: the `||`
// of the deadline then sees the timer win while the receive already has the message. It must come
// out of this receive or the next one, on the stream and on the control channel alike.
TEST_F(CloakMux, AMessageArrivingAsTheDeadlineFiresIsNotLost) {
  Dispatcher d = connect();
  MuxStream s = open(d, kEchoPort);
  using Text = std::optional<std::string>;
  struct Case {
    const char* what;
    std::function<asio::awaitable<void>()> provoke;  // makes the peer send one message
    std::function<asio::awaitable<Text>()> receive;  // the next message as text
    const char* expected;
  };
  const Case cases[] = {
      {"stream", [&]() -> asio::awaitable<void> { (void)co_await s.send(as_bytes("x")); },
       [&]() -> asio::awaitable<Text> {
         auto m = co_await s.receive();
         if (!m || m->kind != Kind::kData) co_return std::nullopt;
         co_return std::string(m->data.begin(), m->data.end());
       },
       "x"},
      {"control channel",
       [&]() -> asio::awaitable<void> { (void)co_await d.send_control(*encode_control({heartbeat_ping(7)})); },
       [&]() -> asio::awaitable<Text> {
         auto p = co_await d.receive_control();
         if (!p) co_return std::nullopt;
         auto frame = decode_control(*p);
         if (!frame) co_return "undecodable";
         co_return debug_string(*frame);
       },
       nullptr},
  };
  const std::string pong = debug_string(ControlFrame{ControlFrame::HeartbeatPong{heartbeat_ping(7).token}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto strand = asio::make_strand(rt.io());
    const auto deadline = std::chrono::steady_clock::now() + 100ms;
    auto hold = [&] {
      std::this_thread::sleep_until(deadline + 200ms);
      asio::co_spawn(rt.io(), c.provoke(), asio::detached);
      std::this_thread::sleep_for(300ms);
    };
    auto race = [&]() -> asio::awaitable<std::expected<Text, IoError>> {
      co_return co_await with_deadline(
          [&]() -> asio::awaitable<std::expected<Text, IoError>> {
            asio::post(strand, hold);  // runs once this receive waits
            co_return co_await c.receive();
          },
          deadline);
    };
    auto first = rt.run(asio::co_spawn(strand, race(), asio::use_awaitable));
    Text got = first ? *first : std::nullopt;
    if (!got) {
      auto later = rt.run(with_deadline(
          [&]() -> asio::awaitable<std::expected<Text, IoError>> { co_return co_await c.receive(); },
          std::chrono::steady_clock::now() + 5s));
      if (later) got = *later;
    }
    EXPECT_EQ(got, c.expected ? std::string(c.expected) : pong);
  }
}

TEST_F(CloakMux, DropResetsTheStreamOnBothSides) {
  Dispatcher d = connect();
  // The server drops its end at once: the client sees a reset, and nothing after it.
  MuxStream dropped = open(d, kDropPort);
  EXPECT_EQ(rt.run(drain(dropped)).ending, "reset");
  EXPECT_FALSE(rt.run(dropped.receive()).has_value());
  // The client drops an echo stream mid-way: the server's side ends, the tables empty.
  {
    MuxStream s = open(d, kEchoPort);
    ASSERT_TRUE(rt.run(s.send(as_bytes("x"))).has_value());
  }
  EXPECT_EQ(d.table_size(), 0u);
  EXPECT_EQ(d.active_streams(), 0u);
  auto server_side = server.connection(0);
  ASSERT_TRUE(server_side.has_value());
  EXPECT_TRUE(eventually([&] { return server_side->active_streams() == 0 && server_side->table_size() == 0; }));
}

// A stream dropped after ending one direction only is still open at the peer: it must be reset,
// or the peer's side (and its stream slot) stays for ever. Both directions ended: nothing to reset.
TEST_F(CloakMux, DroppingAHalfClosedStreamResetsItUnlessBothSidesEnded) {
  Dispatcher d = connect();
  auto server_side = server.connection(0);
  ASSERT_TRUE(server_side.has_value());
  {
    MuxStream s = open(d, kHoldPort);
    ASSERT_TRUE(rt.run(s.shutdown()).has_value());
  }
  EXPECT_TRUE(eventually([&] { return server.hold_port_endings() == "<end><reset>"; })) << server.hold_port_endings();
  EXPECT_TRUE(eventually([&] { return server_side->active_streams() == 0 && server_side->table_size() == 0; }));
  // Both directions ended: the quote port sees the end and nothing after it. (Frames arrive in
  // order, so a reset would have reached it before the echo below comes back.)
  {
    MuxStream s = open(d, kQuotePort);
    EXPECT_EQ(rt.run(drain(s)).ending, "end");
    ASSERT_TRUE(rt.run(s.shutdown()).has_value());
  }
  MuxStream later = open(d, kEchoPort);
  auto [sent, got] = rt.run(echo_roundtrip(later, 5, 100, 100));
  EXPECT_EQ(sent, got.sha);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.quote_port_received(), "<end>");
}

// A relay stuck elsewhere learns that its stream was given up, by a reset or by the end of the
// connection, without taking what is queued; an open stream is not given up.
TEST_F(CloakMux, AbandonedTellsOfAResetOrTheConnectionsEnd) {
  Dispatcher d = connect();
  auto within = [&](MuxStream& s, std::chrono::milliseconds limit) {
    return rt.run([](MuxStream& st, std::chrono::milliseconds l) -> asio::awaitable<bool> {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer timer(co_await asio::this_coro::executor, l);
      auto r = co_await (st.abandoned() || timer.async_wait(asio::use_awaitable));
      co_return r.index() == 0;
    }(s, limit));
  };
  MuxStream echo = open(d, kEchoPort);
  EXPECT_FALSE(within(echo, 50ms));
  ASSERT_TRUE(rt.run(echo.send(as_bytes("unread"))).has_value());
  MuxStream dropped = open(d, kDropPort);
  EXPECT_TRUE(within(dropped, 5000ms));
  server.close_all();
  EXPECT_TRUE(within(echo, 5000ms));
}

// Ids are used once: after the last one the connection opens nothing more, and its open streams
// carry on.
TEST_F(CloakMux, StreamIdsRunOutInsteadOfRepeating) {
  Dispatcher d = connect({.first_stream_id = 0xFFFFFFFD});
  MuxStream a = open(d, kEchoPort);
  MuxStream b = open(d, kEchoPort);
  EXPECT_EQ(a.id(), 0xFFFFFFFDu);
  EXPECT_EQ(b.id(), 0xFFFFFFFFu);
  EXPECT_TRUE(d.ids_exhausted());
  auto third = rt.run(d.open_stream(open_frame(kEchoPort)));
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().kind, MuxError::Kind::TooManyStreams);
  EXPECT_EQ(d.active_streams(), 2u);
  for (MuxStream* s : {&a, &b}) {
    auto [sent, got] = rt.run(echo_roundtrip(*s, s->id(), 1000, 500));
    EXPECT_EQ(sent, got.sha);
  }
}

TEST_F(CloakMux, OversizedSendIsRefusedForThatSendOnly) {
  Dispatcher d = connect();
  MuxStream s = open(d, kEchoPort);
  auto too_big_for_record = rt.run(s.send(ByteVec(65527)));
  ASSERT_FALSE(too_big_for_record.has_value());
  EXPECT_EQ(too_big_for_record.error().to_string(),
            "transport: record framing: IVEK frame too large for cloak record: 65536 bytes");
  auto too_big_for_frame = rt.run(s.send(ByteVec(65536)));
  ASSERT_FALSE(too_big_for_frame.has_value());
  EXPECT_EQ(too_big_for_frame.error().to_string(), "mux encode/decode: mux payload too large: 65536 bytes");
  // The largest payload that fits goes through, and the connection carries on.
  auto [sent, got] = rt.run(echo_roundtrip(s, 3, 65526, 65526));
  EXPECT_EQ(sent, got.sha);
  EXPECT_TRUE(d.is_alive());
}

TEST_F(CloakMux, PeerKilledMidTransferEndsEveryStream) {
  Dispatcher d = connect();
  // 4 MiB each: more than a stream's in-flight limit, so no push can end before the server dies
  // (1 MiB fits in flight whole, and a fast run then sees its end).
  std::vector<MuxStream> streams;
  for (int i = 0; i < 3; ++i) streams.push_back(open(d, kBigPushPort));
  auto first = rt.run(streams[0].receive());
  ASSERT_TRUE(first && first->kind == Kind::kData);
  server.close_all();
  for (auto& s : streams) EXPECT_EQ(rt.run(drain(s)).ending, "none");
  EXPECT_TRUE(eventually([&] { return !d.is_alive(); }));
  auto late = rt.run(d.open_stream(open_frame(kEchoPort)));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().to_string(), "dispatcher closed");
  EXPECT_FALSE(rt.run(d.receive_control()).has_value());
  ASSERT_TRUE(d.end_reason().has_value());
  EXPECT_EQ(d.end_reason()->kind, MuxError::Kind::Transport);
}

TEST_F(CloakMux, TenThousandStreamsOpenedAndDroppedLeaveNothingBehind) {
  constexpr std::uint32_t kStreams = 10000 / (kBulkScale > 1 ? 4 : 1);
  Dispatcher d = connect();
  auto churn = [&]() -> asio::awaitable<bool> {
    for (std::uint32_t i = 0; i < kStreams; ++i) {
      auto s = co_await d.open_stream(open_frame(kEchoPort));
      if (!s) co_return false;
    }
    co_return true;
  };
  ASSERT_TRUE(rt.run(churn()));
  EXPECT_EQ(d.table_size(), 0u);
  EXPECT_EQ(d.active_streams(), 0u);
  EXPECT_EQ(d.inflight_bytes(), 0u);
  // Every drop reached the server as a reset, even those that found the outgoing queue full, so
  // its side empties too (else its stream limit would soon refuse every new stream).
  auto server_side = server.connection(0);
  ASSERT_TRUE(server_side.has_value());
  EXPECT_TRUE(eventually([&] { return server_side->active_streams() == 0 && server_side->table_size() == 0; }))
      << server_side->active_streams();
  // Still usable.
  MuxStream s = open(d, kEchoPort);
  auto [sent, got] = rt.run(echo_roundtrip(s, 8, 1000, 1000));
  EXPECT_EQ(sent, got.sha);
  EXPECT_EQ(s.id(), 2 * kStreams + 1);
}

// ---- a scripted peer ------------------------------------------------------------------------

// Authenticates like the real server, then runs `script` on the raw stream.
using Script = std::function<asio::awaitable<void>(TlsRecordStream&, CloakRecordReader&)>;

class ScriptedPeer {
 public:
  ScriptedPeer(asio::io_context& io, Script script)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        script_(std::move(script)),
        auth_{.handshake = {.certificate_chain = {server_cert().der},
                            .signing_key = *ServerSigningKey::load(server_cert().key_bytes())},
              .allowed_users = {kUser}} {
    auth_.handshake.reality_private_key = key_.private_key;
    asio::co_spawn(io, run(), asio::detached);
  }
  SocketAddress address() const { return address_of(acceptor_); }
  HandshakeParams params() const {
    HandshakeParams p;
    p.server_name = "www.masquerade.example";
    p.reality_key = key_.public_key;
    return p;
  }
  ~ScriptedPeer() {
    run_on(acceptor_.get_executor(), [this] {
      std::error_code ignored;
      acceptor_.close(ignored);
    });
    EXPECT_TRUE(eventually([&] { return finished.load(); }));
  }
  std::atomic<bool> finished{false};

 private:
  asio::awaitable<void> run() {
    std::error_code ec;
    tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      auto accepted = co_await accept_cloak(std::move(socket), auth_, std::chrono::steady_clock::now() + 5s);
      if (accepted) {
        CloakRecordReader reader;
        co_await script_(accepted->stream, reader);
      }
    }
    finished = true;
  }
  tcp::acceptor acceptor_;
  Script script_;
  X25519KeyPair key_ = x25519_generate();
  CloakServerAuth auth_;
};

asio::awaitable<std::expected<MuxFrameView, std::string>> next_frame(TlsRecordStream& s, CloakRecordReader& r) {
  auto frame = co_await read_cloak_frame(s, r);
  if (!frame) co_return std::unexpected(frame.error().to_string());
  auto decoded = decode_mux_frame(*frame);
  if (!decoded) co_return std::unexpected(decoded.error().to_string());
  co_return *decoded;
}

asio::awaitable<void> write_frame(TlsRecordStream& s, std::uint32_t id, std::uint8_t flags, std::string_view payload) {
  (void)co_await write_cloak_bytes(s, *encode_mux_record(id, flags, as_bytes(payload)));
}

// A client dispatcher on a scripted peer (no Caps exchange).
Dispatcher connect_raw(IoThreads& rt, const ScriptedPeer& peer, MuxSettings mux = {}) {
  auto conn = rt.run(connect_cloak(peer.address(), peer.params(), kUser, std::chrono::steady_clock::now() + 5s));
  EXPECT_TRUE(conn.has_value()) << conn.error().to_string();
  return Dispatcher::create(std::move(conn->stream), mux);
}

TEST(ScriptedMuxPeer, DataAndEndInOneFrameAndUnknownIdsIgnored) {
  IoThreads rt;
  ScriptedPeer peer(rt.io(), [](TlsRecordStream& s, CloakRecordReader& r) -> asio::awaitable<void> {
    auto open = co_await next_frame(s, r);
    if (!open || open->flags != mux::kFlagOpen) co_return;
    const std::uint32_t id = open->stream_id;
    co_await write_frame(s, 99, mux::kFlagData, "never opened");
    co_await write_frame(s, id, mux::kFlagData | mux::kFlagEnd, "data");
    while (co_await next_frame(s, r)) {
    }
  });
  Dispatcher d = connect_raw(rt, peer);
  auto stream = rt.run(d.open_stream(open_frame(kEchoPort)));
  ASSERT_TRUE(stream.has_value());
  auto data = rt.run(stream->receive());
  ASSERT_TRUE(data && data->kind == Kind::kData);
  EXPECT_EQ(std::string(data->data.begin(), data->data.end()), "data");
  auto end = rt.run(stream->receive());
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, Kind::kEnd);
  EXPECT_TRUE(d.is_alive());
}

TEST(ScriptedMuxPeer, BatchReceiveTakesWhatArrivedUpToItsLimitAndLeavesTheEnd) {
  IoThreads rt;
  ScriptedPeer peer(rt.io(), [](TlsRecordStream& s, CloakRecordReader& r) -> asio::awaitable<void> {
    auto open = co_await next_frame(s, r);
    if (!open || open->flags != mux::kFlagOpen) co_return;
    const std::uint32_t id = open->stream_id;
    for (const std::string_view part : {"ab", "cd", "ef"}) co_await write_frame(s, id, mux::kFlagData, part);
    co_await write_frame(s, id, mux::kFlagEnd, "");
    while (co_await next_frame(s, r)) {
    }
  });
  Dispatcher d = connect_raw(rt, peer);
  auto stream = rt.run(d.open_stream(open_frame(kEchoPort)));
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(eventually([&] { return d.inflight_bytes() == 6; }));
  const auto texts = [](const std::optional<StreamBatch>& b) {
    std::vector<std::string> out;
    for (const auto& piece : b->data) out.emplace_back(piece.begin(), piece.end());
    return out;
  };
  auto first = rt.run(stream->receive_batch(4));
  ASSERT_TRUE(first && first->kind == Kind::kData);
  EXPECT_EQ(texts(first), (std::vector<std::string>{"ab", "cd"}));  // "ef" would pass the limit
  auto rest = rt.run(stream->receive_batch(100));
  ASSERT_TRUE(rest && rest->kind == Kind::kData);
  EXPECT_EQ(texts(rest), std::vector<std::string>{"ef"});  // the end behind it stays queued
  EXPECT_EQ(d.inflight_bytes(), 0u);
  auto end = rt.run(stream->receive_batch(100));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, Kind::kEnd);
  EXPECT_TRUE(end->data.empty());
}

TEST(ScriptedMuxPeer, ClientRefusesPeerOpenedStreamsAndSendsKeepalives) {
  IoThreads rt;
  std::atomic<int> keepalives{0};
  std::atomic<bool> reset_seen{false};
  ScriptedPeer peer(rt.io(), [&](TlsRecordStream& s, CloakRecordReader& r) -> asio::awaitable<void> {
    co_await write_frame(s, 2, mux::kFlagOpen, "hello");
    while (auto f = co_await next_frame(s, r)) {
      if (f->stream_id == 2 && f->flags == mux::kFlagReset && f->payload.empty()) reset_seen = true;
      if (f->stream_id == 0 && f->flags == mux::kFlagData && f->payload.empty()) ++keepalives;
      if (reset_seen && keepalives >= 2) co_return;
    }
  });
  Dispatcher d = connect_raw(rt, peer, {.keepalive_interval = 10ms});
  ASSERT_TRUE(eventually([&] { return peer.finished.load(); }));
  EXPECT_TRUE(reset_seen);
  EXPECT_GE(keepalives, 2);
  EXPECT_EQ(d.table_size(), 0u);
}

TEST(ScriptedMuxPeer, FramingErrorsEndTheConnection) {
  struct Case {
    const char* what;
    ByteVec record;  // written raw after authentication
    const char* reason;
  };
  auto record_of = [](std::string_view frame_hex) {
    const ByteVec frame = *from_hex(frame_hex);
    const auto header = *cloak_record_header(frame.size());
    ByteVec r(header.begin(), header.end());
    r.insert(r.end(), frame.begin(), frame.end());
    return r;
  };
  const Case cases[] = {
      {"8-byte frame", record_of("0000000101000000"), "short mux frame"},
      {"length 10, 11 bytes", record_of("00000001" "01" "0000000a" "6161616161616161616161"), "frame length mismatch"},
      {"F + P above 65535", *from_hex("ffff0100"),
       "transport: record framing: IVEK frame too large for cloak record: 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IoThreads rt;
    const ByteVec bytes = c.record;
    ScriptedPeer peer(rt.io(), [&bytes](TlsRecordStream& s, CloakRecordReader& r) -> asio::awaitable<void> {
      (void)co_await next_frame(s, r);  // the client's open frame
      (void)co_await write_cloak_bytes(s, bytes);
      while (co_await next_frame(s, r)) {
      }
    });
    Dispatcher d = connect_raw(rt, peer);
    auto stream = rt.run(d.open_stream(open_frame(kEchoPort)));
    ASSERT_TRUE(stream.has_value());
    EXPECT_FALSE(rt.run(stream->receive()).has_value());
    ASSERT_TRUE(eventually([&] { return !d.is_alive(); }));
    ASSERT_TRUE(d.end_reason().has_value());
    EXPECT_EQ(d.end_reason()->to_string(), c.reason);
  }
}

// A windowed open is marked 0x12; the peer here keeps to the window it was given and sends 8 MiB
// to a reader that takes everything at once. Credit comes back as the data is taken, in batches of
// a quarter window, and the window grows as far as the connection's other streams leave room: what
// the peer may send once everything was sent and every update came is the grown window, less what
// was taken since the last batch.
TEST(ScriptedMuxPeer, CreditComesBackInBatchesAndTheWindowOfAReaderThatKeepsUpGrows) {
  constexpr std::size_t kLen = 2 * kBigPushLen;
  const struct {
    std::size_t idle_streams;  // opened first, never read, their windows counted
    std::size_t grown_window;
  } cases[] = {
      {0, mux::kGrownStreamWindow},
      {14, 2 * mux::kStreamWindow},  // 15 MiB of windows: room for one doubling
      {15, mux::kStreamWindow},      // the windows fill the in-flight limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idle_streams);
    IoThreads rt;
    std::atomic<bool> marked{false};
    std::atomic<int> updates{0};
    std::atomic<std::uint64_t> credited{0};
    ScriptedPeer peer(rt.io(), [&](TlsRecordStream& s, CloakRecordReader& r) -> asio::awaitable<void> {
      std::optional<std::uint32_t> id;
      for (std::size_t opens = 0; opens <= c.idle_streams;) {
        auto f = co_await next_frame(s, r);
        if (!f) co_return;
        if (f->flags & mux::kFlagOpen) {
          ++opens;
          id = f->stream_id;
          marked = f->flags == (mux::kFlagOpen | mux::kFlagWindow);
        }
      }
      std::uint64_t window = mux::kStreamWindow;
      // Counts a window update for the last stream; false once the connection is gone.
      const auto next_update = [&]() -> asio::awaitable<bool> {
        auto f = co_await next_frame(s, r);
        if (!f) co_return false;
        if (f->stream_id == *id && f->flags == mux::kFlagWindow) {
          const auto increment = decode_window_update(*f);
          if (!increment) co_return false;
          ++updates;
          credited += *increment;
          window += *increment;
        }
        co_return true;
      };
      const std::string piece(kPushPiece, 'w');
      for (std::size_t sent = 0; sent < kLen; sent += piece.size()) {
        while (window < piece.size()) {
          if (!co_await next_update()) co_return;
        }
        co_await write_frame(s, *id, mux::kFlagData, piece);
        window -= piece.size();
      }
      co_await write_frame(s, *id, mux::kFlagEnd, "");
      while (co_await next_update()) {
      }
    });
    Dispatcher d = connect_raw(rt, peer);
    d.enable_stream_windows();
    std::vector<MuxStream> idle;
    for (std::size_t i = 0; i < c.idle_streams; ++i) {
      auto opened = rt.run(d.open_stream(open_frame(kEchoPort)));
      ASSERT_TRUE(opened.has_value());
      idle.push_back(std::move(*opened));
    }
    auto stream = rt.run(d.open_stream(open_frame(kEchoPort)));
    ASSERT_TRUE(stream.has_value());
    const Drained got = rt.run(drain(*stream));
    EXPECT_TRUE(marked);
    EXPECT_EQ(got.len, kLen);
    EXPECT_EQ(got.ending, "end");
    const auto open_window = [&] { return mux::kStreamWindow + credited.load() - kLen; };
    EXPECT_TRUE(eventually([&] { return open_window() > c.grown_window - c.grown_window / 4; })) << open_window();
    EXPECT_LE(open_window(), c.grown_window);
    // Taken in 32 KiB messages: one update per quarter window.
    EXPECT_LE(updates.load(), static_cast<int>(kLen / mux::kCreditBatch));
    EXPECT_GE(updates.load(), static_cast<int>(kLen / (c.grown_window / 4)) - 1);
    EXPECT_TRUE(d.is_alive());
  }
}

// A peer that breaks the window, or sends a window update that is malformed or out of place, ends
// the connection with that error; nothing it sent beyond the window is kept.
TEST(ScriptedMuxPeer, APeerBreakingTheWindowEndsTheConnection) {
  using Send = std::function<asio::awaitable<void>(TlsRecordStream&, std::uint32_t)>;
  const auto data = [](std::size_t frames, std::size_t len) -> Send {
    return [=](TlsRecordStream& s, std::uint32_t id) -> asio::awaitable<void> {
      const std::string payload(len, 'x');
      for (std::size_t i = 0; i < frames; ++i) co_await write_frame(s, id, mux::kFlagData, payload);
    };
  };
  const auto raw = [](std::optional<std::uint32_t> on, std::uint8_t flags, std::string_view hex) -> Send {
    const ByteVec payload = *from_hex(hex);
    return [=](TlsRecordStream& s, std::uint32_t id) -> asio::awaitable<void> {
      const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
      co_await write_frame(s, on.value_or(id), flags, text);
    };
  };
  const auto credit = [](std::uint32_t increment) -> Send {
    return [=](TlsRecordStream& s, std::uint32_t id) -> asio::awaitable<void> {
      (void)co_await write_cloak_bytes(s, encode_window_update(id, increment));
    };
  };
  constexpr std::size_t kTinyFrames = mux::kStreamWindow / mux::kMinFrameCost;
  struct Case {
    const char* what;
    bool windowed;  // the client's stream has a window
    Send send;
    const char* reason;  // nullptr: the connection lives on
  };
  const Case cases[] = {
      {"exactly the window", true, data(mux::kStreamWindow / 32768, 32768), nullptr},
      {"one byte beyond the window", true,
       [&](TlsRecordStream& s, std::uint32_t id) -> asio::awaitable<void> {
         co_await data(mux::kStreamWindow / 32768, 32768)(s, id);
         co_await data(1, 1)(s, id);
       },
       "stream window exceeded"},
      // Each counts the least cost.
      {"one-byte frames that fill the window", true, data(kTinyFrames, 1), nullptr},
      {"one more one-byte frame", true, data(kTinyFrames + 1, 1), "stream window exceeded"},
      {"credit up to 2^31 - 1", true, credit(0x7fffffff - mux::kStreamWindow), nullptr},
      {"credit past 2^31 - 1", true, credit(0x7fffffff - mux::kStreamWindow + 1), "stream window overflow"},
      {"credit of 0", true, raw(std::nullopt, mux::kFlagWindow, "00000000"), "malformed window update"},
      {"3-byte credit", true, raw(std::nullopt, mux::kFlagWindow, "000100"), "malformed window update"},
      {"5-byte credit", true, raw(std::nullopt, mux::kFlagWindow, "0000010000"), "malformed window update"},
      {"credit with the data flag", true, raw(std::nullopt, mux::kFlagWindow | mux::kFlagData, "00010000"),
       "malformed window update"},
      {"credit on stream 0", true, raw(0, mux::kFlagWindow, "00010000"), "malformed window update"},
      {"credit for a stream without a window", false, credit(65536), "malformed window update"},
      // Crossed our reset, or never opened: nothing to credit.
      {"credit for an unknown stream", true, raw(1001, mux::kFlagWindow, "00010000"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IoThreads rt;
    ScriptedPeer peer(rt.io(), [&](TlsRecordStream& s, CloakRecordReader& r) -> asio::awaitable<void> {
      auto open = co_await next_frame(s, r);
      if (!open) co_return;
      co_await c.send(s, open->stream_id);
      // Reaches the client's control channel only if its reader took everything before it.
      co_await write_frame(s, mux::kControlStreamId, mux::kFlagData, "done");
      while (co_await next_frame(s, r)) {
      }
    });
    Dispatcher d = connect_raw(rt, peer);
    if (c.windowed) d.enable_stream_windows();
    auto stream = rt.run(d.open_stream(open_frame(kEchoPort)));
    ASSERT_TRUE(stream.has_value());
    const auto done = rt.run(d.receive_control());
    if (c.reason == nullptr) {
      EXPECT_TRUE(done.has_value());
      EXPECT_TRUE(d.is_alive());
      continue;
    }
    EXPECT_FALSE(done.has_value());
    ASSERT_TRUE(eventually([&] { return !d.is_alive(); }));
    ASSERT_TRUE(d.end_reason().has_value());
    EXPECT_EQ(d.end_reason()->to_string(), c.reason);
    EXPECT_LE(d.inflight_bytes(), mux::kStreamWindow);
  }
}

}  // namespace
}  // namespace ivek
