// ivek-pool-bench: new streams on a warm upstream pool against a real ivek-server, beside plain
// TCP connections to the same echo target; the client end of bench/pool_streams.sh.
//
//   echo        listens on a loopback port, prints "echo <port>" and echoes every connection
//   run <client config> <echo port> <streams> <concurrency>
//               warms the pool of the configuration's first upstream, then measures `streams`
//               round trips one after another and `streams` more with `concurrency` running at
//               once, as plain TCP (connect, 64 bytes there and back, close) and as pool streams
//               (acquire_stream with a Connect to the echo port, 64 bytes there and back, drop);
//               one after another, plain and pool take turns in 20 blocks
//
// Each measurement prints "<what> <sequential|concurrent> streams=<n> seconds=<s> p50_ms=<m>
// p99_ms=<m>"; a round trip's time runs from before the connect or acquisition to after the close.
// The client side runs on the client's own runtime (one worker thread per core).
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cstdlib>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ivek-client/runtime.h"
#include "ivek-client/upstream/upstream_pool.h"
#include "ivek-cloak/testing/loopback.h"
#include "ivek-platform/listener.h"

namespace ivek {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kMessageLen = 64;
constexpr std::size_t kWarmRounds = 200;
// How many turns the one-at-a-time plain and pool round trips take.
constexpr std::size_t kSequentialBlocks = 20;

// ---- the echo target

asio::awaitable<void> serve_echo(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(kNoThrow);
    if (ec) continue;  // e.g. out of descriptors for a moment; the next accept may work
    s.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), testing::echo_stream(std::move(s)), asio::detached);
  }
}

int run_echo() {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  if (listen_tcp(acceptor, tcp::endpoint(asio::ip::address_v4::loopback(), 0))) return 1;
  std::printf("echo %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(io, serve_echo(acceptor), asio::detached);
  io.run();
  return 0;
}

// ---- one round trip each way

const std::vector<std::uint8_t> kMessage(kMessageLen, 0x5a);

asio::awaitable<bool> plain_round_trip(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), kNoThrow);
  if (cec) co_return false;
  std::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(kMessage), kNoThrow);
  if (wec) co_return false;
  std::array<std::uint8_t, kMessageLen> back{};
  auto [rec, rn] = co_await asio::async_read(s, asio::buffer(back), kNoThrow);
  co_return !rec;
}

asio::awaitable<bool> pool_round_trip(std::shared_ptr<UpstreamPool> pool, std::vector<std::uint8_t> open_frame) {
  auto opened = co_await acquire_stream(std::move(pool), "pool bench", std::move(open_frame));
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message.c_str());
    co_return false;
  }
  if (!co_await opened->stream.send(kMessage)) co_return false;
  std::size_t got = 0;
  while (got < kMessageLen) {
    auto m = co_await opened->stream.receive();
    if (!m || m->kind != StreamMessage::Kind::kData) co_return false;
    got += m->data.size();
  }
  co_return true;  // dropping the stream resets it
}

// ---- measurements

struct Figures {
  std::size_t streams = 0;
  double seconds = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

double percentile(std::vector<double>& sorted, double q) {
  const auto rank = static_cast<std::size_t>(q * static_cast<double>(sorted.size()) + 0.999999);
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// Asio 1.22 channels need a value beside the error code.
using DoneQueue = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

// What the tasks of one measurement share; it outlives them (measure waits for the last).
struct Shared {
  std::vector<double> ms;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> running{0};
  std::atomic<bool> failed{false};
  DoneQueue done;
  Shared(const asio::any_io_executor& ex, std::size_t total, std::size_t tasks) : ms(total), running(tasks), done(ex, 1) {}
};

// Takes the next index until none is left; the last task to end says so.
template <typename RoundTrip>
asio::awaitable<void> take_rounds(RoundTrip& round_trip, Shared& shared) {
  for (std::size_t i = shared.next++; i < shared.ms.size() && !shared.failed; i = shared.next++) {
    const auto t0 = Clock::now();
    const bool ok = co_await round_trip();
    shared.ms[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!ok) shared.failed = true;
  }
  if (--shared.running == 0) shared.done.try_send(std::error_code{}, true);
}

// The times of a measurement's round trips and the time it took as a whole.
struct Samples {
  std::vector<double> ms;
  double seconds = 0;

  void add(const Samples& more) {
    ms.insert(ms.end(), more.ms.begin(), more.ms.end());
    seconds += more.seconds;
  }
  [[nodiscard]] Figures figures() const {
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return {.streams = sorted.size(),
            .seconds = seconds,
            .p50_ms = percentile(sorted, 0.50),
            .p99_ms = percentile(sorted, 0.99)};
  }
};

// `total` round trips, `concurrency` at once.
template <typename RoundTrip>
asio::awaitable<std::optional<Samples>> measure(RoundTrip round_trip, std::size_t total, std::size_t concurrency) {
  const auto executor = co_await asio::this_coro::executor;
  Shared shared(executor, total, concurrency);
  const auto started = Clock::now();
  for (std::size_t w = 0; w < concurrency; ++w) {
    asio::co_spawn(executor, take_rounds(round_trip, shared), asio::detached);
  }
  std::error_code ignored;
  (void)co_await shared.done.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
  if (shared.failed) co_return std::nullopt;
  co_return Samples{.ms = std::move(shared.ms), .seconds = std::chrono::duration<double>(Clock::now() - started).count()};
}

void print(const char* what, const char* how, const Figures& f) {
  std::printf("%s %s streams=%zu seconds=%.3f p50_ms=%.4f p99_ms=%.4f\n", what, how, f.streams, f.seconds, f.p50_ms,
              f.p99_ms);
  std::fflush(stdout);
}

struct RunArgs {
  std::string config_path;
  std::uint16_t echo_port = 0;
  std::size_t streams = 0;
  std::size_t concurrency = 0;
};

asio::awaitable<int> run_main(RunArgs a) {
  std::ifstream in(a.config_path);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto config = load_client_config(text, kStderrWarnings);
  if (!config || config->upstreams.empty()) {
    std::fprintf(stderr, "config: %s\n", config ? "no upstream" : config.error().c_str());
    co_return 1;
  }
  for (UpstreamConfig& u : config->upstreams) {
    if (auto literal = parse_socket_address(u.server)) u.pinned_addresses = {*literal};
  }
  PoolEnvironment env;
  // Nothing is resolved: the servers are IP literals, pinned above.
  env.public_resolvers = {.primary = {IpAddress::v4(127, 0, 0, 1), 9}, .fallbacks = {}};
  const auto table = build_pool_table(*config, env);
  co_await warm_up(table, [](std::string_view line) { print_info(line); });
  const std::shared_ptr<UpstreamPool> pool = table->pools().front();

  const std::vector<std::uint8_t> open_frame = *encode_open({.command = OpenRequest::Command::Connect,
                                                             .target = {TargetAddress::Ipv4{{127, 0, 0, 1}}},
                                                             .port = a.echo_port,
                                                             .flags = 0,
                                                             .initial_data = {}});
  auto plain = [port = a.echo_port] { return plain_round_trip(port); };
  auto tunnelled = [&pool, &open_frame] { return pool_round_trip(pool, open_frame); };

  // Untimed rounds first: caches, the server's allocator, the kernel's socket tables.
  for (std::size_t concurrency : {std::size_t{1}, a.concurrency}) {
    auto warm_plain = co_await measure(plain, kWarmRounds, concurrency);
    auto warm_pool = co_await measure(tunnelled, kWarmRounds, concurrency);
    if (!warm_plain || !warm_pool) {
      std::fprintf(stderr, "warm-up: a round trip failed\n");
      co_return 1;
    }
  }
  // One at a time, plain and pool round trips take turns in blocks, so both see the same moments
  // of the machine: on a shared guest the plain median alone moves by half from one minute to the
  // next, and the difference of the two medians is the figure that matters.
  Samples plain_seq;
  Samples pool_seq;
  for (std::size_t block = 0; block < kSequentialBlocks; ++block) {
    const std::size_t n = a.streams / kSequentialBlocks + (block < a.streams % kSequentialBlocks ? 1 : 0);
    auto p = co_await measure(plain, n, 1);
    auto t = co_await measure(tunnelled, n, 1);
    if (!p || !t) {
      std::fprintf(stderr, "sequential: a round trip failed\n");
      co_return 1;
    }
    plain_seq.add(*p);
    pool_seq.add(*t);
  }
  print("plain", "sequential", plain_seq.figures());
  print("pool", "sequential", pool_seq.figures());
  auto plain_conc = co_await measure(plain, a.streams, a.concurrency);
  if (!plain_conc) {
    std::fprintf(stderr, "plain concurrent: a round trip failed\n");
    co_return 1;
  }
  print("plain", "concurrent", plain_conc->figures());
  auto pool_conc = co_await measure(tunnelled, a.streams, a.concurrency);
  if (!pool_conc) {
    std::fprintf(stderr, "pool concurrent: a round trip failed\n");
    co_return 1;
  }
  print("pool", "concurrent", pool_conc->figures());
  std::printf("warm connections after the run: %zu\n", warm_count(*pool));
  co_return 0;
}

}  // namespace
}  // namespace ivek

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "echo") == 0) return ivek::run_echo();
  if (argc == 6 && std::strcmp(argv[1], "run") == 0) {
    ivek::RunArgs a{argv[2], static_cast<std::uint16_t>(std::stoul(argv[3])), std::stoul(argv[4]),
                    std::stoul(argv[5])};
    ivek::Runtime runtime(std::max(2u, std::thread::hardware_concurrency()));
    const int status = runtime.run(ivek::run_main(std::move(a)));
    // The pool's connections and heartbeats still run, and like the client's they are never torn
    // down: the process ends here.
    std::fflush(stdout);
    std::_Exit(status);
  }
  std::fprintf(stderr, "usage: ivek-pool-bench echo | run <client config> <echo port> <streams> <concurrency>\n");
  return 2;
}
