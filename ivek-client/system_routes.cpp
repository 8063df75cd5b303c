#include "ivek-client/system_routes.h"

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "ivek-client/shutdown.h"
#include "ivek-observability/output.h"
#include "ivek-platform/state_directory.h"
#include "ivek-tun-win/direct_egress.h"
#include "ivek-tun-win/host_route_pinner.h"
#include "ivek-tun-win/linux/routes_linux.h"

namespace ivek {

void clean_up_after_earlier_run(const ClientConfig& config) {
  if (config.tun_enabled()) {
    const std::string& address = config.tun->address;
    if (!parse_ip_address(std::string_view(address).substr(0, address.find('/')))) {
      print_diag("warn: [tun].address `" + address +
                 "` could not be parsed for stale-route cleanup; leaving existing half-default routes untouched");
    }
  }
  // On Linux the adapter's own routes go with the adapter when the process ends; what outlives
  // it (host routes, the blackhole, resolver settings) is what the journal lists.
  const auto dir = client_state_directory();
  if (!dir) return;
  const std::filesystem::path journal = *dir / kRouteJournalName;
  std::error_code ec;
  if (!std::filesystem::exists(journal, ec)) return;
  if (auto held = hold_state_directory(*dir); !held) {
    print_diag("warn: " + held.error() + "; the route journal of an earlier run is left alone");
    return;
  }
  const auto runner = tun::system_command_runner();
  tun::cleanup_journal(*runner, journal);
}

std::optional<std::function<void(std::span<const IpAddress>)>> start_host_route_pinner(
    std::function<void(std::function<void()>)> defer) {
  const auto runner = tun::system_command_runner();
  const auto gateway = tun::discover_gateway_linux(*runner);
  if (!gateway) return std::nullopt;
  auto dir = client_state_directory();
  if (dir) {
    if (auto held = hold_state_directory(*dir); !held) dir = std::unexpected(held.error());
  }
  if (!dir) {
    print_diag("warn: " + dir.error() + "; split-direct real DNS answers are sent without host routes");
    return std::nullopt;
  }
  tun::LinuxRouteOptions options;
  options.journal = *dir / kRouteJournalName;
  options.use_resolvectl = tun::systemd_resolved_running();
  auto routes = std::make_shared<tun::LinuxRouteManager>(runner, std::move(options));
  routes->use_gateway(*gateway);
  shutdown_actions().add([routes] { routes->teardown(); });
  auto leases = std::make_shared<tun::HostRouteLeases>(routes, std::move(defer));
  auto pinner = std::make_shared<tun::HostRoutePinner>(std::move(leases), *gateway);
  print_diag("ivek-dns: split-direct real DNS will pin host routes via " + gateway->to_string());
  return [pinner](std::span<const IpAddress> addresses) { pinner->pin(addresses); };
}

}  // namespace ivek
