// The HTTP proxy's driver: reads the head under its deadline, hands the bytes to the core in
// http_head.h, screens and routes the target, and ends in a direct connection, a tunnel stream or
// one of the fixed refusals. Refusals end the handler quietly; only a failed open and the errors
// of the relays are reported by the caller.
#include "ivek-client/proxy/http_connect.h"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <optional>
#include <string>

#include "ivek-base/os_error.h"
#include "ivek-client/proxy/direct.h"
#include "ivek-client/proxy/inbound_route.h"
#include "ivek-client/proxy/http_head.h"
#include "ivek-client/routing.h"
#include "ivek-client/upstream/upstream_open.h"
#include "ivek-cloak/io/io_deadline.h"
#include "ivek-cloak/vlxp_wire.h"
#include "ivek-observability/transport_counters.h"

namespace ivek {
namespace {

using asio::ip::tcp;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
const std::expected<void, IoError> kEnded{};
// How long a refused client may go on sending before its connection is closed anyway.
constexpr std::chrono::seconds kLingerWait{2};

struct ReceivedHead {
  std::vector<std::uint8_t> bytes;  // the head, then the leftover bytes
  std::size_t head_len = 0;
};

// Reads until the head is complete. The end of input, a read error and a head over the limit all
// fail alike: the client gets the same 408 for each.
asio::awaitable<std::expected<ReceivedHead, IoError>> read_head(tcp::socket& client) {
  std::vector<std::uint8_t> buffer;
  for (;;) {
    const std::size_t before = buffer.size();
    buffer.resize(before + http::kHeadReadLen);
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer.data() + before, http::kHeadReadLen), kAsTuple);
    if (ec) co_return std::unexpected(io_error(ec));
    buffer.resize(before + n);
    const http::HeadScan scan = http::scan_head(buffer);
    if (scan.state == http::HeadScan::State::kComplete) co_return ReceivedHead{std::move(buffer), scan.head_len};
    if (scan.state == http::HeadScan::State::kTooLarge) {
      co_return std::unexpected(make_io_error(std::errc::message_size, "request head too large"));
    }
  }
}

// For a refusal: a client that is gone by now changes nothing, so the outcome is not kept. A close
// with the client's bytes still unread goes out as a reset, and a reset may destroy the answer
// before the client read it; so the answer is followed by a half-close and, for a short while, by
// reading whatever the client still sends (a lingering close, as web servers do).
asio::awaitable<void> answer(tcp::socket& client, std::string_view response) {
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(response), kAsTuple);
  if (ec) co_return;
  client.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  (void)co_await with_deadline([&client] { return discard_until_end(client); },
                               std::chrono::steady_clock::now() + kLingerWait);
}

asio::awaitable<std::expected<void, IoError>> write_established(tcp::socket& client) {
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(http::kConnectionEstablished), kAsTuple);
  if (ec) co_return std::unexpected(io_error(ec));
  co_return kEnded;
}

// Fake addresses turn back into their names; nullopt for what this client cannot reach (a fake
// address nobody was given, IPv6).
std::optional<TargetAddress> screen(TargetAddress target, const dns::FakeIpTable& fake_ips) {
  if (std::holds_alternative<TargetAddress::Ipv6>(target.value)) return std::nullopt;
  return unfake_target(std::move(target), fake_ips);
}

IoError open_failed(IoError error) { return std::move(error).with_context("open stream failed"); }

// The first bytes up to the Open frame's limit travel in it; the rest follows on the open stream.
asio::awaitable<std::expected<void, IoError>> serve_tunnel(tcp::socket& client, const InboundContext& context,
                                                           bool connect, TargetAddress target, std::uint16_t port,
                                                           std::vector<std::uint8_t> forward_first,
                                                           std::string upstream) {
  const std::size_t initial_len = std::min(forward_first.size(), vlxp::kMaxInitialDataLen);
  const OpenRequest open{OpenRequest::Command::Connect, std::move(target), port, 0,
                         std::vector<std::uint8_t>(forward_first.begin(), forward_first.begin() + initial_len)};
  auto frame = encode_open(open);
  if (!frame) co_return std::unexpected(open_failed(make_io_error(std::errc::invalid_argument, to_string(frame.error()))));

  std::optional<OpenedStream> opened;
  std::vector<std::uint8_t> already_received;
  if (connect) {
    auto confirmed = co_await open_confirmed_connect("open HTTP CONNECT stream", std::move(*frame), context.pools,
                                                     std::move(upstream), context.config->fallback_upstream);
    if (!confirmed) co_return std::unexpected(open_failed(std::move(confirmed.error())));
    opened.emplace(std::move(confirmed->opened));
    already_received = std::move(confirmed->first_bytes);
  } else {
    auto plain = co_await open_stream_with_fallback("open HTTP proxy stream", std::move(*frame), context.pools,
                                                    std::move(upstream), context.config->fallback_upstream);
    if (!plain) co_return std::unexpected(open_failed(std::move(plain.error())));
    opened.emplace(std::move(*plain));
  }
  transport_counters().add(Counter::data_bytes_sent, initial_len);

  MuxStream& stream = opened->stream.stream;
  // Each message must fit one cloak record; the Open frame's limit does.
  for (Bytes rest = Bytes(forward_first).subspan(initial_len); !rest.empty();) {
    const Bytes piece = rest.first(std::min(rest.size(), vlxp::kMaxInitialDataLen));
    auto sent = co_await stream.send(piece);
    if (!sent) co_return std::unexpected(make_io_error(std::errc::connection_aborted, sent.error().to_string()));
    rest = rest.subspan(piece.size());
  }
  if (connect) {
    auto written = co_await write_established(client);
    if (!written) co_return written;
  }
  auto relayed = co_await relay_tunnel(client, stream, std::move(already_received));
  co_return relayed;
}

}  // namespace

asio::awaitable<std::expected<void, IoError>> serve_web_proxy(tcp::socket& client, const InboundContext& context) {
  const auto deadline = std::chrono::steady_clock::now() + http::kHeadDeadline;
  auto received = co_await with_deadline([&client] { return read_head(client); }, deadline);
  if (!received) {
    co_await answer(client, http::kRequestTimeout);
    co_return kEnded;
  }
  const std::string_view head(reinterpret_cast<const char*>(received->bytes.data()), received->head_len);
  auto request = http::parse_request(head, Bytes(received->bytes).subspan(received->head_len));
  if (!request) {
    co_await answer(client, http::kBadRequest);
    co_return kEnded;
  }
  auto target = screen(std::move(request->destination.target), *context.fake_ips);
  if (!target) {
    co_await answer(client, http::kBadGateway);
    co_return kEnded;
  }
  const std::uint16_t port = request->destination.port;

  const RouteOutcome route = co_await route_inbound(client, context, *target, port);
  switch (route.kind) {
    case RouteOutcome::Kind::kBlock:
      co_await answer(client, http::kForbidden);
      co_return kEnded;
    case RouteOutcome::Kind::kDirect: {
      if (request->connect) {
        auto written = co_await write_established(client);
        if (!written) co_return written;
      }
      auto direct = co_await connect_direct(client, std::move(*target), port, std::move(request->forward_first),
                                             context.own_port);
      co_return direct;
    }
    case RouteOutcome::Kind::kTunnel:
      break;
  }
  auto tunnelled = co_await serve_tunnel(client, context, request->connect, std::move(*target), port,
                                         std::move(request->forward_first), route.upstream);
  co_return tunnelled;
}

}  // namespace ivek
