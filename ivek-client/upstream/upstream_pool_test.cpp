// Upstream pools, health and fallback:
//   - the breaker, rotation lifetimes and heartbeat ticks as pure functions with moved time;
//   - the opener state machine with scripted attempts: every text of both openers;
//   - pools against the server side of ivek-cloak over loopback (CloakServerConnection, echo
//     streams): round robin, the per-connection stream limit and the full-pool wait, pruning of
//     dead, idle and expired entries while their streams keep working, 200 concurrent
//     acquisitions, warm-up, dedicated streams, Caps failures, the heartbeat retiring a
//     connection whose server stopped answering, HTTP CONNECT confirmation;
//   - the address race against refused and silent listeners, and the fresh lookup.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "ivek-client/upstream/upstream_heartbeat.h"
#include "ivek-client/upstream/upstream_open.h"
#include "ivek-client/upstream/upstream_pool.h"
#include "ivek-cloak/testing/cloak_test_server.h"
#include "ivek-cloak/testing/io_threads.h"
#include "ivek-observability/transport_counters.h"

namespace ivek {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using Kind = StreamMessage::Kind;

constexpr std::uint16_t kEchoPort = 7;
constexpr std::uint16_t kDropPort = 13;

// Waits for `done`, up to 15 s; for events on other threads, not for time-dependent logic.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 15000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// ---- pure parts ------------------------------------------------------------------------------

TEST(UpstreamHealth, BreakerTripsOnTheThirdFailureAndClosesAfterThirtySeconds) {
  const SteadyTime t0{};
  UpstreamHealth h;
  EXPECT_EQ(record_failure(h, t0), std::nullopt);
  EXPECT_EQ(record_failure(h, t0), std::nullopt);
  EXPECT_FALSE(breaker_open(h, t0));
  EXPECT_EQ(record_failure(h, t0), "upstream health: circuit breaker tripped after 3 consecutive failures; retrying in 30 s");
  EXPECT_TRUE(breaker_open(h, t0 + 29s));
  // A further failure moves the deadline and prints again.
  EXPECT_EQ(record_failure(h, t0 + 10s), "upstream health: circuit breaker tripped after 4 consecutive failures; retrying in 30 s");
  EXPECT_TRUE(breaker_open(h, t0 + 39s));
  EXPECT_FALSE(breaker_open(h, t0 + 40s));
  // The expired breaker was closed by that test: three new failures are needed again.
  EXPECT_EQ(h.consecutive_failures, 0u);
  EXPECT_EQ(h.open_until, std::nullopt);
  EXPECT_EQ(record_failure(h, t0 + 41s), std::nullopt);

  // A success closes it in any state and resets the count.
  for (int i = 0; i < 3; ++i) (void)record_failure(h, t0 + 50s);
  ASSERT_TRUE(breaker_open(h, t0 + 50s));
  record_setup_success(h, 10);
  EXPECT_FALSE(breaker_open(h, t0 + 50s));
  EXPECT_EQ(h.consecutive_failures, 0u);
}

TEST(UpstreamHealth, SetupTimeIsSmoothed) {
  UpstreamHealth h;
  record_setup_success(h, 100);
  EXPECT_DOUBLE_EQ(h.connect_ewma_ms, 100);
  record_setup_success(h, 200);
  EXPECT_DOUBLE_EQ(h.connect_ewma_ms, 110);
}

TEST(UpstreamPoolPure, RotationLifetime) {
  struct Case {
    std::uint64_t r;
    double f;
    std::int64_t seconds;
  };
  const Case cases[] = {
      {20, 0.0, 30},      // the floor
      {20, 0.999, 30},    // 20 - 5 + 9 = 24, still the floor
      {100, 0.0, 75},     // 0.75 R
      {100, 0.999, 124},  // just below 1.25 R
      {101, 0.5, 101},    // 101 - 25 + floor(50 * 0.5)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.r);
    EXPECT_EQ(rotation_lifetime(c.r, c.f).count(), c.seconds);
  }
}

TEST(UpstreamPoolPure, HeartbeatTicksSkipMissedOnes) {
  const SteadyTime s{};
  EXPECT_EQ(next_heartbeat_tick(s, s, 10s), s + 10s);
  EXPECT_EQ(next_heartbeat_tick(s, s + 9s, 10s), s + 10s);
  // A round that ran 25 s late (a pong that took 20 s, say) skips the tick at 20 s.
  EXPECT_EQ(next_heartbeat_tick(s, s + 25s, 10s), s + 30s);
  // Worst case for a dead server: the last pong right after the ping at t, the next ping at
  // t + 10 s, its deadline at t + 30 s.
  const SteadyTime last_pong = s + 1ms;
  const SteadyTime next_ping = next_heartbeat_tick(s, last_pong, 10s);
  EXPECT_LE(next_ping + HeartbeatTiming{}.pong_deadline - last_pong, 30s);
}

// ---- a runtime and fake surroundings ------------------------------------------------------------

// Tests run on IoThreads, which returns only once every task has ended; the servers close their
// connections first, so the heartbeats end at their next tick.
using testing::IoThreads;

// Lines a pool writes, and a clock that tests move.
struct Surroundings {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::atomic<std::int64_t> offset_ms{0};

  // Short heartbeat ticks let the heartbeats of closed connections end soon after a test.
  PoolEnvironment environment(HeartbeatTiming heartbeat = {.interval = 50ms, .pong_deadline = 5s}) {
    PoolEnvironment env;
    // Nothing answers DNS here; no test lets a lookup leave the machine.
    env.public_resolvers = {.primary = {IpAddress::v4(127, 0, 0, 1), 9}, .fallbacks = {}};
    env.diag = [this](std::string_view line) {
      const std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
    env.clock = [this] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset_ms.load()); };
    env.random_fraction = [] { return 0.5; };
    env.heartbeat = heartbeat;
    return env;
  }
  void advance(std::chrono::milliseconds d) { offset_ms += d.count(); }
  std::vector<std::string> taken() {
    const std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
  std::size_t count_containing(std::string_view text) {
    const std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
};

// The degradation sampler reads the smoothed setup time once a minute. Reading must leave an
// expired breaker as it is, so that a failure right after the expiry opens it again at once.
TEST(UpstreamPoolHealth, ReadingTheSetupTimeLeavesAnExpiredBreakerAlone) {
  Surroundings env;
  UpstreamConfig u;
  u.id = "edge";
  UpstreamPool pool(u, PoolSettings{}, std::unexpected("unused"), env.environment());
  pool.record_success(12.0);
  for (int i = 0; i < 3; ++i) pool.record_failure();
  env.advance(31s);
  EXPECT_EQ(pool.try_connect_ewma_ms(), 12.0);
  pool.record_failure();
  ASSERT_TRUE(pool.health().open_until.has_value());
  EXPECT_GT(*pool.health().open_until, pool.now()) << "the fourth failure in a row opens the breaker again";
}

// ---- the opener state machine with scripted attempts ----------------------------------------------

TEST(UpstreamOpener, TextsOfBothOpeners) {
  struct Case {
    const char* what;
    bool a_degraded;
    std::optional<std::string> fallback;
    std::vector<bool> a_results, b_results;  // per attempt on that pool, in order
    std::string served;                      // empty: failed
    std::vector<std::string> pooled;         // warn lines then the error (or nothing)
    std::vector<std::string> dedicated;
  };
  const Case cases[] = {
      {"requested works", false, "b", {true}, {}, "a", {}, {}},
      {"degraded: served by the fallback", true, "b", {}, {true}, "b",
       {"warn: ctx: tunnel(a) degraded; opening on fallback tunnel(b)"},
       {"warn: ctx: tunnel(a) degraded; opening dedicated stream on fallback tunnel(b)"}},
      {"degraded, fallback fails, original probed and works", true, "b", {true}, {false}, "a",
       {"warn: ctx: tunnel(a) degraded; opening on fallback tunnel(b)",
        "warn: ctx: fallback tunnel(b) failed (B1); probing original tunnel(a) once"},
       {"warn: ctx: tunnel(a) degraded; opening dedicated stream on fallback tunnel(b)",
        "warn: ctx: dedicated fallback tunnel(b) failed (B1); probing original tunnel(a) once"}},
      {"degraded and both fail", true, "b", {false}, {false}, "",
       {"warn: ctx: tunnel(a) degraded; opening on fallback tunnel(b)",
        "warn: ctx: fallback tunnel(b) failed (B1); probing original tunnel(a) once",
        "ctx: fallback tunnel(b) failed: B1; original tunnel(a) failed: A1"},
       {"warn: ctx: tunnel(a) degraded; opening dedicated stream on fallback tunnel(b)",
        "warn: ctx: dedicated fallback tunnel(b) failed (B1); probing original tunnel(a) once",
        "ctx: dedicated fallback tunnel(b) failed: B1; original tunnel(a) failed: A1"}},
      {"requested fails, fallback works", false, "b", {false}, {true}, "b",
       {"warn: ctx: tunnel(a) failed (A1); trying fallback tunnel(b)"},
       {"warn: ctx: dedicated tunnel(a) failed (A1); trying fallback tunnel(b)"}},
      {"both fail", false, "b", {false}, {false}, "",
       {"warn: ctx: tunnel(a) failed (A1); trying fallback tunnel(b)",
        "ctx: tunnel(a) failed: A1; fallback tunnel(b) failed: B1"},
       {"warn: ctx: dedicated tunnel(a) failed (A1); trying fallback tunnel(b)",
        "ctx: dedicated tunnel(a) failed: A1; fallback tunnel(b) failed: B1"}},
      {"no fallback configured", false, std::nullopt, {false}, {}, "", {"ctx: tunnel(a) failed: A1"},
       {"ctx: dedicated tunnel(a) failed: A1"}},
      {"fallback is the requested upstream", true, "a", {false}, {}, "", {"ctx: tunnel(a) failed: A1"},
       {"ctx: dedicated tunnel(a) failed: A1"}},
      {"fallback without a pool", false, "zz", {false}, {}, "", {"ctx: tunnel(a) failed: A1"},
       {"ctx: dedicated tunnel(a) failed: A1"}},
  };
  for (const Case& c : cases) {
    for (const OpenerKind kind : {OpenerKind::kPooled, OpenerKind::kDedicated}) {
      SCOPED_TRACE(std::string(c.what) + (kind == OpenerKind::kPooled ? " (pooled)" : " (dedicated)"));
      IoThreads rt;
      Surroundings env;
      std::vector<std::shared_ptr<UpstreamPool>> pools;
      for (const char* id : {"a", "b"}) {
        UpstreamConfig u;
        u.id = id;
        pools.push_back(std::make_shared<UpstreamPool>(u, PoolSettings{}, std::unexpected("unused"), env.environment()));
      }
      if (c.a_degraded) {
        for (int i = 0; i < 3; ++i) pools[0]->record_failure();
      }
      (void)env.taken();
      const UpstreamPoolTable table(pools);
      std::map<std::string, std::size_t> calls;
      OpenAttempt attempt = [&](std::shared_ptr<UpstreamPool> pool) -> asio::awaitable<std::expected<void, IoError>> {
        const std::string& id = pool->id();
        const auto& results = id == "a" ? c.a_results : c.b_results;
        const std::size_t n = calls[id]++;
        if (n < results.size() && results[n]) co_return std::expected<void, IoError>{};
        co_return std::unexpected(make_io_error(std::errc::io_error, id == "a" ? "A1" : "B1"));
      };
      auto served = rt.run(open_with_fallback(kind, "ctx", table, "a", c.fallback, attempt));
      std::vector<std::string> lines = env.taken();
      if (!served) lines.push_back(served.error().message);
      EXPECT_EQ(served.value_or(""), c.served);
      EXPECT_EQ(lines, kind == OpenerKind::kPooled ? c.pooled : c.dedicated);
    }
  }
}

TEST(UpstreamOpener, NoPoolForTheRequestedUpstream) {
  IoThreads rt;
  const UpstreamPoolTable table({});
  auto served = rt.run(open_with_fallback(OpenerKind::kPooled, "ctx", table, "x", std::nullopt,
                                          [](std::shared_ptr<UpstreamPool>) -> asio::awaitable<std::expected<void, IoError>> {
                                            co_return std::expected<void, IoError>{};
                                          }));
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message, "ctx: no pool for upstream `x`");
}

TEST(UpstreamOpener, DegradedTrafficReturnsAfterThirtySeconds) {
  Surroundings env;
  UpstreamConfig u;
  u.id = "a";
  UpstreamPool pool(u, PoolSettings{}, std::unexpected("unused"), env.environment());
  for (int i = 0; i < 3; ++i) pool.record_failure();
  EXPECT_EQ(env.count_containing("circuit breaker tripped after 3 consecutive failures; retrying in 30 s"), 1u);
  EXPECT_TRUE(is_degraded(pool));
  env.advance(29s);
  EXPECT_TRUE(is_degraded(pool));
  env.advance(1s);
  EXPECT_FALSE(is_degraded(pool));
  EXPECT_EQ(pool.health().consecutive_failures, 0u);
}

// ---- a cloak server in this process ----------------------------------------------------------

asio::awaitable<void> echo_or_drop(ServerStream s) {
  if (s.request.port != kEchoPort) co_return;
  while (auto m = co_await s.stream.receive()) {
    if (m->kind == Kind::kData && !co_await s.stream.send(m->data)) break;
    if (m->kind != Kind::kData) break;
  }
}

// Echo streams on port 7, streams dropped at once on port 13.
class TestServer : public testing::CloakTestServer {
 public:
  explicit TestServer(asio::io_context& io) : CloakTestServer(io, echo_or_drop) {}
};

std::vector<std::uint8_t> open_frame(std::uint16_t port) {
  OpenRequest r{OpenRequest::Command::Connect, {TargetAddress::Ipv4{{127, 0, 0, 1}}}, port, 0, {}};
  return *encode_open(r);
}

UpstreamConfig reality_upstream(std::string id, const TestServer& server, std::vector<SocketAddress> pinned) {
  UpstreamConfig u;
  u.id = std::move(id);
  u.server = server.address().to_string();
  u.sni = std::string(testing::kCloakTestServerName);
  u.uuid = std::string(testing::kCloakTestUser);
  u.verify_cert = false;
  u.mode = UpstreamMode::kReality;
  u.masquerade_domain = "www.masquerade.example";
  u.reality_public_key = server.reality_public_key();
  u.pinned_addresses = std::move(pinned);
  return u;
}

std::shared_ptr<UpstreamPool> make_pool(const UpstreamConfig& u, PoolSettings settings, Surroundings& env,
                                        HeartbeatTiming heartbeat = {.interval = 50ms, .pong_deadline = 5s}) {
  return std::make_shared<UpstreamPool>(u, settings, prepare_upstream_handshake(u), env.environment(heartbeat));
}

// One round trip of `text` on an echo stream.
asio::awaitable<std::string> echo(MuxStream& s, std::string text) {
  if (!co_await s.send(as_bytes(text))) co_return "send failed";
  auto m = co_await s.receive();
  if (!m) co_return "closed";
  if (m->kind != Kind::kData) co_return "ended";
  co_return std::string(m->data.begin(), m->data.end());
}

class PoolWithServer : public ::testing::Test {
 protected:
  IoThreads rt;
  TestServer server{rt.io()};
  Surroundings env;

  std::shared_ptr<UpstreamPool> pool(PoolSettings settings, HeartbeatTiming heartbeat = {.interval = 50ms,
                                                                                         .pong_deadline = 5s}) {
    return make_pool(reality_upstream("edge", server, {server.address()}), settings, env, heartbeat);
  }
  PooledStream acquire(const std::shared_ptr<UpstreamPool>& p, std::uint16_t port = kEchoPort) {
    auto s = rt.run(acquire_stream(p, "test", open_frame(port)));
    EXPECT_TRUE(s.has_value()) << s.error().message;
    return std::move(*s);
  }
};

TEST_F(PoolWithServer, RoundRobinAndStreamsOnAPrunedEntryKeepWorking) {
  auto p = pool({.min_size = 0, .max_size = 2, .max_streams_per_conn = 8, .idle_timeout = 90s, .session_rotation_secs = {}});
  // Two connections: the first acquisition dials, the pool has room, so does the second (an entry
  // with room is preferred only when one exists; make the first full).
  auto first = acquire(p);
  ASSERT_EQ(warm_count(*p), 1u);
  auto second_conn = rt.run(connect_dispatcher(p));
  ASSERT_TRUE(second_conn.has_value());
  p->add_entry(*second_conn);
  // Successive acquisitions alternate between the two connections.
  auto a = acquire(p);
  auto b = acquire(p);
  auto c = acquire(p);
  EXPECT_EQ(server.accepted(), 2u);
  EXPECT_EQ(rt.run(echo(a.stream, "a")), "a");
  EXPECT_EQ(rt.run(echo(b.stream, "b")), "b");
  // The first connection (at the front) serves a and goes to the back, then the second serves b,
  // then the first again; each connection numbers its streams 1, 3, 5, ...
  EXPECT_EQ(a.stream.id(), 3u);
  EXPECT_EQ(b.stream.id(), 1u);
  EXPECT_EQ(c.stream.id(), 5u);

  // Idle for longer than the timeout: both entries are dropped at the next acquisition, which
  // dials; the streams already open keep working.
  env.advance(91s);
  auto d = acquire(p);
  EXPECT_EQ(server.accepted(), 3u);
  EXPECT_EQ(warm_count(*p), 1u);
  EXPECT_EQ(rt.run(echo(first.stream, "still")), "still");
  EXPECT_EQ(rt.run(echo(c.stream, "here")), "here");
  EXPECT_EQ(rt.run(echo(d.stream, "new")), "new");
}

TEST_F(PoolWithServer, RotationAndDeadEntriesArePruned) {
  auto p = pool({.min_size = 0, .max_size = 4, .max_streams_per_conn = 8, .idle_timeout = 1000s, .session_rotation_secs = 100});
  auto s = acquire(p);
  // Rotation 100 with the fraction 0.5: 100 - 25 + 25 = 100 s.
  env.advance(99s);
  (void)acquire(p);
  EXPECT_EQ(server.accepted(), 1u);
  env.advance(2s);
  auto on_second = acquire(p);
  EXPECT_EQ(server.accepted(), 2u);
  EXPECT_EQ(rt.run(echo(s.stream, "old")), "old");

  // A connection the server ends is dropped and replaced once the client has seen its end (a
  // stream on it then sees it too).
  server.close_connection(1);
  const auto sees_the_end = [](MuxStream& st) -> asio::awaitable<bool> {
    for (;;) {
      auto m = co_await st.receive();
      if (!m) co_return true;
    }
  };
  ASSERT_TRUE(rt.run(sees_the_end(on_second.stream)));
  auto t = acquire(p);
  EXPECT_EQ(rt.run(echo(t.stream, "fresh")), "fresh");
  EXPECT_EQ(warm_count(*p), 1u);
}

TEST_F(PoolWithServer, FullPoolWaitsUntilAStreamEnds) {
  auto p = pool({.min_size = 0, .max_size = 2, .max_streams_per_conn = 1, .idle_timeout = 90s, .session_rotation_secs = {}});
  auto a = acquire(p);
  auto b = acquire(p);
  EXPECT_EQ(server.accepted(), 2u);
  auto acquire_third = [p]() -> asio::awaitable<std::optional<std::expected<PooledStream, IoError>>> {
    co_return co_await acquire_stream(p, "test", open_frame(kEchoPort));
  };
  auto third = asio::co_spawn(rt.io(), acquire_third(), asio::use_future);
  EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
  { auto gone = std::move(a); }
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  auto c = *third.get();
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(server.accepted(), 2u);
  EXPECT_EQ(rt.run(echo(c->stream, "c")), "c");
}

// What `n` acquisitions started at once came to: all of them echo once on their stream.
struct ConcurrentAcquisitions {
  std::size_t ok = 0;
  std::size_t most_held = 0;  // streams held at once, counted where the pool hands them out
};

ConcurrentAcquisitions acquire_at_once(IoThreads& rt, const std::shared_ptr<UpstreamPool>& p, std::size_t n) {
  std::atomic<std::size_t> ok{0};
  std::atomic<std::size_t> done{0};
  // Counted where the pool hands streams out: the server's handlers end a moment after the client
  // lets go of a stream, so a count there can overlap a stream and its successor.
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> most_held{0};
  for (std::size_t i = 0; i < n; ++i) {
    asio::co_spawn(
        rt.io(),
        [&, i]() -> asio::awaitable<void> {
          auto s = co_await acquire_stream(p, "test", open_frame(kEchoPort));
          if (s) {
            const std::size_t now_held = ++held;
            for (std::size_t seen = most_held.load(); now_held > seen && !most_held.compare_exchange_weak(seen, now_held);) {
            }
            if (co_await echo(s->stream, "n" + std::to_string(i)) == "n" + std::to_string(i)) ++ok;
            --held;
          } else {
            ADD_FAILURE() << s.error().message;
          }
          ++done;
        },
        asio::detached);
  }
  EXPECT_TRUE(eventually([&] { return done.load() == n; })) << done.load();
  return {.ok = ok.load(), .most_held = most_held.load()};
}

TEST_F(PoolWithServer, ManyConcurrentAcquisitionsStayWithinTheLimits) {
  constexpr std::size_t kTasks = 200;
  auto p = pool({.min_size = 4, .max_size = 4, .max_streams_per_conn = 8, .idle_timeout = 90s, .session_rotation_secs = {}});
  rt.run(warm_up(std::make_shared<const UpstreamPoolTable>(std::vector{p}), [](std::string_view) {}));
  ASSERT_EQ(warm_count(*p), 4u);
  const auto got = acquire_at_once(rt, p, kTasks);
  EXPECT_EQ(got.ok, kTasks);
  // A full pool waits for room instead of dialling, and no connection carries more than 8.
  EXPECT_EQ(server.accepted(), 4u);
  EXPECT_LE(got.most_held, 4u * 8u);
  EXPECT_GT(got.most_held, 8u);
  EXPECT_EQ(warm_count(*p), 4u);
}

// Streams opened at once on a cold pool: connections dialled in parallel count against the pool's
// size, and a waiting stream dials only when the dials in progress cannot take it.
TEST_F(PoolWithServer, AColdPoolDialsOnlyTheConnectionsTheWaitingStreamsNeed) {
  struct Row {
    std::size_t streams;
    std::size_t most_dialled;
  };
  for (const Row row : {Row{3, 1}, Row{12, 2}, Row{200, 4}}) {
    SCOPED_TRACE(row.streams);
    const std::size_t before = server.accepted();
    auto p = pool({.min_size = 0, .max_size = 4, .max_streams_per_conn = 8, .idle_timeout = 90s, .session_rotation_secs = {}});
    EXPECT_EQ(acquire_at_once(rt, p, row.streams).ok, row.streams);
    EXPECT_GE(server.accepted() - before, 1u);
    EXPECT_LE(server.accepted() - before, row.most_dialled);
    EXPECT_LE(warm_count(*p), row.most_dialled);
  }
}

// The server refuses streams above its own limit with a reset as they open: a pool allowing more
// per connection must hold to the server's smaller number and dial another connection instead.
TEST_F(PoolWithServer, TheServersSmallerStreamLimitRules) {
  server.settings().caps = default_server_caps();
  server.settings().caps->max_streams = 3;
  server.settings().max_streams = 3;
  auto p = pool({.min_size = 0, .max_size = 4, .max_streams_per_conn = 8, .idle_timeout = 90s, .session_rotation_secs = {}});
  std::vector<PooledStream> held;
  for (int i = 0; i < 6; ++i) held.push_back(acquire(p));
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(rt.run(echo(held[i].stream, "s" + std::to_string(i))), "s" + std::to_string(i));
  }
  EXPECT_EQ(server.accepted(), 2u);
}

TEST_F(PoolWithServer, WarmUpLineAndCount) {
  std::vector<std::shared_ptr<UpstreamPool>> pools{
      make_pool(reality_upstream("one", server, {server.address()}),
                {.min_size = 2, .max_size = 4, .max_streams_per_conn = 8, .idle_timeout = 90s, .session_rotation_secs = {}}, env),
      make_pool(reality_upstream("none", server, {server.address()}),
                {.min_size = 0, .max_size = 4, .max_streams_per_conn = 8, .idle_timeout = 90s, .session_rotation_secs = {}}, env),
  };
  auto table = std::make_shared<const UpstreamPoolTable>(pools);
  std::vector<std::string> info;
  const auto before = transport_counters().get(Counter::reality_handshakes_ok);
  rt.run(warm_up(table, [&](std::string_view l) { info.emplace_back(l); }));
  EXPECT_EQ(info, std::vector<std::string>{"ivek-client warm pool: 2 pre-handshaked Quellan connection(s) across 2 upstream(s)"});
  EXPECT_EQ(warm_count(*pools[0]), 2u);
  EXPECT_EQ(warm_count(*pools[1]), 0u);
  EXPECT_GE(transport_counters().get(Counter::reality_handshakes_ok) - before, 2u);
  // Warm-up does not touch the health.
  EXPECT_EQ(pools[0]->health().connect_ewma_ms, 0);
  EXPECT_EQ(env.count_containing("resolved connected to " + server.address().to_string()), 2u);
}

TEST_F(PoolWithServer, DedicatedStreamsAreNeverPooled) {
  auto p = pool({.min_size = 0, .max_size = 4, .max_streams_per_conn = 8, .idle_timeout = 90s, .session_rotation_secs = {}});
  auto s = rt.run(open_dedicated_stream(p, "udp", open_frame(kEchoPort)));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(warm_count(*p), 0u);
  EXPECT_EQ(rt.run(echo(s->stream, "x")), "x");
  EXPECT_GT(p->health().connect_ewma_ms, 0);
}

TEST_F(PoolWithServer, HeartbeatRetiresAConnectionWhoseServerStoppedAnswering) {
  server.settings().answer_heartbeats = false;
  auto p = pool({.min_size = 0, .max_size = 4, .max_streams_per_conn = 8, .idle_timeout = 90s, .session_rotation_secs = {}},
                {.interval = 100ms, .pong_deadline = 200ms});
  auto s = acquire(p);
  ASSERT_TRUE(eventually([&] { return env.count_containing("heartbeat timed out") > 0; }));
  std::this_thread::sleep_for(300ms);  // a second line would have come by now
  EXPECT_EQ(env.count_containing("upstream `edge` heartbeat timed out; retiring pooled dispatcher"), 1u);
  // The stream open on it keeps working; the next acquisition dials a new connection.
  EXPECT_EQ(rt.run(echo(s.stream, "alive")), "alive");
  (void)acquire(p);
  EXPECT_EQ(server.accepted(), 2u);
}

TEST_F(PoolWithServer, AnsweredHeartbeatsKeepTheConnection) {
  auto p = pool({.min_size = 0, .max_size = 4, .max_streams_per_conn = 8, .idle_timeout = 90s, .session_rotation_secs = {}},
                {.interval = 50ms, .pong_deadline = 500ms});
  (void)acquire(p);
  std::this_thread::sleep_for(400ms);
  (void)acquire(p);
  EXPECT_EQ(server.accepted(), 1u);
  EXPECT_EQ(env.count_containing("heartbeat"), 0u);
}

TEST_F(PoolWithServer, CapsFailuresFailTheSetup) {
  server.settings().caps = ControlFrame::Caps{.version = 1, .flags = 1, .max_streams = 64, .max_inflight_bytes = 0, .hop_count = 1};
  auto p = pool({.min_size = 0, .max_size = 4, .max_streams_per_conn = 8, .idle_timeout = 90s, .session_rotation_secs = {}});
  auto d = rt.run(connect_dispatcher(p));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message, "server CAPS violates v0 (version=1)");
}

TEST_F(PoolWithServer, TwoFailedSetupsEndTheAcquisitionAndCountForTheBreaker) {
  server.settings().caps = ControlFrame::Caps{.version = 1, .flags = 1, .max_streams = 64, .max_inflight_bytes = 0, .hop_count = 1};
  auto p = pool({.min_size = 0, .max_size = 4, .max_streams_per_conn = 8, .idle_timeout = 90s, .session_rotation_secs = {}});
  auto s = rt.run(acquire_stream(p, "open SOCKS TCP stream", open_frame(kEchoPort)));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "open SOCKS TCP stream: acquire upstream: server CAPS violates v0 (version=1)");
  EXPECT_EQ(env.count_containing(
                "upstream `edge`: acquire failed (attempt 1/2), retrying in 750ms: server CAPS violates v0 (version=1)"),
            1u);
  EXPECT_EQ(p->health().consecutive_failures, 2u);
  auto d = rt.run(open_dedicated_stream(p, "udp", open_frame(kEchoPort)));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message, "udp: acquire dedicated upstream: server CAPS violates v0 (version=1)");
  EXPECT_EQ(env.count_containing("circuit breaker tripped after 3 consecutive failures; retrying in 30 s"), 1u);
  EXPECT_TRUE(is_degraded(*p));
}

TEST_F(PoolWithServer, ConfirmedConnectWithoutConfirmationFlag) {
  auto p = pool({.min_size = 0, .max_size = 4, .max_streams_per_conn = 8, .idle_timeout = 90s, .session_rotation_secs = {}});
  auto fb = make_pool(reality_upstream("spare", server, {server.address()}),
                      {.min_size = 0, .max_size = 4, .max_streams_per_conn = 8, .idle_timeout = 90s, .session_rotation_secs = {}}, env);
  auto table = std::make_shared<const UpstreamPoolTable>(std::vector{p, fb});
  // The server says nothing on an echo stream: established after the short watch, no bytes.
  auto quiet = rt.run(open_confirmed_connect("http", open_frame(kEchoPort), table, "edge", "spare"));
  ASSERT_TRUE(quiet.has_value()) << quiet.error().message;
  EXPECT_TRUE(quiet->first_bytes.empty());
  EXPECT_EQ(quiet->opened.upstream_id, "edge");
  // A stream the server drops at once: charged to edge, retried on spare, which drops it too.
  auto dropped = rt.run(open_confirmed_connect("http", open_frame(kDropPort), table, "edge", "spare"));
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error().message, "http: fallback tunnel(spare) closed during HTTP CONNECT setup");
  EXPECT_EQ(env.count_containing("warn: http: tunnel(edge) closed during HTTP CONNECT setup; retrying fallback tunnel(spare)"), 1u);
  EXPECT_EQ(p->health().consecutive_failures, 1u);
  EXPECT_EQ(fb->health().consecutive_failures, 0u);
  auto alone = rt.run(open_confirmed_connect("http", open_frame(kDropPort), table, "edge", std::nullopt));
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(alone.error().message, "http: tunnel(edge) closed during HTTP CONNECT setup");
}

TEST_F(PoolWithServer, FallbackOpenerServesFromTheSpareWhileDegraded) {
  auto a = pool({.min_size = 0, .max_size = 4, .max_streams_per_conn = 8, .idle_timeout = 90s, .session_rotation_secs = {}});
  auto b = make_pool(reality_upstream("spare", server, {server.address()}),
                     {.min_size = 0, .max_size = 4, .max_streams_per_conn = 8, .idle_timeout = 90s, .session_rotation_secs = {}}, env);
  auto table = std::make_shared<const UpstreamPoolTable>(std::vector{a, b});
  for (int i = 0; i < 3; ++i) a->record_failure();
  auto s = rt.run(open_stream_with_fallback("socks", open_frame(kEchoPort), table, "edge", "spare"));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->upstream_id, "spare");
  EXPECT_EQ(env.count_containing("warn: socks: tunnel(edge) degraded; opening on fallback tunnel(spare)"), 1u);
  env.advance(30s);
  auto back = rt.run(open_stream_with_fallback("socks", open_frame(kEchoPort), table, "edge", "spare"));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->upstream_id, "edge");
  EXPECT_EQ(rt.run(echo(back->stream.stream, "home")), "home");
}

// ---- the address race ------------------------------------------------------------------------

// A loopback port with nothing listening: connections are refused at once.
SocketAddress refused_address(asio::io_context& io) {
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const SocketAddress out{IpAddress::v4(127, 0, 0, 1), a.local_endpoint().port()};
  a.close();
  return out;
}

TEST(UpstreamRace, RefusedPinnedAddressesGetOneFreshLookup) {
  IoThreads rt;
  Surroundings env;
  const SocketAddress r1 = refused_address(rt.io());
  const SocketAddress r2 = refused_address(rt.io());
  UpstreamConfig u;
  u.id = "edge";
  u.server = r1.to_string();  // an IP literal: the fresh lookup returns it again, without DNS
  u.sni = "edge.test";
  u.uuid = std::string(testing::kCloakTestUser);
  u.verify_cert = false;
  u.pinned_addresses = {r1, r2};
  auto p = make_pool(u, {}, env);
  const auto before = transport_counters().get(Counter::reconnect_attempts);
  auto d = rt.run(connect_dispatcher(p));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message, "upstream `edge`: fresh DNS produced no new addresses");
  EXPECT_EQ(env.taken(),
            std::vector<std::string>{"upstream `edge`: all 2 pinned IP(s) failed — performing fresh DNS lookup"});
  EXPECT_EQ(transport_counters().get(Counter::reconnect_attempts) - before, 1u);

  // Without pinned addresses the live resolution is raced once, and its failure is the error.
  u.pinned_addresses.clear();
  auto live = rt.run(connect_dispatcher(make_pool(u, {}, env)));
  ASSERT_FALSE(live.has_value());
  EXPECT_TRUE(live.error().message.starts_with(r1.to_string() + ": transport I/O: ")) << live.error().message;
  EXPECT_TRUE(env.taken().empty());
}

TEST(UpstreamRace, FreshLookupFindsANewAddress) {
  IoThreads rt;
  Surroundings env;
  TestServer server(rt.io());
  const SocketAddress refused = refused_address(rt.io());
  UpstreamConfig u = reality_upstream("edge", server, {refused});
  u.server = server.address().to_string();
  auto p = make_pool(u, {}, env);
  auto d = rt.run(connect_dispatcher(p));
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_EQ(env.taken(), (std::vector<std::string>{
                             "upstream `edge`: all 1 pinned IP(s) failed — performing fresh DNS lookup",
                             "upstream `edge`: fresh DNS connected to " + server.address().to_string(),
                             "upstream `edge`: fresh DNS connected",
                         }));
}

TEST(UpstreamRace, ASilentServerCostsFourSecondsPerAddressInParallel) {
  IoThreads rt;
  Surroundings env;
  // Accepts (the kernel completes the TCP handshake) and never says a word.
  tcp::acceptor silent(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  silent.listen();
  TestServer server(rt.io());
  const SocketAddress quiet{IpAddress::v4(127, 0, 0, 1), silent.local_endpoint().port()};
  UpstreamConfig u = reality_upstream("edge", server, {quiet, refused_address(rt.io())});
  u.server = server.address().to_string();
  auto p = make_pool(u, {}, env);
  const auto started = std::chrono::steady_clock::now();
  auto d = rt.run(connect_dispatcher(p));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(d.has_value()) << d.error().message;
  // Both pinned addresses at once: the refused one fails at once, the silent one after 4 s; then
  // the fresh lookup's address connects within the rest of the 8 s.
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 8s);
  EXPECT_EQ(env.count_containing("fresh DNS connected to " + server.address().to_string()), 1u);
}

}  // namespace
}  // namespace ivek
