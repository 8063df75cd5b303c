// Host name lookups for targets (the server's Connect and UDP targets, the client's direct
// connections). Asio resolves on one private thread per io_context, one name at a time, and a
// lookup cannot be cancelled: four slow names held every later lookup for seconds, and no deadline
// bounded them. Here lookups run on a small pool of threads of their own, each caller waits only
// until its deadline (a lookup still running finishes in the background and fills the cache), and
// answers are kept for a short fixed time (the system call gives no TTL).
//
// Thread-safety: every member may be called from any thread. Ownership: the destructor waits for
// lookups still running; the shared() resolver lives for the whole process.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "ivek-base/io_error.h"
#include "ivek-base/socket_address.h"

struct sockaddr;

namespace ivek {

// The address of an AF_INET or AF_INET6 socket address (as getaddrinfo and getifaddrs give them);
// nullopt for any other family.
[[nodiscard]] std::optional<IpAddress> ip_of_sockaddr(const sockaddr* address) noexcept;

// One blocking lookup: the addresses of `name` (IPv4 and IPv6, in the system's order), or the
// system's error.
using HostLookup = std::function<std::expected<std::vector<IpAddress>, std::error_code>(const std::string& name)>;

// getaddrinfo (TCP, any family).
[[nodiscard]] std::expected<std::vector<IpAddress>, std::error_code> system_host_lookup(const std::string& name);

struct HostResolverSettings {
  std::size_t num_threads = 16;
  std::chrono::steady_clock::duration cache_lifetime = std::chrono::seconds(30);
  std::size_t max_cache_entries = 4096;
};

class HostResolver {
 public:
  explicit HostResolver(HostResolverSettings settings = {}, HostLookup lookup = system_host_lookup);
  ~HostResolver();
  HostResolver(const HostResolver&) = delete;
  HostResolver& operator=(const HostResolver&) = delete;

  // The addresses of `name`, from the cache or a lookup on the pool; "resolve: timed out" when
  // `deadline` passes first, "resolve: <system error>" when the lookup fails, and nothing found
  // is an error too. A wait cancelled by the caller ends at once.
  [[nodiscard]] asio::awaitable<std::expected<std::vector<IpAddress>, IoError>> resolve(
      std::string name, std::chrono::steady_clock::time_point deadline);

  // The process's resolver: system lookups on 16 threads.
  [[nodiscard]] static HostResolver& shared();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ivek
