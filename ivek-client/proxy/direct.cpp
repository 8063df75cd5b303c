#include "ivek-client/proxy/direct.h"

#include <array>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <optional>
#include <string>

#include "ivek-base/os_error.h"
#include "ivek-cloak/io/abort_event.h"
#include "ivek-cloak/io/host_resolver.h"
#include "ivek-observability/transport_counters.h"

namespace ivek {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t kDirectChunk = 8192;
constexpr std::size_t kDiscardChunk = 4096;
// A name that the system cannot resolve in this time is given up.
constexpr auto kResolveDeadline = std::chrono::seconds(10);
constexpr std::size_t kTunnelChunk = 32768;
// Most bytes of tunnel messages that already arrived written to the client in one call.
constexpr std::size_t kTunnelGatherLen = 256 * 1024;

IoError direct_error(std::string message) {
  return make_io_error(std::errc::address_family_not_supported, std::move(message));
}

// The IPv4 addresses to try, in the order the resolver gave them.
asio::awaitable<std::expected<std::vector<tcp::endpoint>, IoError>> direct_endpoints(const TargetAddress& target,
                                                                                     std::uint16_t port) {
  if (const auto* v4 = std::get_if<TargetAddress::Ipv4>(&target.value)) {
    co_return std::vector{tcp::endpoint(asio::ip::address_v4(v4->octets), port)};
  }
  if (std::holds_alternative<TargetAddress::Ipv6>(target.value)) {
    co_return std::unexpected(direct_error("IPv6 direct target is disabled in IVEK IPv4-only mode"));
  }
  const std::string& host = std::get<TargetAddress::Domain>(target.value).name;
  auto resolved = co_await HostResolver::shared().resolve(host, std::chrono::steady_clock::now() + kResolveDeadline);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  std::vector<tcp::endpoint> v4;
  for (const IpAddress& ip : *resolved) {
    if (ip.is_v4()) v4.emplace_back(asio::ip::address_v4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]}), port);
  }
  if (v4.empty()) co_return std::unexpected(direct_error("no IPv4 addresses resolved"));
  co_return v4;
}

// Whether `address` belongs to this machine: only such an address can be bound. The unspecified
// address connects to the machine itself, too.
bool is_own_address(const asio::any_io_executor& executor, const asio::ip::address_v4& address) {
  if (address.is_unspecified()) return true;
  asio::ip::udp::socket probe(executor);
  std::error_code ec;
  probe.open(asio::ip::udp::v4(), ec);
  if (!ec) probe.bind(asio::ip::udp::endpoint(address, 0), ec);
  return !ec;
}

// The first failure of either direction; it ends the relay through the abort
// event.
struct RelayOutcome {
  explicit RelayOutcome(const asio::any_io_executor& ex) : abort(ex) {}
  void fail(IoError e) {
    if (!error) error = std::move(e);
    abort.fire();
  }
  AbortEvent abort;
  std::optional<IoError> error;
  // The stream was reset (or its connection ended): the client's connection gets a reset too.
  bool reset_client = false;
};

IoError stream_failed(const MuxError& e) { return make_io_error(std::errc::io_error, e.to_string()); }

// The operations the relay needs from either kind of client: a socket of this process, or a
// connection the packet engine terminates (RelayClient).

asio::awaitable<std::expected<std::size_t, IoError>> read_some(tcp::socket& from, std::span<std::uint8_t> buf) {
  auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.data(), buf.size()), kNoThrow);
  if (ec == asio::error::eof) co_return 0;
  if (ec) co_return std::unexpected(io_error(ec));
  co_return n;
}

asio::awaitable<std::expected<std::size_t, IoError>> read_some(RelayClient& from, std::span<std::uint8_t> buf) {
  return from.read_some(buf);
}

asio::awaitable<std::expected<void, IoError>> write_all(tcp::socket& socket, std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kNoThrow);
  if (ec) co_return std::unexpected(io_error(ec));
  co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<void, IoError>> write_all(RelayClient& to, std::span<const std::uint8_t> bytes) {
  return to.write(bytes);
}

// Several pieces in one system call where the client is a socket.
asio::awaitable<std::expected<void, IoError>> write_pieces(tcp::socket& socket,
                                                           const std::vector<std::vector<std::uint8_t>>& pieces) {
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(pieces.size());
  for (const auto& piece : pieces) buffers.emplace_back(asio::buffer(piece));
  auto [ec, written] = co_await asio::async_write(socket, buffers, kNoThrow);
  if (ec) co_return std::unexpected(io_error(ec));
  co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<void, IoError>> write_pieces(RelayClient& to,
                                                           const std::vector<std::vector<std::uint8_t>>& pieces) {
  for (const auto& piece : pieces) {
    auto written = co_await to.write(piece);
    if (!written) co_return written;
  }
  co_return std::expected<void, IoError>{};
}

asio::awaitable<void> shutdown_send(tcp::socket& s) {
  std::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  co_return;
}

asio::awaitable<void> shutdown_send(RelayClient& client) { return client.shutdown_send(); }

// The application must not take a cut-off download for a complete one. Only an explicit close
// sends the reset: Asio's socket destructor turns linger 0 back off.
void reset_connection(tcp::socket& client) {
  std::error_code ignored;
  client.set_option(asio::socket_base::linger(true, 0), ignored);
  client.close(ignored);
}

void reset_connection(RelayClient& client) { client.reset(); }

template <typename From, typename To>
asio::awaitable<void> copy_direction(From& from, To& to, std::uint64_t& copied, RelayOutcome& outcome) {
  std::array<std::uint8_t, kDirectChunk> buf;
  for (;;) {
    auto n = co_await read_some(from, buf);
    if (!n) {
      outcome.fail(std::move(n.error()));
      co_return;
    }
    if (*n == 0) {
      co_await shutdown_send(to);
      co_return;
    }
    auto written = co_await write_all(to, std::span<const std::uint8_t>(buf.data(), *n));
    if (!written) {
      outcome.fail(std::move(written.error()));
      co_return;
    }
    copied += *n;
  }
}

// Runs both directions until both have ended or one failed; the first failure
// is the result.
template <typename Client, typename MakeDirection>
asio::awaitable<std::expected<void, IoError>> run_both(Client& client, MakeDirection make_direction) {
  RelayOutcome outcome(co_await asio::this_coro::executor);
  auto [first, second] = make_direction(outcome);
  co_await ((std::move(first) && std::move(second)) || outcome.abort.wait());
  if (outcome.reset_client) reset_connection(client);
  if (outcome.error) co_return std::unexpected(std::move(*outcome.error));
  co_return std::expected<void, IoError>{};
}

template <typename Client>
asio::awaitable<void> client_to_tunnel(Client& client, MuxStream& stream, RelayOutcome& outcome) {
  TransportCounters& counters = transport_counters();
  std::vector<std::uint8_t> buf(kTunnelChunk);
  for (;;) {
    auto n = co_await read_some(client, buf);
    if (!n) {
      outcome.fail(std::move(n.error()));
      co_return;
    }
    if (*n == 0) {
      auto shut = co_await stream.shutdown();
      if (!shut) outcome.fail(stream_failed(shut.error()));
      co_return;
    }
    auto sent = co_await stream.send(Bytes(buf.data(), *n));
    if (!sent) {
      outcome.fail(stream_failed(sent.error()));
      co_return;
    }
    counters.add(Counter::data_bytes_sent, *n);
  }
}

template <typename Client>
asio::awaitable<void> tunnel_to_client(Client& client, MuxStream& stream, RelayOutcome& outcome) {
  TransportCounters& counters = transport_counters();
  for (;;) {
    auto batch = co_await stream.receive_batch(kTunnelGatherLen);
    if (batch && batch->kind == StreamMessage::Kind::kEnd) {
      co_await shutdown_send(client);
      co_return;
    }
    if (!batch || batch->kind == StreamMessage::Kind::kReset) {
      outcome.reset_client = true;
      outcome.fail(batch ? make_io_error(std::errc::connection_reset, "tunnel stream reset")
                         : make_io_error(std::errc::connection_aborted, "tunnel connection ended"));
      co_return;
    }
    auto written = co_await write_pieces(client, batch->data);
    if (!written) {
      outcome.fail(std::move(written.error()));
      co_return;
    }
    std::size_t len = 0;
    for (const auto& piece : batch->data) len += piece.size();
    counters.add(Counter::data_bytes_received, len);
  }
}

template <typename Client>
asio::awaitable<std::expected<void, IoError>> relay_to_tunnel(Client& client, MuxStream& stream,
                                                              std::vector<std::uint8_t> already_received) {
  if (!already_received.empty()) {
    auto written = co_await write_all(client, already_received);
    if (!written) co_return std::unexpected(written.error());
    transport_counters().add(Counter::data_bytes_received, already_received.size());
  }
  auto relayed = co_await run_both(client, [&](RelayOutcome& outcome) {
    return std::pair{client_to_tunnel(client, stream, outcome), tunnel_to_client(client, stream, outcome)};
  });
  co_return relayed;
}

template <typename Client>
asio::awaitable<std::expected<void, IoError>> relay_to_socket(Client& client, tcp::socket& upstream) {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  auto relayed = co_await run_both(client, [&](RelayOutcome& outcome) {
    return std::pair{copy_direction(client, upstream, sent, outcome),
                     copy_direction(upstream, client, received, outcome)};
  });
  TransportCounters& counters = transport_counters();
  counters.add(Counter::data_bytes_sent, sent);
  counters.add(Counter::data_bytes_received, received);
  co_return relayed;
}

}  // namespace

asio::awaitable<std::expected<void, IoError>> connect_direct(tcp::socket& client, TargetAddress target,
                                                             std::uint16_t port,
                                                             std::vector<std::uint8_t> first_bytes,
                                                             std::uint16_t own_port) {
  auto endpoints = co_await direct_endpoints(target, port);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  const auto executor = co_await asio::this_coro::executor;
  for (const tcp::endpoint& endpoint : *endpoints) {
    if (own_port != 0 && endpoint.port() == own_port && is_own_address(executor, endpoint.address().to_v4())) {
      co_return std::unexpected(make_io_error(std::errc::connection_refused,
                                              "direct target " + endpoint.address().to_string() + ":" +
                                                  std::to_string(own_port) + " is this proxy's own listener"));
    }
  }

  tcp::socket upstream(executor);
  std::error_code last_error;
  for (const tcp::endpoint& endpoint : *endpoints) {
    std::error_code ignored;
    upstream.close(ignored);
    auto [ec] = co_await upstream.async_connect(endpoint, kNoThrow);
    last_error = ec;
    if (!ec) break;
  }
  if (last_error) co_return std::unexpected(io_error(last_error));

  std::error_code ec;
  upstream.set_option(tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(io_error(ec));

  TransportCounters& counters = transport_counters();
  if (!first_bytes.empty()) {
    auto written = co_await write_all(upstream, first_bytes);
    if (!written) co_return std::unexpected(written.error());
    counters.add(Counter::data_bytes_sent, first_bytes.size());
  }

  auto relayed = co_await relay_to_socket(client, upstream);
  co_return relayed;
}

asio::awaitable<std::expected<void, IoError>> discard_until_end(tcp::socket& socket) {
  std::array<std::uint8_t, kDiscardChunk> sink;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kNoThrow);
    if (ec == asio::error::eof) co_return std::expected<void, IoError>{};
    if (ec) co_return std::unexpected(io_error(ec));
  }
}

asio::awaitable<std::expected<void, IoError>> relay_tunnel(tcp::socket& client, MuxStream& stream,
                                                           std::vector<std::uint8_t> already_received) {
  return relay_to_tunnel(client, stream, std::move(already_received));
}

asio::awaitable<std::expected<void, IoError>> relay_tunnel(RelayClient& client, MuxStream& stream) {
  return relay_to_tunnel(client, stream, {});
}

asio::awaitable<std::expected<void, IoError>> relay_direct(RelayClient& client, tcp::socket& upstream) {
  return relay_to_socket(client, upstream);
}

}  // namespace ivek
