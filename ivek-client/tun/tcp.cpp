#include "ivek-client/tun/tcp.h"

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <string>
#include <utility>

#include "ivek-base/os_error.h"
#include "ivek-client/proxy/direct.h"
#include "ivek-client/proxy/mixed_inbound.h"
#include "ivek-client/tun/game_policy.h"
#include "ivek-client/upstream/upstream_open.h"
#include "ivek-cloak/vlxp.h"
#include "ivek-observability/output.h"
#include "ivek-routing/domain_name.h"

namespace ivek {
namespace {

using asio::ip::tcp;

// The engine's connection as the relay sees it.
class TunRelayClient final : public RelayClient {
 public:
  explicit TunRelayClient(tun::TunTcpStream& stream) : stream_(stream) {}

  asio::awaitable<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buf) override {
    auto n = co_await stream_.read(buf);
    if (!n) co_return std::unexpected(io_error(n.error()));
    co_return *n;
  }
  asio::awaitable<std::expected<void, IoError>> write(std::span<const std::uint8_t> bytes) override {
    auto written = co_await stream_.write(Bytes(bytes.data(), bytes.size()));
    if (!written) co_return std::unexpected(io_error(written.error()));
    co_return std::expected<void, IoError>{};
  }
  asio::awaitable<void> shutdown_send() override { co_await stream_.close_write(); }
  // The reset goes out when the flow drops the stream.
  void reset() override { stream_.set_reset(true); }

 private:
  tun::TunTcpStream& stream_;
};

SocketAddress socket_address(const tun::Endpoint& endpoint) {
  const auto& a = endpoint.address;
  return {IpAddress::v4(a[0], a[1], a[2], a[3]), endpoint.port};
}

asio::awaitable<std::optional<std::string>> process_name_of(const tun::TunTcpStream& stream, const TunSession& session) {
  const ClientConfig& config = *session.config;
  if (!session.process_lookup || (!session.rule_set->uses_process_names() && config.gameboost_process_names.empty())) {
    co_return std::nullopt;
  }
  const SocketAddress application = socket_address(stream.client());
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (std::size_t attempt = 0;; ++attempt) {
    auto lookup = lookup_owner(session.process_lookup, application);
    auto owner = co_await asio::co_spawn(*session.blocking, std::move(lookup), asio::use_awaitable);
    if (owner && !owner->name.empty()) co_return std::move(owner->name);
    if (attempt == std::size(kProcessLookupRetryDelays)) co_return std::nullopt;
    pause.expires_after(kProcessLookupRetryDelays[attempt]);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<std::expected<void, IoError>> through_tunnel(TunRelayClient& client, const TunSession& session,
                                                             TargetAddress target, std::uint16_t port,
                                                             std::string upstream, std::string context) {
  auto frame = encode_open(OpenRequest{OpenRequest::Command::Connect, std::move(target), port, 0, {}});
  if (!frame) co_return std::unexpected(make_io_error(std::errc::invalid_argument, context + ": " + to_string(frame.error())));
  auto opened = co_await open_stream_with_fallback(std::move(context), std::move(*frame), session.pools,
                                                   std::move(upstream), session.config->fallback_upstream);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto relayed = co_await relay_tunnel(client, opened->stream.stream);
  co_return relayed;
}

asio::awaitable<std::expected<tun::DirectConnection, IoError>> connect_on(std::shared_ptr<tun::HostRouteLeases> leases,
                                                                         IpAddress target, std::uint16_t port) {
  co_return tun::direct_egress_connect_blocking(*leases, target, port);
}

// Over the physical network, around the adapter: a host route through the gateway, leased for as
// long as the connection lives.
asio::awaitable<std::expected<void, IoError>> direct(TunRelayClient& client, const TunSession& session,
                                                     const TargetAddress& target, std::uint16_t port) {
  if (!session.host_routes) {
    co_return std::unexpected(make_io_error(std::errc::network_unreachable,
                                            "tun: split_direct enabled but physical gateway is unknown"));
  }
  IpAddress address;
  if (const auto* v4 = std::get_if<TargetAddress::Ipv4>(&target.value)) {
    address = IpAddress::v4(v4->octets[0], v4->octets[1], v4->octets[2], v4->octets[3]);
  } else if (const auto* name = std::get_if<TargetAddress::Domain>(&target.value)) {
    // A direct name the resolver answered with a fake address (fake_direct): looked up again here,
    // at the fixed servers, around the adapter.
    auto resolving = tun::direct_egress_resolve(*session.blocking, session.host_routes, name->name,
                                                tun::direct_dns_servers());
    auto addresses = co_await std::move(resolving);
    if (!addresses) co_return std::unexpected(std::move(addresses.error()));
    address = addresses->front();
  } else {
    co_return std::unexpected(make_io_error(std::errc::address_family_not_supported,
                                            "direct egress supports IPv4 targets only"));
  }
  auto connecting = connect_on(session.host_routes, address, port);
  auto connection = co_await asio::co_spawn(*session.blocking, std::move(connecting), asio::use_awaitable);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  tcp::socket upstream(co_await asio::this_coro::executor);
  std::error_code ec;
  upstream.assign(tcp::v4(), static_cast<tcp::socket::native_handle_type>(connection->take_socket()), ec);
  if (ec) co_return std::unexpected(io_error(ec));
  auto relayed = co_await relay_direct(client, upstream);
  co_return relayed;
}

asio::awaitable<std::expected<void, IoError>> route_and_relay(tun::TunTcpStream& stream, const TunSession& session) {
  const ClientConfig& config = *session.config;
  auto process_name = co_await process_name_of(stream, session);

  const tun::Endpoint destination = stream.target();
  const auto& a = destination.address;
  auto target = unfake_target(TargetAddress{TargetAddress::Ipv4{{a[0], a[1], a[2], a[3]}}}, *session.fake_ips);
  // A fake address the resolver no longer knows: nothing to connect to, and nothing to say.
  if (!target) co_return std::expected<void, IoError>{};
  if (const auto* name = std::get_if<TargetAddress::Domain>(&target->value); name && domain_analytics_enabled()) {
    print_diag("domain-analytics: destination=" + ascii_lowercase(strip_trailing_dots(name->name)));
  }
  const bool game = process_name && is_game_process(*process_name, config.gameboost_process_names);
  const std::uint16_t port = destination.port;
  const RouteOutcome route = decide_route(RouteRequest{*target, port, std::move(process_name), game}, *session.rule_set,
                                          config, *session.pools, *session.route_log);
  TunRelayClient client(stream);
  switch (route.kind) {
    case RouteOutcome::Kind::kBlock:
      co_return std::expected<void, IoError>{};
    case RouteOutcome::Kind::kTunnel: {
      auto relayed = co_await through_tunnel(client, session, std::move(*target), port, route.upstream, "tun: open stream");
      co_return relayed;
    }
    case RouteOutcome::Kind::kDirect:
      break;
  }
  if (config.tun->split_direct) {
    auto relayed = co_await direct(client, session, *target, port);
    co_return relayed;
  }
  // Without split_direct the adapter's routes would pull a direct connection back into the
  // adapter: the default upstream's server connects to the target instead.
  auto relayed = co_await through_tunnel(client, session, std::move(*target), port, config.default_upstream,
                                         "tun: open stream (direct-to-tunnel)");
  co_return relayed;
}

}  // namespace

asio::awaitable<void> handle_tcp_flow(tun::TunTcpStream stream, std::shared_ptr<const TunSession> session) {
  auto relayed = co_await route_and_relay(stream, *session);
  if (!relayed && should_report_conn_end(relayed.error(), verbose_routes_enabled())) {
    print_diag("tun tcp: " + relayed.error().message);
  }
}

}  // namespace ivek
