#include "ivek-client/system_routes.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "ivek-client/shutdown.h"
#include "ivek-observability/output.h"
#include "ivek-platform/state_directory.h"
#include "ivek-tun-win/direct_egress.h"
#include "ivek-tun-win/host_route_pinner.h"

namespace ivek {

void clean_up_after_earlier_run(const ClientConfig& config) {
  if (config.tun_enabled()) {
    const std::string& address = config.tun->address;
    const auto tun_address = parse_ip_address(std::string_view(address).substr(0, address.find('/')));
    if (!tun_address) {
      print_diag("warn: [tun].address `" + address +
                 "` could not be parsed for stale-route cleanup; leaving existing half-default routes untouched");
    }
#ifdef _WIN32
    // A Windows adapter can outlive the process that made it, and its half-default routes with it.
    if (tun_address) tun::cleanup_stale(*tun::system_command_runner(), *tun_address, config.tun->interface_name);
#endif
  }
  // What outlives the process (host routes, the blackhole, resolver settings, and on Windows the
  // adapter's own routes) is what the journals list.
  const auto dir = client_state_directory();
  if (!dir) return;
  const std::filesystem::path journal = *dir / kRouteJournalName;
  std::error_code ec;
  if (!std::filesystem::exists(journal, ec) && !std::filesystem::exists(tun::host_routes_journal(journal), ec)) return;
  if (auto held = hold_state_directory(*dir); !held) {
    print_diag("warn: " + held.error() + "; the route journal of an earlier run is left alone");
    return;
  }
  const auto runner = tun::system_command_runner();
  tun::cleanup_system_journal(*runner, journal);
}

std::expected<std::shared_ptr<tun::SystemRouteManager>, std::string> route_manager() {
  static std::mutex mutex;
  static std::shared_ptr<tun::SystemRouteManager> manager;
  std::lock_guard lock(mutex);
  if (manager) return manager;
  const auto dir = client_state_directory();
  if (!dir) return std::unexpected(dir.error());
  if (auto held = hold_state_directory(*dir); !held) return std::unexpected(held.error());
  manager = tun::make_system_route_manager(*dir / kRouteJournalName);
  shutdown_actions().add([routes = manager] { routes->teardown(); });
  return manager;
}

std::optional<std::function<void(std::span<const IpAddress>)>> start_host_route_pinner(
    std::function<void(std::function<void()>)> defer) {
  const auto runner = tun::system_command_runner();
  const auto gateway = tun::discover_system_gateway(*runner);
  if (!gateway) return std::nullopt;
  auto routes = route_manager();
  if (!routes) {
    print_diag("warn: " + routes.error() + "; split-direct real DNS answers are sent without host routes");
    return std::nullopt;
  }
  (*routes)->use_gateway(*gateway);
  auto leases = std::make_shared<tun::HostRouteLeases>(*routes, std::move(defer));
  auto pinner = std::make_shared<tun::HostRoutePinner>(std::move(leases), *gateway);
  print_diag("ivek-dns: split-direct real DNS will pin host routes via " + gateway->to_string());
  return [pinner](std::span<const IpAddress> addresses) { pinner->pin(addresses); };
}

}  // namespace ivek
