// The split-DNS resolver's host-route pinner: every real answer for a direct name gets a host
// route through the physical gateway, so the application's connection to it passes around the
// adapter. The routes are leases of the shared HostRouteLeases, so a direct connection to a
// pinned address keeps its route when the pinner lets go of it, and the other way round.
//
// Bounded: at most `max_routes` addresses stay pinned; pinning one more lets go of the address
// pinned (or re-pinned) longest ago. An address already pinned is not added again, only made the
// newest. Dropping the pinner lets go of all of them (teardown).
//
// Thread-safe. pin() holds the pinner's mutex while its route commands run, so concurrent pins
// run one after another; call it where blocking is fine.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "ivek-base/socket_address.h"
#include "ivek-observability/output.h"
#include "ivek-tun-win/direct_egress.h"

namespace ivek::tun {

inline constexpr std::size_t kMaxPinnedRoutes = 4096;

class HostRoutePinner {
 public:
  // `gateway` only names the route in messages; the leases' installer knows where routes go.
  HostRoutePinner(std::shared_ptr<HostRouteLeases> leases, IpAddress gateway, std::size_t max_routes = kMaxPinnedRoutes,
                  WarningSink diag = kStderrWarnings);

  // Pins each IPv4 address in order; a refused route is printed as
  // "ivek-dns: /32 bypass route <address>/32 via <gateway> failed: <error>" and the rest go on.
  void pin(std::span<const IpAddress> addresses);
  // Pinned addresses, oldest first.
  [[nodiscard]] std::vector<IpAddress> pinned() const;
  // Lets go of every pinned address.
  void clear();

 private:
  std::shared_ptr<HostRouteLeases> leases_;
  std::string gateway_;
  std::size_t max_routes_;
  WarningSink diag_;
  mutable std::mutex mutex_;
  std::list<std::pair<IpAddress, HostRouteLease>> order_;  // oldest first
  std::map<IpAddress, std::list<std::pair<IpAddress, HostRouteLease>>::iterator> by_address_;
};

}  // namespace ivek::tun
