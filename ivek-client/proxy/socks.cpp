// The socket side of the SOCKS5 server; the bytes are parsed and built by socks_codec.
//
//   negotiate            greeting, method reply and request under one deadline; refusals
//   socks_connect        fake-address screening, the route, then block, direct or tunnel (with
//                        the client's early bytes in the Open frame)
//   socks_udp_associate  relay socket, association stream, then three sources served at once:
//                        the client's TCP connection, the relay socket and the tunnel stream
#include "ivek-client/proxy/socks.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ivek-client/proxy/direct.h"
#include "ivek-client/proxy/inbound_route.h"
#include "ivek-client/routing.h"
#include "ivek-client/proxy/socks_codec.h"
#include "ivek-client/upstream/upstream_open.h"
#include "ivek-cloak/io/io_deadline.h"
#include "ivek-cloak/vlxp_wire.h"
#include "ivek-observability/transport_counters.h"
#include "ivek-platform/listener.h"

namespace ivek {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::chrono::seconds kNegotiationDeadline{5};
constexpr std::chrono::milliseconds kEarlyDataWait{50};
constexpr std::chrono::milliseconds kEarlyDataPoll{2};
// How long a server has to make a UDP association ready, as for a VPN-mode UDP flow: a server that
// never answers must not hold the client's connection and task for ever.
constexpr std::chrono::seconds kUdpReadyWait{10};
// One datagram at a time: the largest UDP payload over IPv4.
constexpr std::size_t kRelayReceiveBufferLen = vlxp::kMaxDatagramPayloadLen;

using Result = std::expected<void, IoError>;
// A request to serve, or nothing when negotiation closed the connection silently.
using Negotiated = std::expected<std::optional<socks5::Request>, IoError>;

IoError socket_error(const std::error_code& ec) { return {ec, ec.message()}; }
IoError protocol_error(std::string message) { return make_io_error(std::errc::protocol_error, std::move(message)); }

// with_deadline's own expiry (generic category), not an ETIMEDOUT from the socket (system category).
bool deadline_passed(const IoError& e) { return e.code == std::make_error_code(std::errc::timed_out); }

asio::awaitable<Result> write_all(tcp::socket& client, Bytes bytes) {
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(bytes.data(), bytes.size()), kNoThrow);
  if (ec) co_return std::unexpected(socket_error(ec));
  co_return Result{};
}

asio::awaitable<Result> send_failure(tcp::socket& client, socks5::Reply code) {
  const auto reply = socks5::failure_reply(code);
  auto sent = co_await write_all(client, reply);
  co_return sent;
}

// Grows `received` to exactly `total_len` bytes, so nothing behind the message is consumed.
asio::awaitable<Result> read_to(tcp::socket& client, std::vector<std::uint8_t>& received, std::size_t total_len) {
  const std::size_t have = received.size();
  received.resize(total_len);
  auto [ec, n] = co_await asio::async_read(client, asio::buffer(received.data() + have, total_len - have), kNoThrow);
  if (ec == asio::error::eof) co_return std::unexpected(IoError{ec, "early eof"});
  if (ec) co_return std::unexpected(socket_error(ec));
  co_return Result{};
}

// Feeds `parse` what it asks for until it decides.
template <typename Parse>
asio::awaitable<std::expected<std::invoke_result_t<Parse, Bytes>, IoError>> read_message(tcp::socket& client,
                                                                                          Parse parse) {
  std::vector<std::uint8_t> received;
  auto parsed = parse(Bytes(received));
  while (const auto* more = std::get_if<socks5::NeedMore>(&parsed)) {
    auto read = co_await read_to(client, received, more->total_len);
    if (!read) co_return std::unexpected(std::move(read.error()));
    parsed = parse(Bytes(received));
  }
  co_return parsed;
}

asio::awaitable<Negotiated> refuse(tcp::socket& client, const socks5::Refusal& refusal) {
  if (refusal.reply) {
    auto sent = co_await send_failure(client, *refusal.reply);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  if (refusal.error) co_return std::unexpected(protocol_error(*refusal.error));
  co_return std::nullopt;
}

asio::awaitable<Negotiated> negotiate(tcp::socket& client) {
  auto greeting = co_await read_message(client, socks5::parse_greeting);
  if (!greeting) co_return std::unexpected(std::move(greeting.error()));
  if (const auto* refusal = std::get_if<socks5::Refusal>(&*greeting)) {
    auto refused = co_await refuse(client, *refusal);
    co_return refused;
  }
  const std::uint8_t method = std::get<socks5::Greeting>(*greeting).method;
  auto answered = co_await write_all(client, socks5::method_reply(method));
  if (!answered) co_return std::unexpected(std::move(answered.error()));
  if (method != socks5::kMethodNoAuth) co_return std::nullopt;

  auto request = co_await read_message(client, socks5::parse_request);
  if (!request) co_return std::unexpected(std::move(request.error()));
  if (const auto* refusal = std::get_if<socks5::Refusal>(&*request)) {
    auto refused = co_await refuse(client, *refusal);
    co_return refused;
  }
  co_return std::get<socks5::Request>(std::move(*request));
}

// Turns an address of the fake range back into the name it was given for. False when it was
// given to none.
// What a pipelining client sent right behind its request, at most `max_len` bytes; empty when
// nothing came within the wait, as from a client that waits for the reply first. Readiness is
// polled rather than raced against a timer: a readiness wait whose cancellation went astray would
// hold a silent client's connection until the client gave up.
asio::awaitable<std::expected<std::vector<std::uint8_t>, IoError>> read_early_data(tcp::socket& client,
                                                                                   std::size_t max_len) {
  const auto end = std::chrono::steady_clock::now() + kEarlyDataWait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::error_code ec;
    const std::size_t available = client.available(ec);
    if (ec) co_return std::unexpected(socket_error(ec));
    if (available > 0) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) co_return std::vector<std::uint8_t>{};
    timer.expires_at(std::min(end, now + kEarlyDataPoll));
    co_await timer.async_wait(kNoThrow);
  }
  std::vector<std::uint8_t> data(max_len);
  auto [ec, n] = co_await client.async_read_some(asio::buffer(data), kNoThrow);
  if (ec == asio::error::eof) co_return std::vector<std::uint8_t>{};
  if (ec) co_return std::unexpected(socket_error(ec));
  data.resize(n);
  co_return data;
}

asio::awaitable<Result> tunnel_connect(tcp::socket& client, const InboundContext& context, TargetAddress target,
                                       std::uint16_t port, const std::string& upstream) {
  const ClientConfig& config = *context.config;
  std::vector<std::uint8_t> early;
  if (config.zero_rtt_max != 0) {
    const auto max_len =
        static_cast<std::size_t>(std::min<std::uint64_t>(config.zero_rtt_max, vlxp::kMaxInitialDataLen));
    auto read = co_await read_early_data(client, max_len);
    if (!read) co_return std::unexpected(std::move(read.error()));
    early = std::move(*read);
  }
  const std::size_t early_len = early.size();
  auto frame = encode_open(OpenRequest{OpenRequest::Command::Connect, std::move(target), port, 0, std::move(early)});
  if (!frame) {
    auto refused = co_await send_failure(client, socks5::Reply::kGeneralFailure);
    if (!refused) co_return refused;
    co_return std::unexpected(protocol_error("open stream failed: " + to_string(frame.error())));
  }
  auto opened = co_await open_stream_with_fallback("open SOCKS TCP stream", std::move(*frame), context.pools, upstream,
                                                   config.fallback_upstream);
  if (!opened) {
    auto refused = co_await send_failure(client, socks5::Reply::kGeneralFailure);
    if (!refused) co_return refused;
    co_return std::unexpected(IoError{opened.error().code, "open stream failed: " + opened.error().message});
  }
  transport_counters().add(Counter::data_bytes_sent, early_len);
  auto replied = co_await write_all(client, socks5::success_reply({IpAddress::v4(127, 0, 0, 1), 0}));
  if (!replied) co_return replied;
  auto relayed = co_await relay_tunnel(client, opened->stream.stream, {});
  co_return relayed;
}

asio::awaitable<Result> socks_connect(tcp::socket& client, const InboundContext& context, TargetAddress target,
                                      std::uint16_t port) {
  // The client reaches the outside over IPv4 only.
  std::optional<TargetAddress> unfaked;
  if (!std::holds_alternative<TargetAddress::Ipv6>(target.value)) unfaked = unfake_target(target, *context.fake_ips);
  if (!unfaked) {
    auto refused = co_await send_failure(client, socks5::Reply::kHostUnreachable);
    co_return refused;
  }
  target = std::move(*unfaked);
  const RouteOutcome route = co_await route_inbound(client, context, target, port);
  switch (route.kind) {
    case RouteOutcome::Kind::kBlock: {
      auto refused = co_await send_failure(client, socks5::Reply::kNotAllowedByRuleset);
      co_return refused;
    }
    case RouteOutcome::Kind::kDirect: {
      // Success comes first; a failing connection then just closes on the client.
      auto replied = co_await write_all(client, socks5::success_reply({IpAddress::v4(0, 0, 0, 0), 0}));
      if (!replied) co_return replied;
      auto relayed = co_await connect_direct(client, std::move(target), port, {}, context.own_port);
      co_return relayed;
    }
    case RouteOutcome::Kind::kTunnel:
      break;
  }
  auto tunnelled = co_await tunnel_connect(client, context, std::move(target), port, route.upstream);
  co_return tunnelled;
}

// One UDP association once it is ready; its three sources run on the connection's strand, so the
// client address needs no lock.
struct Association {
  tcp::socket& client;
  udp::socket& relay;
  MuxStream& stream;
  std::uint32_t assoc_id;
  const dns::FakeIpTable& fake_ips;
  // The address of the client's TCP connection: datagrams from any other are not the client's
  // (RFC 1928 §7).
  asio::ip::address client_ip;
  // Where replies go: the first datagram from the client's address pins its port, so another
  // program on the same machine can neither send on this association nor take its replies.
  std::optional<udp::endpoint> client_address{};
};

// The address a client's datagrams come from, given the address of its TCP connection: an IPv4
// peer of a dual-stack listener is that IPv4 address, and a client on IPv6 loopback reaches the
// relay (bound on 127.0.0.1) from 127.0.0.1.
asio::ip::address datagram_source_of(const asio::ip::address& tcp_peer) {
  const asio::ip::address a = unmapped(tcp_peer);
  return a.is_v6() && a.is_loopback() ? asio::ip::address_v4::loopback() : a;
}

// Client datagrams to the tunnel; hostile or unroutable ones are dropped one by one.
asio::awaitable<Result> relay_to_tunnel(Association& a) {
  std::vector<std::uint8_t> buffer(kRelayReceiveBufferLen);
  udp::endpoint source;
  for (;;) {
    auto [ec, n] = co_await a.relay.async_receive_from(asio::buffer(buffer), source, kNoThrow);
    if (ec) co_return std::unexpected(socket_error(ec));
    if (a.client_address ? source != *a.client_address : source.address() != a.client_ip) continue;
    a.client_address = source;
    auto datagram = socks5::parse_udp_datagram(Bytes(buffer.data(), n));
    if (!datagram) continue;
    auto target = unfake_target(std::move(datagram->target), a.fake_ips);
    if (!target) continue;
    const std::size_t payload_len = datagram->payload.size();
    auto frame = encode_datagram(DatagramFrame{a.assoc_id, std::move(*target), datagram->port,
                                               {datagram->payload.begin(), datagram->payload.end()}});
    // Every refusal of the encoder is about the client's datagram (a payload too large, a name
    // that is not ASCII): dropped like any other malformed one.
    if (!frame) continue;
    auto sent = co_await a.stream.send_datagram(*frame);
    // A frame too large for one record (a long name beside a near-maximal payload), or one the
    // stream's window cannot take now (the server is behind), loses that datagram only.
    if (!sent && sent.error().kind != MuxError::Kind::Closed) continue;
    if (!sent) co_return std::unexpected(make_io_error(std::errc::io_error, sent.error().to_string()));
    if (!*sent) continue;
    transport_counters().add(Counter::data_bytes_sent, payload_len);
  }
}

// Tunnel datagrams to the client; its end, or a failed read, ends the association normally.
asio::awaitable<Result> relay_to_client(Association& a) {
  for (;;) {
    auto message = co_await a.stream.receive();
    if (!message || message->kind != StreamMessage::Kind::kData) co_return Result{};
    auto frame = decode_datagram(message->data);
    if (!frame) continue;
    auto reply = socks5::build_udp_reply(frame->target, frame->port, frame->payload);
    if (!reply) co_return std::unexpected(protocol_error(std::move(reply.error())));
    // Nowhere to send it before the client's first datagram.
    if (!a.client_address) continue;
    auto [ec, n] = co_await a.relay.async_send_to(asio::buffer(*reply), *a.client_address, kNoThrow);
    if (ec) co_return std::unexpected(socket_error(ec));
    transport_counters().add(Counter::data_bytes_received, frame->payload.size());
  }
}

asio::awaitable<Result> socks_udp_associate(tcp::socket& client, const InboundContext& context) {
  const ClientConfig& config = *context.config;
  udp::socket relay(client.get_executor());
  std::error_code ec;
  relay.open(udp::v4(), ec);
  if (!ec) relay.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  const udp::endpoint relay_address = ec ? udp::endpoint{} : relay.local_endpoint(ec);
  if (ec) co_return std::unexpected(socket_error(ec));

  const auto open_frame =
      encode_open(OpenRequest{OpenRequest::Command::UdpAssociate, {TargetAddress::Ipv4{{0, 0, 0, 0}}}, 0, 0, {}});
  auto opened = co_await open_dedicated_with_fallback("open SOCKS UDP dedicated stream", *open_frame, context.pools,
                                                      config.default_upstream, config.fallback_upstream);
  if (!opened) {
    context.diag("socks-udp: dedicated UDP_ASSOCIATE stream failed (" + opened.error().message +
                 "); falling back to shared pool");
    auto shared = co_await open_stream_with_fallback("open SOCKS UDP stream (shared pool fallback)", *open_frame,
                                                     context.pools, config.default_upstream, config.fallback_upstream);
    if (!shared) co_return std::unexpected(std::move(shared.error()));
    opened = std::move(shared);
  }
  MuxStream& stream = opened->stream.stream;

  auto first = co_await with_deadline(
      [&stream]() -> asio::awaitable<std::expected<std::optional<StreamMessage>, IoError>> {
        auto message = co_await stream.receive();
        co_return message;
      },
      std::chrono::steady_clock::now() + kUdpReadyWait);
  if (!first) {
    co_return std::unexpected(protocol_error("timed out waiting for UdpAssocReady after " +
                                             std::to_string(kUdpReadyWait.count()) + "s"));
  }
  if (!*first || (*first)->kind != StreamMessage::Kind::kData) {
    co_return std::unexpected(protocol_error("server closed UDP_ASSOCIATE stream before READY"));
  }
  auto control = decode_control((*first)->data);
  if (!control) co_return std::unexpected(protocol_error(to_string(control.error())));
  const auto* ready = std::get_if<ControlFrame::UdpAssocReady>(&control->value);
  if (ready == nullptr) {
    co_return std::unexpected(protocol_error("expected UDP assoc ready, got " + debug_string(*control)));
  }

  const auto bound = relay_address.address().to_v4().to_bytes();
  auto replied =
      co_await write_all(client, socks5::success_reply({IpAddress::v4(bound[0], bound[1], bound[2], bound[3]),
                                                        relay_address.port()}));
  if (!replied) co_return replied;

  const tcp::endpoint peer = client.remote_endpoint(ec);
  if (ec) co_return std::unexpected(socket_error(ec));
  Association association{client, relay, stream, ready->assoc_id, *context.fake_ips,
                          datagram_source_of(peer.address())};
  using namespace asio::experimental::awaitable_operators;
  // Tunnel datagrams already queued are taken (and dropped: no client address yet) before the
  // client's first datagram can give them somewhere to go.
  auto ended = co_await (discard_until_end(client) || relay_to_client(association) || relay_to_tunnel(association));
  const bool client_closed = ended.index() == 0;
  Result outcome = std::visit([](auto& r) { return std::move(r); }, ended);
  if (client_closed && outcome) {
    // Best effort: the association ends normally whether or not the end reaches the server.
    auto shut = co_await stream.shutdown();
    (void)shut;
  }
  co_return outcome;
}

}  // namespace

asio::awaitable<std::expected<void, IoError>> serve_socks5(tcp::socket& client, const InboundContext& context) {
  auto negotiated = co_await with_deadline([&client] { return negotiate(client); },
                                           std::chrono::steady_clock::now() + kNegotiationDeadline);
  if (!negotiated) {
    // A client too slow to negotiate is closed without a word.
    if (deadline_passed(negotiated.error())) co_return Result{};
    co_return std::unexpected(std::move(negotiated.error()));
  }
  if (!*negotiated) co_return Result{};
  socks5::Request& request = **negotiated;
  if (request.command == socks5::Command::kConnect) {
    auto served = co_await socks_connect(client, context, std::move(request.target), request.port);
    co_return served;
  }
  auto served = co_await socks_udp_associate(client, context);
  co_return served;
}

}  // namespace ivek
