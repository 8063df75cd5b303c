#include "ivek-tun-win/host_route_pinner.h"

namespace ivek::tun {

HostRoutePinner::HostRoutePinner(std::shared_ptr<HostRouteLeases> leases, IpAddress gateway, std::size_t max_routes,
                                 WarningSink diag)
    : leases_(std::move(leases)), gateway_(gateway.to_string()), max_routes_(max_routes), diag_(std::move(diag)) {}

void HostRoutePinner::pin(std::span<const IpAddress> addresses) {
  std::lock_guard lock(mutex_);
  for (const auto& address : addresses) {
    if (!address.is_v4()) continue;
    if (const auto it = by_address_.find(address); it != by_address_.end()) {
      order_.splice(order_.end(), order_, it->second);
      continue;
    }
    // Room first, so the table never holds more than its cap, even for a moment.
    if (max_routes_ == 0) return;
    if (order_.size() >= max_routes_) {
      by_address_.erase(order_.front().first);
      order_.pop_front();
    }
    auto lease = leases_->acquire(address);
    if (!lease) {
      diag_("ivek-dns: /32 bypass route " + address.to_string() + "/32 via " + gateway_ +
            " failed: " + lease.error().to_string());
      continue;
    }
    order_.emplace_back(address, std::move(*lease));
    by_address_[address] = std::prev(order_.end());
  }
}

std::vector<IpAddress> HostRoutePinner::pinned() const {
  std::lock_guard lock(mutex_);
  std::vector<IpAddress> out;
  for (const auto& [address, lease] : order_) out.push_back(address);
  return out;
}

void HostRoutePinner::clear() {
  std::lock_guard lock(mutex_);
  by_address_.clear();
  order_.clear();
}

}  // namespace ivek::tun
