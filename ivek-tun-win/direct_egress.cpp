// Leased host routes and direct TCP connections. Map:
//   route_exe_host_routes     the Windows installer over a command runner
//   HostRouteLease(s)         counting per address; an entry's own mutex orders its add and remove
//   direct_egress_connect     the blocking set-up and its hop onto the blocking-work pool
#include "ivek-tun-win/direct_egress.h"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "ivek-base/os_error.h"

namespace ivek::tun {

// Holders counts leases and acquisitions in progress (under the table's mutex); the entry's own
// mutex is held while the route is added or removed, so a remove and the next add of one address
// never overlap, and `installed` says whether the route is there.
struct HostRouteLease::Entry {
  std::mutex command_mutex;
  std::size_t holders = 0;
  bool installed = false;
};

namespace {

class RouteExeHostRoutes final : public HostRouteInstaller {
 public:
  RouteExeHostRoutes(std::shared_ptr<CommandRunner> runner, IpAddress gateway)
      : runner_(std::move(runner)), gateway_(gateway.to_string()) {}
  std::expected<void, TunError> add_host_route(const IpAddress& address) override {
    auto added = run_checked(*runner_, {"route.exe", {"add", address.to_string(), "mask", "255.255.255.255", gateway_,
                                                      "metric", "1"}});
    if (!added) return std::unexpected(std::move(added.error()));
    return {};
  }
  void remove_host_route(const IpAddress& address) override {
    (void)run_checked(*runner_, {"route.exe", {"delete", address.to_string(), "mask", "255.255.255.255", gateway_}});
  }

 private:
  std::shared_ptr<CommandRunner> runner_;
  std::string gateway_;
};

IoError system_error(int err) { return io_error(std::error_code(err, std::system_category())); }

}  // namespace

std::shared_ptr<HostRouteInstaller> route_exe_host_routes(std::shared_ptr<CommandRunner> runner, IpAddress gateway) {
  return std::make_shared<RouteExeHostRoutes>(std::move(runner), gateway);
}

HostRouteLease::HostRouteLease(std::shared_ptr<HostRouteLeases> owner, IpAddress address, std::shared_ptr<Entry> entry)
    : owner_(std::move(owner)), address_(address), entry_(std::move(entry)) {}

HostRouteLease::~HostRouteLease() { release(); }

HostRouteLease::HostRouteLease(HostRouteLease&& other) noexcept
    : owner_(std::move(other.owner_)), address_(other.address_), entry_(std::move(other.entry_)) {}

HostRouteLease& HostRouteLease::operator=(HostRouteLease&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    address_ = other.address_;
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void HostRouteLease::release() noexcept {
  if (!owner_) return;
  owner_->release(address_, entry_);
  owner_.reset();
  entry_.reset();
}

HostRouteLeases::HostRouteLeases(std::shared_ptr<HostRouteInstaller> installer) : installer_(std::move(installer)) {}

std::expected<HostRouteLease, TunError> HostRouteLeases::acquire(const IpAddress& address) {
  std::shared_ptr<HostRouteLease::Entry> entry;
  {
    std::lock_guard lock(mutex_);
    auto& slot = entries_[address];
    if (!slot) slot = std::make_shared<HostRouteLease::Entry>();
    entry = slot;
    ++entry->holders;
  }
  std::unique_lock command(entry->command_mutex);
  if (!entry->installed) {
    if (auto added = installer_->add_host_route(address); !added) {
      command.unlock();
      release(address, entry);
      return std::unexpected(std::move(added.error()));
    }
    entry->installed = true;
  }
  return HostRouteLease(shared_from_this(), address, std::move(entry));
}

void HostRouteLeases::release(const IpAddress& address, const std::shared_ptr<HostRouteLease::Entry>& entry) noexcept {
  std::lock_guard command(entry->command_mutex);
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    last = --entry->holders == 0;
  }
  if (!last || !entry->installed) {
    if (last) {
      std::lock_guard lock(mutex_);
      if (entry->holders == 0) entries_.erase(address);
    }
    return;
  }
  installer_->remove_host_route(address);
  entry->installed = false;
  // Someone may have started acquiring meanwhile: that one finds the entry, waits for this mutex
  // and adds the route again, so the entry stays for it.
  std::lock_guard lock(mutex_);
  if (entry->holders == 0) entries_.erase(address);
}

std::size_t HostRouteLeases::num_addresses() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

DirectConnection::~DirectConnection() {
  if (fd >= 0) ::close(fd);
}

DirectConnection::DirectConnection(DirectConnection&& other) noexcept
    : fd(std::exchange(other.fd, -1)), lease(std::move(other.lease)) {}

DirectConnection& DirectConnection::operator=(DirectConnection&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
    lease = std::move(other.lease);
  }
  return *this;
}

int DirectConnection::take_fd() noexcept { return std::exchange(fd, -1); }

std::expected<DirectConnection, IoError> direct_egress_connect_blocking(HostRouteLeases& leases, const IpAddress& target,
                                                                        std::uint16_t port) {
  if (!target.is_v4()) return std::unexpected(make_io_error(std::errc::invalid_argument, "direct egress supports IPv4 targets only"));
  auto lease = leases.acquire(target);
  if (!lease) {
    return std::unexpected(IoError{lease.error().code, "host route install failed: " + lease.error().to_string()});
  }
  DirectConnection connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), std::move(*lease));
  if (connection.fd < 0) return std::unexpected(system_error(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  std::memcpy(&address.sin_addr, target.bytes.data(), 4);
  if (::connect(connection.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(system_error(errno));
  }
  int non_blocking = 1;
  if (::ioctl(connection.fd, FIONBIO, &non_blocking) != 0) return std::unexpected(system_error(errno));
  return connection;
}

asio::awaitable<std::expected<DirectConnection, IoError>> direct_egress_connect(asio::thread_pool& pool,
                                                                               std::shared_ptr<HostRouteLeases> leases,
                                                                               IpAddress target, std::uint16_t port) {
  // The set-up blocks (route command, connect), so it runs as a task of its own on the pool; its
  // result comes back to this task's executor. The job is a named local: written as a
  // temporary inside the co_await expression, g++ 12 destroyed its captures twice.
  auto job = [leases, target, port]() -> asio::awaitable<std::expected<DirectConnection, IoError>> {
    co_return direct_egress_connect_blocking(*leases, target, port);
  };
  auto connected = co_await asio::co_spawn(pool, std::move(job), asio::use_awaitable);
  co_return connected;
}

}  // namespace ivek::tun
