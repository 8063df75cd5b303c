// Leased host routes and direct TCP connections. Map:
//   HostRouteLease(s)         counting per address; an entry's own mutex orders its add and remove
//   direct_egress_connect     the blocking set-up and its hop onto the blocking-work pool
#include "ivek-tun-win/direct_egress.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "ivek-base/os_error.h"
#include "ivek-base/socket_api.h"
#include "ivek-dns/lookup.h"
#include "ivek-dns/wire.h"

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

#ifdef _WIN32
constexpr std::intptr_t kNoSocket = static_cast<std::intptr_t>(INVALID_SOCKET);
IoError last_socket_error() { return io_error(std::error_code(::WSAGetLastError(), std::system_category())); }
void close_socket(std::intptr_t s) { ::closesocket(static_cast<SOCKET>(s)); }
std::intptr_t open_tcp_socket() { return static_cast<std::intptr_t>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)); }
bool set_non_blocking(std::intptr_t s) {
  u_long on = 1;
  return ::ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &on) == 0;
}
int connect_socket(std::intptr_t s, const sockaddr_in& address) {
  return ::connect(static_cast<SOCKET>(s), reinterpret_cast<const sockaddr*>(&address), sizeof address);
}
#else
constexpr std::intptr_t kNoSocket = -1;
IoError last_socket_error() { return io_error(std::error_code(errno, std::system_category())); }
void close_socket(std::intptr_t s) { ::close(static_cast<int>(s)); }
std::intptr_t open_tcp_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
bool set_non_blocking(std::intptr_t s) {
  int on = 1;
  return ::ioctl(static_cast<int>(s), FIONBIO, &on) == 0;
}
int connect_socket(std::intptr_t s, const sockaddr_in& address) {
  return ::connect(static_cast<int>(s), reinterpret_cast<const sockaddr*>(&address), sizeof address);
}
#endif

constexpr std::uint16_t kTypeA = 1;

enum class ResolveFailure : std::uint8_t { kNoServers, kNotIpv4, kEmptyAnswer };

IoError resolve_error(ResolveFailure failure) {
  switch (failure) {
    case ResolveFailure::kNotIpv4:
      return make_io_error(std::errc::invalid_argument, "direct DNS server must be IPv4");
    case ResolveFailure::kEmptyAnswer:
      return make_io_error(std::errc::no_such_file_or_directory, "empty DNS answer");
    case ResolveFailure::kNoServers:
      break;
  }
  return make_io_error(std::errc::no_such_file_or_directory, "no DNS answer");
}

std::optional<IoError> unqueryable(std::string_view name) {
  if (const auto query = dns::build_strict_a_query(0, name); !query) return dns::to_io_error(query.error());
  return std::nullopt;
}

IoError route_refused(const TunError& error) {
  return {error.code, "DNS host route install failed: " + error.to_string()};
}

// Runs `job` on `pool` and brings its result back to the calling task. Callers pass a named local
// and every lambda here is one too: a capturing temporary inside a co_await expression had its
// captures destroyed twice by g++ 12.
template <typename T, typename Job>
asio::awaitable<T> on_pool(asio::thread_pool& pool, const Job& job) {
  auto task = [job]() -> asio::awaitable<T> { co_return job(); };
  auto result = co_await asio::co_spawn(pool, std::move(task), asio::use_awaitable);
  co_return result;
}

}  // namespace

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

HostRouteLeases::HostRouteLeases(std::shared_ptr<HostRouteInstaller> installer, Defer defer)
    : installer_(std::move(installer)), defer_(std::move(defer)) {}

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
  {
    std::lock_guard lock(mutex_);
    if (--entry->holders != 0) return;
  }
  defer_([self = shared_from_this(), address, entry] { self->retire(address, entry); });
}

void HostRouteLeases::retire(const IpAddress& address, const std::shared_ptr<HostRouteLease::Entry>& entry) {
  std::lock_guard command(entry->command_mutex);
  {
    std::lock_guard lock(mutex_);
    if (entry->holders != 0) return;
  }
  if (entry->installed) {
    installer_->remove_host_route(address);
    entry->installed = false;
  }
  // A lease that started meanwhile waits for the command mutex and adds the route again; the
  // entry stays for it.
  std::lock_guard lock(mutex_);
  if (const auto it = entries_.find(address); entry->holders == 0 && it != entries_.end() && it->second == entry) {
    entries_.erase(it);
  }
}

std::size_t HostRouteLeases::num_addresses() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

DirectConnection::~DirectConnection() {
  if (socket != kNoSocket) close_socket(socket);
}

DirectConnection::DirectConnection(DirectConnection&& other) noexcept
    : socket(std::exchange(other.socket, kNoSocket)), lease(std::move(other.lease)) {}

DirectConnection& DirectConnection::operator=(DirectConnection&& other) noexcept {
  if (this != &other) {
    if (socket != kNoSocket) close_socket(socket);
    socket = std::exchange(other.socket, kNoSocket);
    lease = std::move(other.lease);
  }
  return *this;
}

std::intptr_t DirectConnection::take_socket() noexcept { return std::exchange(socket, kNoSocket); }

std::expected<DirectConnection, IoError> direct_egress_connect_blocking(HostRouteLeases& leases, const IpAddress& target,
                                                                        std::uint16_t port) {
  if (!target.is_v4()) return std::unexpected(make_io_error(std::errc::invalid_argument, "direct egress supports IPv4 targets only"));
  auto lease = leases.acquire(target);
  if (!lease) {
    return std::unexpected(IoError{lease.error().code, "host route install failed: " + lease.error().to_string()});
  }
  DirectConnection connection(open_tcp_socket(), std::move(*lease));
  if (connection.socket == kNoSocket) return std::unexpected(last_socket_error());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  std::memcpy(&address.sin_addr, target.bytes.data(), 4);
  if (connect_socket(connection.socket, address) != 0) return std::unexpected(last_socket_error());
  if (!set_non_blocking(connection.socket)) return std::unexpected(last_socket_error());
  return connection;
}

asio::awaitable<std::expected<DirectConnection, IoError>> direct_egress_connect(asio::thread_pool& pool,
                                                                               std::shared_ptr<HostRouteLeases> leases,
                                                                               IpAddress target, std::uint16_t port) {
  // The set-up blocks (route command, connect), so it runs on the pool.
  const auto set_up = [leases, target, port] { return direct_egress_connect_blocking(*leases, target, port); };
  auto connected = co_await on_pool<std::expected<DirectConnection, IoError>>(pool, set_up);
  co_return connected;
}

std::vector<SocketAddress> direct_dns_servers() {
  return {{IpAddress::v4(8, 8, 8, 8), 53}, {IpAddress::v4(1, 1, 1, 1), 53}};
}

asio::awaitable<std::expected<std::vector<IpAddress>, IoError>> direct_egress_resolve(
    asio::thread_pool& pool, std::shared_ptr<HostRouteLeases> leases, std::string name,
    std::vector<SocketAddress> servers, std::chrono::steady_clock::duration per_server_timeout) {
  // The texts are built by plain functions: g++ 12 rejects string literals in this coroutine's
  // frame ("array used as initializer").
  std::expected<std::vector<IpAddress>, IoError> outcome = std::unexpected(resolve_error(ResolveFailure::kNoServers));
  // A name that cannot be put in a query fails before any route is added for it.
  if (auto invalid = unqueryable(name)) co_return std::unexpected(std::move(*invalid));
  for (const auto& server : servers) {
    if (!server.ip.is_v4()) {
      outcome = std::unexpected(resolve_error(ResolveFailure::kNotIpv4));
      continue;
    }
    const auto acquire = [leases, ip = server.ip] { return leases->acquire(ip); };
    auto lease = co_await on_pool<std::expected<HostRouteLease, TunError>>(pool, acquire);
    if (!lease) {
      outcome = std::unexpected(route_refused(lease.error()));
      continue;
    }
    std::vector<SocketAddress> one{server};
    outcome = co_await dns::query_upstreams(std::move(one), name, kTypeA, per_server_timeout);
    *lease = HostRouteLease();
    // The lookup client reports a reply without A records as "entity not found".
    if (!outcome && outcome.error().code == std::make_error_code(std::errc::no_such_file_or_directory)) {
      outcome = std::unexpected(resolve_error(ResolveFailure::kEmptyAnswer));
    }
    if (outcome) co_return outcome;
  }
  co_return outcome;
}

}  // namespace ivek::tun
