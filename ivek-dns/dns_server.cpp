// The serving tasks: the UDP loop (with its restart), the TCP accept loop and one task per TCP
// connection. Every decision is handle_query's; this file only moves bytes and keeps time.
#include "ivek-dns/dns_server.h"

#include <array>
#include <atomic>
#include <tuple>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <variant>

#include "ivek-observability/log_throttle.h"
#include "ivek-observability/output.h"
#include "ivek-platform/datagram_batch.h"
#include "ivek-platform/listener.h"
#include "ivek-platform/socket_options.h"

namespace ivek::dns {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kUdpRestartDelay = 100ms;
// How long the TCP accept loop waits before it tries again when descriptors or memory ran out.
constexpr auto kAcceptShortagePause = 100ms;
// Datagrams taken per receive (and replies sent per send) by the UDP loop. It also bounds how
// long the loop keeps its thread under a flood before letting other tasks run.
constexpr std::size_t kUdpBatch = 64;
constexpr int kUdpReceiveBufferLen = 1 << 20;

// A send that fails (the sender went away, a full buffer: the socket does not block) is not worth
// reporting: the client asks again. The synchronous send touches nothing of the socket that the
// receive loop changes, so lookup tasks may send from other threads while the loop runs.
void send_reply(udp::socket& socket, const std::vector<std::uint8_t>& reply, const udp::endpoint& to) {
  asio::error_code ignored;
  socket.send_to(asio::buffer(reply), to, 0, ignored);
}

asio::awaitable<void> answer_after_lookup(std::shared_ptr<const SplitDnsResolver> resolver, udp::socket& socket,
                                          std::vector<std::uint8_t> request, Resolve resolve, udp::endpoint sender) {
  const auto reply = co_await finish_lookup(*resolver, std::move(request), std::move(resolve));
  send_reply(socket, reply, sender);
}

// The UDP loop's working space, reused for every batch: the receive buffers with their senders,
// and the replies to send with their destinations.
struct UdpBatch {
  std::vector<std::uint8_t> storage = std::vector<std::uint8_t>(kUdpBatch * kUdpReceiveLen);
  std::array<ReceivedDatagram, kUdpBatch> received;
  std::array<std::vector<std::uint8_t>, kUdpBatch> replies;
  std::vector<OutgoingDatagram> outgoing;

  UdpBatch() {
    for (std::size_t i = 0; i < kUdpBatch; ++i) {
      received[i].buffer = std::span(storage).subspan(i * kUdpReceiveLen, kUdpReceiveLen);
    }
    outgoing.reserve(kUdpBatch);
  }
};

// Plans the first `n` received datagrams: replies that need no lookup join `batch.outgoing`, and
// each lookup starts a task of its own that sends its reply when done.
void answer_batch(const std::shared_ptr<const SplitDnsResolver>& resolver, udp::socket& socket, UdpBatch& batch,
                  std::size_t n) {
  batch.outgoing.clear();
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    const ReceivedDatagram& in = batch.received[i];
    const Bytes request = in.buffer.first(in.len);
    QueryPlan plan = resolver->plan(request, to_socket_address(in.sender.address(), in.sender.port()), now);
    std::vector<std::uint8_t>& reply = batch.replies[i];
    if (auto* ready = std::get_if<Reply>(&plan)) {
      reply = std::move(ready->bytes);
    } else if (auto* resolve = std::get_if<Resolve>(&plan)) {
      auto refused = start_lookup(*resolver, request, *resolve);
      if (!refused) {
        asio::co_spawn(socket.get_executor(),
                       answer_after_lookup(resolver, socket, {request.begin(), request.end()}, std::move(*resolve),
                                           in.sender),
                       asio::detached);
        continue;
      }
      reply = std::move(*refused);
    } else {
      continue;
    }
    batch.outgoing.push_back({reply, in.sender});
  }
}

// Receives until the socket fails, and returns that error. Datagrams already queued are taken a
// batch per system call and their replies sent a batch per call; the loop waits for readiness
// only when nothing is queued. After a full batch it lets other tasks of this thread run, so a
// flood cannot keep them waiting.
//
// A reset or refusal is the report of an earlier reply that met a closed port: that one
// datagram's failure, not the socket's, so the loop goes on at once.
asio::awaitable<asio::error_code> udp_loop(const std::shared_ptr<const SplitDnsResolver>& resolver,
                                           udp::socket& socket) {
  const auto batch = std::make_unique<UdpBatch>();
  for (;;) {
    asio::error_code ec;
    const std::size_t n = receive_datagrams(socket, batch->received, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      std::tie(ec) = co_await socket.async_wait(udp::socket::wait_read, kTuple);
      if (ec) co_return ec;
      continue;
    }
    if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) continue;
    if (ec) co_return ec;
    answer_batch(resolver, socket, *batch, n);
    send_datagrams(socket, batch->outgoing);
    if (n == kUdpBatch) co_await asio::post(socket.get_executor(), asio::use_awaitable);
  }
}

asio::awaitable<void> serve_udp(std::shared_ptr<const SplitDnsResolver> resolver, udp::socket socket) {
  asio::steady_timer pause(socket.get_executor());
  for (;;) {
    const asio::error_code ec = co_await udp_loop(resolver, socket);
    print_diag("ivek-dns: UDP serve error (" + ec.message() + "), restarting in 100 ms");
    pause.expires_after(kUdpRestartDelay);
    co_await pause.async_wait(kTuple);
  }
}

// Fills `buf` from `socket` unless `timeout` passes first.
asio::awaitable<bool> read_within(tcp::socket& socket, asio::mutable_buffer buf,
                                  std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(socket.get_executor(), timeout);
  auto first = co_await (asio::async_read(socket, buf, kTuple) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return false;
  const auto [ec, n] = std::get<0>(first);
  co_return !ec;
}

asio::awaitable<void> serve_tcp_connection(std::shared_ptr<const SplitDnsResolver> resolver, tcp::socket socket,
                                           std::chrono::steady_clock::duration read_timeout,
                                           std::shared_ptr<std::atomic<std::size_t>> num_connections) {
  struct Count {
    std::atomic<std::size_t>& n;
    ~Count() { n.fetch_sub(1, std::memory_order_relaxed); }
  } count{*num_connections};
  asio::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) co_return;
  std::array<std::uint8_t, 2> prefix{};
  if (!co_await read_within(socket, asio::buffer(prefix), read_timeout)) co_return;
  const std::size_t len = std::size_t{prefix[0]} << 8 | prefix[1];
  if (len == 0 || len > kMaxTcpQueryLen) co_return;
  std::vector<std::uint8_t> request(len);
  if (!co_await read_within(socket, asio::buffer(request), read_timeout)) co_return;
  const auto reply =
      co_await handle_query(*resolver, std::move(request), to_socket_address(peer.address(), peer.port()));
  if (!reply || reply->size() > UINT16_MAX) co_return;
  prefix = {static_cast<std::uint8_t>(reply->size() >> 8), static_cast<std::uint8_t>(reply->size())};
  const std::array<asio::const_buffer, 2> out{asio::buffer(prefix), asio::buffer(*reply)};
  co_await asio::async_write(socket, out, kTuple);
}

// Accepts until the listener itself fails. A shortage of descriptors or memory is waited out, and
// connections beyond kMaxTcpConnections are closed at once, so idle connections cannot hold every
// descriptor of the process.
asio::awaitable<void> serve_tcp(std::shared_ptr<const SplitDnsResolver> resolver, tcp::acceptor acceptor,
                                std::chrono::steady_clock::duration read_timeout) {
  const auto num_connections = std::make_shared<std::atomic<std::size_t>>(0);
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    // The read deadlines race the reads; a strand per connection keeps the cancellation on the
    // same side as the operation it cancels.
    auto strand = asio::make_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
    if (ec) {
      switch (classify_accept_error(ec)) {
        case AcceptFailure::kRetryNow:
          continue;
        case AcceptFailure::kRetryLater:
          log_throttled("dns_tcp_accept_shortage", "ivek-dns: TCP accept failed (" + ec.message() + "); retrying");
          pause.expires_after(kAcceptShortagePause);
          co_await pause.async_wait(kTuple);
          continue;
        case AcceptFailure::kFatal:
          print_diag("ivek-dns: TCP listener stopped: " + ec.message());
          co_return;
      }
    }
    if (num_connections->load(std::memory_order_relaxed) >= kMaxTcpConnections) {
      log_throttled("dns_tcp_connections_full", "ivek-dns: " + std::to_string(kMaxTcpConnections) +
                                                    " TCP connections open; closing new ones until some end");
      continue;  // the socket closes here
    }
    num_connections->fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(strand, serve_tcp_connection(resolver, std::move(socket), read_timeout, num_connections),
                   asio::detached);
  }
}

}  // namespace

std::expected<DnsListeners, std::error_code> bind_dns_listeners(const asio::any_io_executor& executor,
                                                                const SocketAddress& address) {
  asio::error_code ec;
  udp::socket socket(executor);
  const udp::endpoint endpoint(to_asio_address(address.ip), address.port);
  if (socket.open(endpoint.protocol(), ec); ec) return std::unexpected(ec);
  if (socket.bind(endpoint, ec); ec) return std::unexpected(ec);
  // Set once here, before any task shares the socket: the UDP loop and the senders rely on it.
  if (socket.non_blocking(true, ec); ec) return std::unexpected(ec);
  if (ec = ignore_udp_port_unreachable(socket.native_handle()); ec) return std::unexpected(ec);
  // The system's default buffer holds fewer than 200 small queued datagrams; a burst of queries
  // while the loop's thread runs something else would be dropped. The system may grant less than
  // asked, which only narrows the margin, so a refusal is not an error.
  socket.set_option(asio::socket_base::receive_buffer_size(kUdpReceiveBufferLen), ec);
  const auto local = socket.local_endpoint(ec);
  if (ec) return std::unexpected(ec);
  DnsListeners out{std::move(socket), std::nullopt, to_socket_address(local.address(), local.port()), {}};
  tcp::acceptor acceptor(executor);
  out.tcp_error = listen_tcp(acceptor, tcp::endpoint(local.address(), local.port()));
  if (!out.tcp_error) out.tcp.emplace(std::move(acceptor));
  return out;
}

void start_dns_serving(std::shared_ptr<const SplitDnsResolver> resolver, DnsListeners listeners,
                       std::chrono::steady_clock::duration tcp_read_timeout) {
  const auto executor = listeners.udp.get_executor();
  if (listeners.tcp) {
    asio::co_spawn(executor, serve_tcp(resolver, std::move(*listeners.tcp), tcp_read_timeout), asio::detached);
  }
  asio::co_spawn(executor, serve_udp(std::move(resolver), std::move(listeners.udp)), asio::detached);
}

}  // namespace ivek::dns
