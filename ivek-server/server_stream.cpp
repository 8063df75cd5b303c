// Map of this file:
//   1. Targets: the address of an Open or datagram frame to endpoints the policy allows.
//   2. serve_connect: connect under a deadline, then two halves (client to target, target to
//      client) that end on their own at an end of stream and together on any failure, on a
//      reset from the client or at the end of its connection.
//   3. serve_udp_association: one UDP socket per association, frames in, datagrams out and back.
//
// Both relays run their halves with awaitable operators on the caller's strand: `&&` lets each
// half finish on its own, and `||` with an abort event (and with the stream being abandoned)
// cancels both at once, which is how a reset from either side reaches a half that is waiting on
// the other one, or on a target that no longer reads.
#include "ivek-server/server_stream.h"

#include <asio/cancellation_state.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <atomic>
#include <deque>
#include <set>
#include <variant>
#include <vector>

#include "ivek-cloak/io/abort_event.h"
#include "ivek-cloak/cloak_mux.h"
#include "ivek-cloak/io/host_resolver.h"
#include "ivek-cloak/io/io_deadline.h"
#include "ivek-cloak/vlxp_wire.h"
#include "ivek-platform/listener.h"
#include "ivek-server/target_policy.h"

namespace ivek {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// Reads from targets; a frame carries one read, as large as a frame allows, so that a bulk download
// crosses the tunnel in as few frames (and wake-ups of the client's relay) as possible.
constexpr std::size_t kRelayChunkLen = kMaxCloakFrameLen - mux::kFrameHeaderLen;
// Most bytes of stream messages that already arrived written to the target in one call.
constexpr std::size_t kRelayGatherLen = 256 * 1024;

// ---------------------------------------------------------------------------------------------
// 1. Targets

IpAddress to_ip(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return to_socket_address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), 0).ip;
  }
  return to_socket_address(a, 0).ip;
}

// Counts a connection's lookups in progress while it lives.
class PendingLookup {
 public:
  explicit PendingLookup(std::shared_ptr<std::atomic<std::size_t>> n) : n_(std::move(n)) {
    if (n_) ++*n_;
  }
  ~PendingLookup() {
    if (n_) --*n_;
  }
  PendingLookup(const PendingLookup&) = delete;
  PendingLookup& operator=(const PendingLookup&) = delete;

 private:
  std::shared_ptr<std::atomic<std::size_t>> n_;
};

// The endpoints of `target` that the policy allows, in resolver order. A name is resolved on the
// shared resolver until `deadline`, unless the connection already has its most lookups in
// progress; an empty result means there is nowhere to go.
template <typename Protocol>
asio::awaitable<std::expected<std::vector<typename Protocol::endpoint>, IoError>> resolve_allowed(
    const TargetAddress& target, std::uint16_t port, const StreamPolicy& policy,
    std::chrono::steady_clock::time_point deadline) {
  const bool allow_private = policy.allow_private_targets;
  std::vector<typename Protocol::endpoint> endpoints;
  const std::vector<IpAddress> own = allow_private ? std::vector<IpAddress>{} : own_interface_addresses();
  const auto add = [&](const asio::ip::address& a) {
    if (target_allowed(to_ip(a), allow_private, own)) endpoints.emplace_back(a, port);
  };
  if (const auto* v4 = std::get_if<TargetAddress::Ipv4>(&target.value)) {
    add(asio::ip::address_v4(v4->octets));
  } else if (const auto* v6 = std::get_if<TargetAddress::Ipv6>(&target.value)) {
    add(asio::ip::address_v6(v6->octets));
  } else {
    // One client must not occupy every lookup thread with names that never answer.
    if (policy.pending_lookups && policy.pending_lookups->load() >= policy.max_pending_lookups) {
      co_return std::unexpected(make_io_error(std::errc::resource_unavailable_try_again, "resolve: too many lookups"));
    }
    const PendingLookup counted(policy.pending_lookups);
    const std::string& name = std::get<TargetAddress::Domain>(target.value).name;
    auto addresses = co_await HostResolver::shared().resolve(name, deadline);
    if (!addresses) co_return std::unexpected(std::move(addresses.error()));
    for (const IpAddress& ip : *addresses) add(to_asio_address(ip));
  }
  if (endpoints.empty()) co_return std::unexpected(make_io_error(std::errc::permission_denied, "target not allowed"));
  co_return endpoints;
}

// Connects `socket` to the first endpoint of the target that accepts. (The socket is the caller's:
// an awaitable run under a deadline must return a default-constructible value.)
asio::awaitable<std::expected<void, IoError>> connect_target(tcp::socket& socket, const OpenRequest& request,
                                                             const StreamPolicy& policy,
                                                             std::chrono::steady_clock::time_point deadline) {
  auto endpoints = co_await resolve_allowed<tcp>(request.target, request.port, policy, deadline);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  asio::error_code ec;
  for (const auto& endpoint : *endpoints) {
    socket.close(ec);
    std::tie(ec) = co_await socket.async_connect(endpoint, kNoThrow);
    if (!ec) break;
  }
  if (ec) co_return std::unexpected(IoError{ec, "connect: " + ec.message()});
  socket.set_option(tcp::no_delay(true), ec);
  // A target host that vanished is noticed within about a minute even while nothing is sent.
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(30), ec);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(10), ec);
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>(3), ec);
  co_return std::expected<void, IoError>{};
}

// Writes all of `buffers` (consumed as it goes); fails when the target takes no byte for `stall`.
asio::awaitable<std::expected<std::size_t, IoError>> write_target(tcp::socket& target,
                                                                  std::vector<asio::const_buffer>& buffers,
                                                                  std::chrono::steady_clock::duration stall) {
  std::size_t total = 0;
  while (!buffers.empty()) {
    auto wrote = co_await with_deadline(
        [&]() -> asio::awaitable<std::expected<std::size_t, IoError>> {
          auto [ec, n] = co_await target.async_write_some(buffers, kNoThrow);
          if (ec) co_return std::unexpected(IoError{ec, "write: " + ec.message()});
          co_return n;
        },
        std::chrono::steady_clock::now() + stall);
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
    total += *wrote;
    for (std::size_t n = *wrote; n > 0;) {
      if (n < buffers.front().size()) {
        buffers.front() += n;
        break;
      }
      n -= buffers.front().size();
      buffers.erase(buffers.begin());
    }
  }
  co_return total;
}

// ---------------------------------------------------------------------------------------------
// 2. Connect

asio::awaitable<void> client_to_target(MuxStream& stream, tcp::socket& target, const StreamPolicy& policy,
                                       AbortEvent& abort) {
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    auto batch = co_await stream.receive_batch(kRelayGatherLen);
    if (!batch || batch->kind == StreamMessage::Kind::kReset) break;
    if (batch->kind == StreamMessage::Kind::kEnd) {
      asio::error_code ec;
      target.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    buffers.clear();
    for (const auto& data : batch->data) buffers.emplace_back(asio::buffer(data));
    auto written = co_await write_target(target, buffers, policy.target_stall_timeout);
    if (!written) break;
    if (policy.on_relayed) policy.on_relayed(*written);
  }
  abort.fire();
}

asio::awaitable<void> target_to_client(MuxStream& stream, tcp::socket& target, const StreamPolicy& policy,
                                       AbortEvent& abort) {
  std::vector<std::uint8_t> buf(kRelayChunkLen);
  for (;;) {
    auto [ec, n] = co_await target.async_read_some(asio::buffer(buf), kNoThrow);
    if (ec == asio::error::eof) {
      if (co_await stream.shutdown()) co_return;
      break;
    }
    if (ec) break;
    if (!co_await stream.send(Bytes(buf.data(), n))) break;
    if (policy.on_relayed) policy.on_relayed(n);
  }
  abort.fire();
}

// Completes when a half failed or the client gave the stream up (a reset, its connection gone).
asio::awaitable<void> given_up(AbortEvent& abort, MuxStream& stream) { co_await (abort.wait() || stream.abandoned()); }

// ---------------------------------------------------------------------------------------------
// 3. UDP association

std::atomic<std::uint32_t> g_next_assoc_id{1};

TargetAddress to_target_address(const asio::ip::address& a) {
  const IpAddress ip = to_ip(a);
  if (ip.is_v4()) return {TargetAddress::Ipv4{{ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]}}};
  return {TargetAddress::Ipv6{ip.bytes}};
}

// A dual-stack socket reaches IPv4 and IPv6 targets alike; a host without IPv6 gets an IPv4 one.
std::expected<udp::socket, IoError> open_udp_socket(const asio::any_io_executor& ex) {
  udp::socket socket(ex);
  asio::error_code ec;
  socket.open(udp::v6(), ec);
  if (!ec) socket.set_option(asio::ip::v6_only(false), ec);
  if (!ec) socket.bind(udp::endpoint(udp::v6(), 0), ec);
  if (ec) {
    socket.close(ec);
    socket.open(udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(udp::v4(), 0), ec);
  }
  if (ec) return std::unexpected(IoError{ec, "UDP socket: " + ec.message()});
  return socket;
}

udp::endpoint for_socket(const udp::socket& socket, udp::endpoint endpoint) {
  asio::error_code ec;
  const bool dual_stack = socket.local_endpoint(ec).address().is_v6();
  if (dual_stack && endpoint.address().is_v4()) {
    endpoint.address(asio::ip::make_address_v6(asio::ip::v4_mapped, endpoint.address().to_v4()));
  }
  return endpoint;
}

// The endpoints an association sent to. Only their replies go back to the client: anything else
// reaching the association's port (answers to a multicast probe, scans of the server) is not the
// client's business. The oldest is forgotten first. Used by the two halves of one association,
// which share a strand.
class SentTo {
 public:
  void add(const udp::endpoint& e) {
    if (!set_.insert(e).second) return;
    order_.push_back(e);
    if (order_.size() > kMaxPeers) {
      set_.erase(order_.front());
      order_.pop_front();
    }
  }
  [[nodiscard]] bool contains(const udp::endpoint& e) const { return set_.contains(e); }

 private:
  static constexpr std::size_t kMaxPeers = 1024;
  std::set<udp::endpoint> set_;
  std::deque<udp::endpoint> order_;
};

asio::awaitable<void> client_to_udp(MuxStream& stream, udp::socket& socket, std::uint32_t assoc_id,
                                    const StreamPolicy& policy, SentTo& sent_to) {
  for (;;) {
    // Once the other half ended this one (a lookup then gives up as cancelled), no further co_await
    // of an awaitable: Asio would throw it.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    auto message = co_await stream.receive();
    if (!message || message->kind != StreamMessage::Kind::kData) co_return;
    auto frame = decode_datagram(message->data);
    if (!frame || frame->assoc_id != assoc_id) continue;
    auto endpoints = co_await resolve_allowed<udp>(frame->target, frame->port, policy,
                                                   std::chrono::steady_clock::now() + policy.connect_timeout);
    if (!endpoints) continue;
    const udp::endpoint to = for_socket(socket, endpoints->front());
    sent_to.add(to);
    auto [ec, n] = co_await socket.async_send_to(asio::buffer(frame->payload), to, kNoThrow);
    if (!ec && policy.on_relayed) policy.on_relayed(n);
  }
}

asio::awaitable<void> udp_to_client(MuxStream& stream, udp::socket& socket, std::uint32_t assoc_id,
                                    const StreamPolicy& policy, const SentTo& sent_to) {
  std::vector<std::uint8_t> buf(vlxp::kMaxDatagramPayloadLen);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, kNoThrow);
    if (ec == asio::error::operation_aborted) co_return;
    // Errors such as ICMP port-unreachable reports concern one earlier datagram, not the socket.
    if (ec || !sent_to.contains(from)) continue;
    DatagramFrame frame{.assoc_id = assoc_id,
                        .target = to_target_address(from.address()),
                        .port = from.port(),
                        .payload = std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n))};
    auto encoded = encode_datagram(frame);
    if (!encoded) continue;
    // A datagram whose frame cannot fit a record (an IPv6 source leaves room for 65,501 bytes of
    // the 65,507 a datagram may carry), or that the stream's window cannot take now (the client
    // reads slower than the target sends), is dropped like a lost one; only a closed stream ends
    // this.
    auto sent = co_await stream.send_datagram(*encoded);
    if (!sent && sent.error().kind == MuxError::Kind::Closed) co_return;
    if (!sent || !*sent) continue;
    if (policy.on_relayed) policy.on_relayed(n);
  }
}

}  // namespace

asio::awaitable<void> serve_connect(MuxStream stream, OpenRequest request, StreamPolicy policy) {
  tcp::socket target(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + policy.connect_timeout;
  auto connected =
      co_await with_deadline([&] { return connect_target(target, request, policy, deadline); }, deadline);
  // Returning drops the stream, which resets it.
  if (!connected) co_return;
  if (!request.initial_data.empty()) {
    auto [ec, n] = co_await asio::async_write(target, asio::buffer(request.initial_data), kNoThrow);
    if (ec) co_return;
    if (policy.on_relayed) policy.on_relayed(n);
  }
  AbortEvent abort(co_await asio::this_coro::executor);
  const auto ended =
      co_await ((client_to_target(stream, target, policy, abort) && target_to_client(stream, target, policy, abort)) ||
                given_up(abort, stream));
  asio::error_code ec;
  if (ended.index() != 0) {
    // Ended by a reset or a failure on either side: the target must not take a cut-off upload for
    // a complete one, so it gets a reset rather than an orderly close (linger 0).
    target.set_option(asio::socket_base::linger(true, 0), ec);
  }
  target.close(ec);
  // Dropping `stream` now sends a reset unless both directions ended.
}

asio::awaitable<void> serve_udp_association(MuxStream stream, StreamPolicy policy) {
  auto socket = open_udp_socket(co_await asio::this_coro::executor);
  if (!socket) co_return;
  const std::uint32_t assoc_id = g_next_assoc_id.fetch_add(1, std::memory_order_relaxed);
  auto ready = encode_control(ControlFrame{ControlFrame::UdpAssocReady{assoc_id}});
  if (!ready || !co_await stream.send(*ready)) co_return;
  // Either half ending ends the association: datagrams have no half-close.
  SentTo sent_to;
  co_await (client_to_udp(stream, *socket, assoc_id, policy, sent_to) ||
            udp_to_client(stream, *socket, assoc_id, policy, sent_to));
  co_await stream.shutdown();
}

}  // namespace ivek
