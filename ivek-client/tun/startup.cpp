/*
 * Starts a tunnel session on a WinTun adapter and later takes it down again. It opens the adapter,
 * installs system routes, then runs a proxy engine that hands each TCP flow to `handle_tcp_flow`
 * and drops UDP. When the engine's ingress loop ends, it removes the routes and stops the adapter.
 * Blocking system work (gateway discovery, opening and stopping the adapter, applying and removing
 * routes) is wrapped in small coroutines and spawned on the session's `blocking` pool, so the
 * calling executor only awaits the result. `set_up_routes` may swap the device for a recreated
 * one, and `run_tun` uses whatever device it hands back.
 */
#include "ivek-client/tun/startup.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <string>
#include <utility>

#include "ivek-client/system_routes.h"
#include "ivek-observability/output.h"
#include "ivek-observability/transport_counters.h"
#include "ivek-tun-win/wintun.h"
#include "ivek-tun-win/wintun_api.h"

namespace ivek {
namespace {

using DeviceResult = std::expected<std::unique_ptr<tun::WintunDevice>, tun::TunError>;

// These wrappers turn blocking system calls into coroutines, so a caller can co_spawn them on
// `session.blocking` and await the result without stalling its own executor.
asio::awaitable<std::optional<IpAddress>> discover_gateway() {
  co_return tun::discover_system_gateway(*tun::system_command_runner());
}

// `fresh` is passed through to `open_wintun`: `run_tun` opens with false, and the route retry
// reopens with true.
asio::awaitable<DeviceResult> open_adapter(std::string name, bool fresh) {
  co_return tun::open_wintun(tun::system_wintun_provider(), name, fresh);
}

asio::awaitable<std::expected<void, tun::TunError>> apply_routes(std::shared_ptr<tun::SystemRouteManager> routes,
                                                                 tun::RouteRequest request) {
  co_return routes->apply(request);
}

// Taking the device by shared_ptr keeps it alive until the stop has run on the pool.
asio::awaitable<void> stop_adapter(std::shared_ptr<tun::WintunDevice> device) {
  device->stop();
  co_return;
}

asio::awaitable<void> tear_down(std::shared_ptr<tun::SystemRouteManager> routes) {
  routes->teardown();
  co_return;
}

// The address and prefix of `[tun] address`: the prefix is 24 when it is missing or not a number.
std::optional<std::pair<IpAddress, std::uint8_t>> tun_address(const std::string& text) {
  const auto slash = text.find('/');
  // When there is no slash, `substr(0, npos)` takes the whole text as the address.
  auto address = parse_ip_address(std::string_view(text).substr(0, slash));
  // Anything but IPv4 is refused, and the caller then sets up no routes.
  if (!address || !address->is_v4()) return std::nullopt;
  std::uint8_t prefix = 24;
  if (slash != std::string::npos) {
    const std::string digits = text.substr(slash + 1);
    if (!digits.empty() && digits.size() <= 2 && digits.find_first_not_of("0123456789") == std::string::npos) {
      prefix = static_cast<std::uint8_t>(std::stoi(digits));
    }
  }
  return std::pair{*address, prefix};
}

// Each address once: upstreams often share a server (two ports, two users), and a second host
// route for the same address is refused by the system, which would cost the session its routes.
std::vector<IpAddress> upstream_addresses(const ClientConfig& config) {
  std::vector<IpAddress> out;
  for (const auto& upstream : config.upstreams) {
    for (const auto& pinned : upstream.pinned_addresses) {
      // The linear search keeps the first-seen order of the addresses across upstreams.
      if (std::ranges::find(out, pinned.ip) == out.end()) out.push_back(pinned.ip);
    }
  }
  return out;
}

void print_active(const tun::WintunDevice& device, std::uint32_t mtu) {
  print_info("ivek-tun: Velmora adapter `" + device.name() + "` active (MTU " + std::to_string(mtu) + ")");
}

asio::awaitable<void> accept_flows(std::shared_ptr<tun::TunProxy> engine, std::shared_ptr<const TunSession> session) {
  // The loop ends when `accept` yields an empty result, which the engine gives once it closes.
  while (auto stream = co_await engine->accept()) {
    // Each flow on a strand of its own: its relay runs both directions at once.
    const auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // Flows are detached, so their errors never reach this loop; the shared session pointer keeps
    // the session alive while they run.
    asio::co_spawn(strand, handle_tcp_flow(std::move(*stream), session), asio::detached);
  }
}

// UDP flows are not carried yet: every datagram is counted and dropped.
asio::awaitable<void> drop_udp(std::shared_ptr<tun::TunProxy> engine) {
  while (auto datagram = co_await engine->receive_udp()) transport_counters().add(Counter::tun_udp_ingress_dropped, 1);
}

// Applies the routes, with one re-creation of the adapter when the system does not list it.
// Returns the route manager when routes are in place; `device` may be replaced.
asio::awaitable<std::optional<std::shared_ptr<tun::SystemRouteManager>>> set_up_routes(
    std::shared_ptr<tun::WintunDevice>& device, const TunSession& session, bool& adapter_lost) {
  const TunConfig& tun = *session.config->tun;
  // The gateway is needed for the bypass routes; every early return below leaves the session
  // without managed routes.
  auto discovering = discover_gateway();
  const auto gateway = co_await asio::co_spawn(*session.blocking, std::move(discovering), asio::use_awaitable);
  if (!gateway) {
    print_diag("tun: route setup failed: could not discover physical default gateway");
    co_return std::nullopt;
  }
  const auto address = tun_address(tun.address);
  if (!address) {
    print_diag("tun: route setup failed: invalid TUN address `" + tun.address + "`");
    co_return std::nullopt;
  }
  auto routes = route_manager();
  if (!routes) {
    print_diag("tun: route setup failed, continuing without managed routes: " + routes.error());
    co_return std::nullopt;
  }
  tun::RouteRequest request;
  request.bypass_hosts = upstream_addresses(*session.config);
  request.bypass_routes = tun.bypass_routes;
  request.dns_servers = tun.dns_servers;
  request.interface_name = device->name();
  request.gateway = *gateway;
  request.tun_address = address->first;
  request.prefix_len = address->second;
  // Only attempt 0 may retry, and only for `kAdapterMissing`: a second missing-adapter error, or
  // any other error, ends with no routes.
  for (int attempt = 0;; ++attempt) {
    auto applying = apply_routes(*routes, request);
    auto applied = co_await asio::co_spawn(*session.blocking, std::move(applying), asio::use_awaitable);
    if (applied) {
      print_info("ivek-tun: routes applied (gateway " + gateway->to_string() + ")");
      co_return *routes;
    }
    if (applied.error().kind != tun::TunErrorKind::kAdapterMissing || attempt > 0) {
      print_diag("tun: route setup failed, continuing without managed routes: " + applied.error().to_string());
      co_return std::nullopt;
    }
    print_diag("tun: " + applied.error().to_string() + "; recreating the WinTun adapter and retrying route setup");
    // The old adapter is stopped before it is reopened with `fresh` set to true.
    auto stopping = stop_adapter(device);
    co_await asio::co_spawn(*session.blocking, std::move(stopping), asio::use_awaitable);
    auto opening = open_adapter(tun.interface_name, true);
    auto reopened = co_await asio::co_spawn(*session.blocking, std::move(opening), asio::use_awaitable);
    if (!reopened) {
      print_diag("tun: route setup failed: could not recreate WinTun adapter `" + tun.interface_name +
                 "`: " + reopened.error().to_string());
      // The old device is stopped and no replacement exists, so `run_tun` must not go on with
      // `device`.
      adapter_lost = true;
      co_return std::nullopt;
    }
    // Because `device` is a reference, this replacement is the device the caller goes on to use.
    device = std::move(*reopened);
    print_active(*device, tun.mtu);
  }
}

}  // namespace

asio::awaitable<void> run_tun(std::shared_ptr<TunSession> session) {
  const TunConfig& tun = *session->config->tun;
  auto opening = open_adapter(tun.interface_name, false);
  auto opened = co_await asio::co_spawn(*session->blocking, std::move(opening), asio::use_awaitable);
  if (!opened) {
    print_diag("tun: failed to open WinTun adapter `" + tun.interface_name + "`: " + opened.error().to_string());
    co_return;
  }
  // The device is shared so the stop wrappers can hold it across the pool hop.
  std::shared_ptr<tun::WintunDevice> device = std::move(*opened);
  print_active(*device, tun.mtu);

  bool adapter_lost = false;
  auto routes = co_await set_up_routes(device, *session, adapter_lost);
  // The adapter is already stopped, so there is nothing to run or clean up.
  if (adapter_lost) co_return;
  if (routes) {
    // Direct connections leave around the adapter through host routes of the same manager.
    auto defer = [pool = session->blocking](std::function<void()> job) { asio::post(*pool, std::move(job)); };
    session->host_routes = std::make_shared<tun::HostRouteLeases>(*routes, std::move(defer));
  }

  const auto executor = co_await asio::this_coro::executor;
  auto engine = std::make_shared<tun::TunProxy>(executor, *device, tun.mtu, transport_counters());
  // Flows get a read-only view of the session.
  std::shared_ptr<const TunSession> flows = session;
  asio::co_spawn(executor, accept_flows(engine, flows), asio::detached);
  asio::co_spawn(executor, drop_udp(engine), asio::detached);
  // Only this await holds `run_tun` open; the accept and UDP loops are detached and end on their
  // own when the engine closes.
  const tun::TunClosed closed = co_await engine->run();
  print_diag("tun: ingress loop terminated: " + std::string(closed.to_string()));
  // Routes are removed before the adapter is stopped.
  if (routes) {
    auto tearing_down = tear_down(*routes);
    co_await asio::co_spawn(*session->blocking, std::move(tearing_down), asio::use_awaitable);
  }
  auto stopping = stop_adapter(device);
  co_await asio::co_spawn(*session->blocking, std::move(stopping), asio::use_awaitable);
}

}  // namespace ivek
