// Direct egress in VPN mode: the half-default routes pull the program's own sockets into the
// adapter too, so a connection that must leave through the physical network gets a host route
// "<address>/32" through the physical gateway first.
//
// Host routes are leases counted per address (HostRouteLeases): the first lease on an address adds
// the route, the last one to go removes it. A connection keeps its lease for as long as it lives;
// without the route its packets would follow the half-default routes into the adapter and the
// connection would die after set-up, and two flows to one address would remove each other's route.
//
// Thread-safety: HostRouteLeases may be used from any number of threads; route commands for one
// address run one at a time, different addresses in parallel. Acquiring is blocking (it may run a
// route command): call it on a blocking-work thread.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>

#include "ivek-base/io_error.h"
#include "ivek-base/socket_address.h"
#include "ivek-tun-win/routes.h"
#include "ivek-tun-win/tun_error.h"

namespace asio {
class thread_pool;
}

namespace ivek::tun {

// Adds and removes the host route "<address>/32" through the physical gateway.
class HostRouteInstaller {
 public:
  virtual ~HostRouteInstaller() = default;
  virtual std::expected<void, TunError> add_host_route(const IpAddress& address) = 0;
  // Failures are ignored.
  virtual void remove_host_route(const IpAddress& address) = 0;
};

// Windows: route.exe add <address> mask 255.255.255.255 <gateway> metric 1, and its delete.
std::shared_ptr<HostRouteInstaller> route_exe_host_routes(std::shared_ptr<CommandRunner> runner, IpAddress gateway);

class HostRouteLeases;

// One user's hold on a host route; the route goes when the last lease on its address goes.
// Move-only; an empty lease (default or moved from) holds nothing.
class HostRouteLease {
 public:
  HostRouteLease() = default;
  ~HostRouteLease();
  HostRouteLease(HostRouteLease&& other) noexcept;
  HostRouteLease& operator=(HostRouteLease&& other) noexcept;
  HostRouteLease(const HostRouteLease&) = delete;
  HostRouteLease& operator=(const HostRouteLease&) = delete;

  [[nodiscard]] bool held() const noexcept { return owner_ != nullptr; }

 private:
  friend class HostRouteLeases;
  struct Entry;
  HostRouteLease(std::shared_ptr<HostRouteLeases> owner, IpAddress address, std::shared_ptr<Entry> entry);
  void release() noexcept;

  std::shared_ptr<HostRouteLeases> owner_;
  IpAddress address_;
  std::shared_ptr<Entry> entry_;
};

class HostRouteLeases : public std::enable_shared_from_this<HostRouteLeases> {
 public:
  explicit HostRouteLeases(std::shared_ptr<HostRouteInstaller> installer);

  // A lease on the host route to `address` (IPv4), adding the route when no lease holds it yet.
  // Blocking. The error is the installer's.
  std::expected<HostRouteLease, TunError> acquire(const IpAddress& address);
  // Addresses with at least one lease (or one being acquired).
  [[nodiscard]] std::size_t num_addresses() const;

 private:
  friend class HostRouteLease;
  void release(const IpAddress& address, const std::shared_ptr<HostRouteLease::Entry>& entry) noexcept;

  std::shared_ptr<HostRouteInstaller> installer_;
  mutable std::mutex mutex_;  // guards entries_ and every entry's holder count; never held across a command
  std::map<IpAddress, std::shared_ptr<HostRouteLease::Entry>> entries_;
};

// A TCP connection set up through the physical network: a connected, non-blocking socket
// descriptor (owned; closed with the object unless taken) and the lease that keeps its route.
// Register the descriptor with the runtime and keep the lease for as long as the connection lives.
struct DirectConnection {
  DirectConnection() = default;
  DirectConnection(int descriptor, HostRouteLease route_lease) : fd(descriptor), lease(std::move(route_lease)) {}
  ~DirectConnection();
  DirectConnection(DirectConnection&& other) noexcept;
  DirectConnection& operator=(DirectConnection&& other) noexcept;

  // The descriptor, now owned by the caller.
  [[nodiscard]] int take_fd() noexcept;

  int fd = -1;
  HostRouteLease lease;
};

// Connects to `target`:`port` through the host route, with the system's connect time-out. Errors:
// "direct egress supports IPv4 targets only" (no route touched), "host route install failed:
// <error>", or the system error of the connect. Blocking.
std::expected<DirectConnection, IoError> direct_egress_connect_blocking(HostRouteLeases& leases, const IpAddress& target,
                                                                        std::uint16_t port);

// The same on a thread of `pool`, awaited from the calling task.
asio::awaitable<std::expected<DirectConnection, IoError>> direct_egress_connect(asio::thread_pool& pool,
                                                                               std::shared_ptr<HostRouteLeases> leases,
                                                                               IpAddress target, std::uint16_t port);

}  // namespace ivek::tun
