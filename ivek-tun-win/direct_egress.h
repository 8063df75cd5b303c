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

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>
#include <expected>
#include <functional>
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
  // Runs a job that removes a route; the runtime hands it to its blocking-work pool, so that a
  // connection that ends on a network task never waits for a route command there.
  using Defer = std::function<void(std::function<void()> job)>;
  static void run_inline(std::function<void()> job) { job(); }

  explicit HostRouteLeases(std::shared_ptr<HostRouteInstaller> installer, Defer defer = run_inline);

  // A lease on the host route to `address` (IPv4), adding the route when no lease holds it yet.
  // Blocking. The error is the installer's.
  std::expected<HostRouteLease, TunError> acquire(const IpAddress& address);
  // Addresses with at least one lease (or one being acquired).
  [[nodiscard]] std::size_t num_addresses() const;

 private:
  friend class HostRouteLease;
  void release(const IpAddress& address, const std::shared_ptr<HostRouteLease::Entry>& entry) noexcept;
  // Removes the route unless a lease took the address again meanwhile.
  void retire(const IpAddress& address, const std::shared_ptr<HostRouteLease::Entry>& entry);

  std::shared_ptr<HostRouteInstaller> installer_;
  Defer defer_;
  mutable std::mutex mutex_;  // guards entries_ and every entry's holder count; never held across a command
  std::map<IpAddress, std::shared_ptr<HostRouteLease::Entry>> entries_;
};

// The fixed servers of direct lookups: 8.8.8.8:53, then 1.1.1.1:53.
std::vector<SocketAddress> direct_dns_servers();
inline constexpr std::chrono::milliseconds kDirectDnsTimeout{2000};

// The IPv4 addresses of `name` (A records in answer order, never empty), asking each of `servers`
// in turn while a lease holds the host route to it (acquired on `pool`) and released before the
// next server is asked. The exchange is the lookup client's (ivek-dns/lookup.h): a random query ID,
// and only a reply from that server carrying the ID and the question counts. A server's outcome:
// "direct DNS server must be IPv4", "DNS host route install failed: <error>", the lookup client's
// error, or "empty DNS answer" for a reply without A records. Returns the last server's outcome
// when all fail, "no DNS answer" when there are none.
asio::awaitable<std::expected<std::vector<IpAddress>, IoError>> direct_egress_resolve(
    asio::thread_pool& pool, std::shared_ptr<HostRouteLeases> leases, std::string name,
    std::vector<SocketAddress> servers, std::chrono::steady_clock::duration per_server_timeout = kDirectDnsTimeout);

// A TCP connection set up through the physical network: a connected, non-blocking
// socket (owned; closed with the object unless taken) and the lease that keeps its route.
// Register the socket with the runtime and keep the lease for as long as the connection lives.
struct DirectConnection {
  DirectConnection() = default;
  DirectConnection(std::intptr_t native_socket, HostRouteLease route_lease)
      : socket(native_socket), lease(std::move(route_lease)) {}
  ~DirectConnection();
  DirectConnection(DirectConnection&& other) noexcept;
  DirectConnection& operator=(DirectConnection&& other) noexcept;

  // The socket, now owned by the caller.
  [[nodiscard]] std::intptr_t take_socket() noexcept;

  std::intptr_t socket = -1;  // a descriptor on Linux, a SOCKET on Windows (INVALID_SOCKET is -1)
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
