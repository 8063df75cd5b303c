// ivek-tunnel-bench: the client end and the targets of bench/tunnel_throughput.sh.
//
//   target                 listens on two loopback ports and prints "sink <port>" and
//                          "source <port>": the sink discards what it reads; the source reads an
//                          8-byte big-endian count and sends that many bytes, then closes
//   tunnel <server> <reality public key hex> <uuid> <up|down> <streams> <bytes> <target port>
//                          one cloak connection to ivek-server, `streams` Connect streams to the
//                          sink (up) or the source (down) moving `bytes` in total
//   plain <port> <up|down> <bytes>
//                          the same transfer over one plain TCP connection (loopback baseline,
//                          or stunnel's client port)
//   setup <server> <reality public key hex> <uuid> <count>
//                          connection set-ups (TCP, handshake, authentication, Caps), one after
//                          another
//
// Transfers print "bytes=<n> seconds=<s> cpu=<s>", with this process's CPU time (user + system)
// over the transfer; set-ups print "median_ms=<m> p99_ms=<p>".
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ivek-base/hex.h"
#include "ivek-cloak/cloak_mux.h"
#include "ivek-cloak/transport.h"
#include "ivek-cloak/vlxp.h"
#include "ivek-cloak/vlxp_wire.h"
#include "ivek-platform/listener.h"
#include "ivek-platform/process_limits.h"

namespace ivek {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunkLen = 32 * 1024;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::array<std::uint8_t, 8> be64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}

// ---- targets

asio::awaitable<void> sink(tcp::socket s) {
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
    if (ec) co_return;
  }
}

asio::awaitable<void> source(tcp::socket s) {
  std::array<std::uint8_t, 8> count{};
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(count), kNoThrow);
  if (ec) co_return;
  std::uint64_t left = 0;
  for (std::uint8_t b : count) left = (left << 8) | b;
  std::vector<std::uint8_t> buf(256 * 1024, 0x5a);
  while (left > 0) {
    const std::size_t len = std::min<std::uint64_t>(left, buf.size());
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), len), kNoThrow);
    if (wec) co_return;
    left -= wn;
  }
  asio::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  // Wait for the reader's close, so nothing unread is cut off by a reset.
  co_await s.async_read_some(asio::buffer(count), kNoThrow);
}

template <typename Handler>
asio::awaitable<void> serve(tcp::acceptor& acceptor, Handler handler) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(kNoThrow);
    if (ec) co_return;
    s.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), handler(std::move(s)), asio::detached);
  }
}

int run_target() {
  asio::io_context io;
  tcp::acceptor sink_acceptor(io), source_acceptor(io);
  const tcp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
  if (listen_tcp(sink_acceptor, any_port) || listen_tcp(source_acceptor, any_port)) return 1;
  std::printf("sink %u\nsource %u\n", sink_acceptor.local_endpoint().port(), source_acceptor.local_endpoint().port());
  std::fflush(stdout);
  asio::co_spawn(io, serve(sink_acceptor, sink), asio::detached);
  asio::co_spawn(io, serve(source_acceptor, source), asio::detached);
  io.run();
  return 0;
}

// ---- the tunnel client

struct ClientArgs {
  SocketAddress server;
  HandshakeParams params;
  Uuid user{};
};

asio::awaitable<std::optional<Dispatcher>> open_session(const ClientArgs& a) {
  auto conn = co_await connect_cloak(a.server, a.params, a.user, std::chrono::steady_clock::now() + 10s);
  if (!conn) {
    std::fprintf(stderr, "connect: %s\n", conn.error().to_string().c_str());
    co_return std::nullopt;
  }
  Dispatcher d = Dispatcher::create(std::move(conn->stream), MuxSettings{});
  auto first = co_await d.receive_control();
  auto caps = exchange_caps(first ? std::optional<Bytes>(*first) : std::nullopt);
  if (!caps) {
    std::fprintf(stderr, "caps: %s\n", caps.error().message.c_str());
    co_return std::nullopt;
  }
  co_await d.send_control(std::move(caps->reply));
  if (caps->negotiated.flags & vlxp::kCapsFlagFlowControl) d.enable_stream_windows();
  co_return d;
}

std::vector<std::uint8_t> open_frame(std::uint16_t port, std::vector<std::uint8_t> initial) {
  const std::uint8_t flags = initial.empty() ? 0 : 1;
  return *encode_open({.command = OpenRequest::Command::Connect,
                       .target = {TargetAddress::Ipv4{{127, 0, 0, 1}}},
                       .port = port,
                       .flags = flags,
                       .initial_data = std::move(initial)});
}

// Sends `bytes` on a fresh stream to the sink, then waits for the sink's end (its close), so the
// time covers delivery.
asio::awaitable<bool> upload(Dispatcher d, std::uint16_t port, std::uint64_t bytes) {
  auto st = co_await d.open_stream(open_frame(port, {}));
  if (!st) co_return false;
  const std::vector<std::uint8_t> chunk(kChunkLen, 0xa5);
  for (std::uint64_t sent = 0; sent < bytes;) {
    const std::size_t len = std::min<std::uint64_t>(kChunkLen, bytes - sent);
    if (!co_await st->send(Bytes(chunk.data(), len))) co_return false;
    sent += len;
  }
  co_await st->shutdown();
  while (auto m = co_await st->receive()) {
    if (m->kind != StreamMessage::Kind::kData) co_return m->kind == StreamMessage::Kind::kEnd;
  }
  co_return false;
}

asio::awaitable<bool> download(Dispatcher d, std::uint16_t port, std::uint64_t bytes) {
  const auto count = be64(bytes);
  auto st = co_await d.open_stream(open_frame(port, {count.begin(), count.end()}));
  if (!st) co_return false;
  std::uint64_t got = 0;
  while (auto m = co_await st->receive()) {
    if (m->kind == StreamMessage::Kind::kData) {
      got += m->data.size();
      continue;
    }
    co_await st->shutdown();
    co_return m->kind == StreamMessage::Kind::kEnd && got == bytes;
  }
  co_return false;
}

template <typename T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  return future.get();
}

ClientArgs client_args(char** argv) {
  ClientArgs a;
  a.server = *parse_socket_address(argv[0]);
  a.params.server_name = "www.example.com";
  X25519Key key{};
  auto bytes = from_hex(argv[1]);
  std::copy(bytes->begin(), bytes->end(), key.begin());
  a.params.reality_key = key;
  a.user = *parse_uuid(argv[2]);
  return a;
}

int run_tunnel(char** argv) {
  const ClientArgs a = client_args(argv);
  const bool up = std::strcmp(argv[3], "up") == 0;
  const unsigned streams = static_cast<unsigned>(std::stoul(argv[4]));
  const std::uint64_t bytes = std::stoull(argv[5]);
  const auto port = static_cast<std::uint16_t>(std::stoul(argv[6]));

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  auto session = run_on(io, [](const ClientArgs& args) -> asio::awaitable<std::optional<Dispatcher>> {
    co_return co_await open_session(args);
  }(a));
  if (!session) return 1;

  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<bool>> all;
  for (unsigned i = 0; i < streams; ++i) {
    const std::uint64_t share = bytes / streams + (i == 0 ? bytes % streams : 0);
    all.push_back(asio::co_spawn(io, up ? upload(*session, port, share) : download(*session, port, share),
                                 asio::use_future));
  }
  bool ok = true;
  for (auto& f : all) ok = f.get() && ok;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  session->close();
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  if (!ok) {
    std::fprintf(stderr, "transfer failed\n");
    return 1;
  }
  std::printf("bytes=%llu seconds=%.3f cpu=%.3f\n", static_cast<unsigned long long>(bytes), seconds, cpu);
  return 0;
}

int run_plain(char** argv) {
  const auto port = static_cast<std::uint16_t>(std::stoul(argv[0]));
  const bool up = std::strcmp(argv[1], "up") == 0;
  const std::uint64_t bytes = std::stoull(argv[2]);
  asio::io_context io;
  tcp::socket s(io);
  asio::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return 1;
  s.set_option(tcp::no_delay(true), ec);
  const double cpu0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> buf(256 * 1024, 0xa5);
  std::uint64_t moved = 0;
  if (up) {
    while (moved < bytes) {
      const std::size_t len = std::min<std::uint64_t>(buf.size(), bytes - moved);
      moved += asio::write(s, asio::buffer(buf.data(), len), ec);
      if (ec) return 1;
    }
    s.shutdown(tcp::socket::shutdown_send, ec);
    while (!ec) s.read_some(asio::buffer(buf), ec);
  } else {
    const auto count = be64(bytes);
    asio::write(s, asio::buffer(count), ec);
    while (!ec) moved += s.read_some(asio::buffer(buf), ec);
    if (moved != bytes) return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("bytes=%llu seconds=%.3f cpu=%.3f\n", static_cast<unsigned long long>(bytes), seconds,
              cpu_seconds() - cpu0);
  return 0;
}

int run_setup(char** argv) {
  const ClientArgs a = client_args(argv);
  const int count = std::stoi(argv[3]);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread thread([&io] { io.run(); });
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto session = run_on(io, [](const ClientArgs& args) -> asio::awaitable<std::optional<Dispatcher>> {
      co_return co_await open_session(args);
    }(a));
    if (!session) return 1;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    session->close();
  }
  guard.reset();
  io.stop();
  thread.join();
  std::sort(ms.begin(), ms.end());
  std::printf("median_ms=%.3f p99_ms=%.3f\n", ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]);
  return 0;
}

}  // namespace
}  // namespace ivek

int main(int argc, char** argv) {
  // The heap setting of both programs.
  ivek::tune_heap_for_relaying();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "target" && argc == 2) return ivek::run_target();
  if (mode == "tunnel" && argc == 9) return ivek::run_tunnel(argv + 2);
  if (mode == "plain" && argc == 5) return ivek::run_plain(argv + 2);
  if (mode == "setup" && argc == 6) return ivek::run_setup(argv + 2);
  std::fprintf(stderr, "usage: see the comment at the top of tunnel_bench.cpp\n");
  return 2;
}
