#include "ivek-cloak/io/host_resolver.h"

#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "ivek-base/socket_api.h"
#include "ivek-cloak/io/io_deadline.h"
#include "ivek-cloak/io/wakeup.h"

namespace ivek {

std::optional<IpAddress> ip_of_sockaddr(const sockaddr* address) noexcept {
  IpAddress ip;
  if (address->sa_family == AF_INET) {
    sockaddr_in s{};
    std::memcpy(&s, address, sizeof s);
    std::memcpy(ip.bytes.data(), &s.sin_addr, 4);
    return ip;
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 s{};
    std::memcpy(&s, address, sizeof s);
    ip.family = IpAddress::Family::kV6;
    std::memcpy(ip.bytes.data(), &s.sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

std::expected<std::vector<IpAddress>, std::error_code> system_host_lookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list); rc != 0) {
#ifdef EAI_SYSTEM
    if (rc == EAI_SYSTEM) return std::unexpected(std::error_code(errno, std::system_category()));
#endif
    return std::unexpected(std::error_code(rc, asio::error::get_addrinfo_category()));
  }
  std::vector<IpAddress> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (auto ip = ip_of_sockaddr(a->ai_addr)) out.push_back(*ip);
  }
  freeaddrinfo(list);
  return out;
}

struct HostResolver::Impl {
  Impl(HostResolverSettings s, HostLookup l) : settings(s), lookup(std::move(l)), pool(s.num_threads) {}

  struct Cached {
    std::vector<IpAddress> addresses;
    std::chrono::steady_clock::time_point expires;
  };
  // One caller's lookup, shared with the pool thread that runs it.
  struct Request {
    explicit Request(const asio::any_io_executor& ex) : done(ex) {}
    std::mutex mutex;  // guards result
    std::optional<std::expected<std::vector<IpAddress>, std::error_code>> result;
    Wakeup done;
  };

  std::optional<std::vector<IpAddress>> cached(const std::string& name, std::chrono::steady_clock::time_point now) {
    const std::lock_guard lock(mutex);
    const auto it = cache.find(name);
    if (it == cache.end() || it->second.expires <= now) return std::nullopt;
    return it->second.addresses;
  }

  void remember(const std::string& name, const std::vector<IpAddress>& addresses) {
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(mutex);
    if (cache.size() >= settings.max_cache_entries) {
      std::erase_if(cache, [&](const auto& e) { return e.second.expires <= now; });
      if (cache.size() >= settings.max_cache_entries) cache.clear();
    }
    cache[name] = Cached{addresses, now + settings.cache_lifetime};
  }

  const HostResolverSettings settings;
  const HostLookup lookup;
  std::mutex mutex;  // guards cache
  std::unordered_map<std::string, Cached> cache;
  asio::thread_pool pool;  // last: joined first
};

HostResolver::HostResolver(HostResolverSettings settings, HostLookup lookup)
    : impl_(std::make_unique<Impl>(settings, std::move(lookup))) {}

// The pool's threads may still run lookups that use the cache: they finish first.
HostResolver::~HostResolver() { impl_->pool.join(); }

HostResolver& HostResolver::shared() {
  // Never destroyed: a lookup the system holds for long must not hold up the process's exit.
  static HostResolver* const resolver = new HostResolver();
  return *resolver;
}

asio::awaitable<std::expected<std::vector<IpAddress>, IoError>> HostResolver::resolve(
    std::string name, std::chrono::steady_clock::time_point deadline) {
  Impl& impl = *impl_;
  if (auto hit = impl.cached(name, std::chrono::steady_clock::now())) co_return std::move(*hit);
  auto request = std::make_shared<Impl::Request>(co_await asio::this_coro::executor);
  asio::post(impl.pool, [&impl, request, name] {
    auto result = impl.lookup(name);
    if (result && !result->empty()) impl.remember(name, *result);
    {
      const std::lock_guard lock(request->mutex);
      request->result = std::move(result);
    }
    request->done.notify();
  });
  for (;;) {
    {
      const std::lock_guard lock(request->mutex);
      if (request->result) break;
    }
    auto woken = co_await with_deadline(
        [&]() -> asio::awaitable<std::expected<bool, IoError>> {
          co_await request->done.wait();
          co_return true;
        },
        deadline);
    // A caller that stopped waiting gets nothing more (and no further co_await of an awaitable:
    // Asio would throw it, see cloak_mux.cpp).
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(make_io_error(std::errc::operation_canceled, "resolve: cancelled"));
    }
    if (!woken) {
      const std::lock_guard lock(request->mutex);
      if (request->result) break;
      co_return std::unexpected(make_io_error(std::errc::timed_out, "resolve: timed out"));
    }
  }
  auto& result = *request->result;
  if (!result) co_return std::unexpected(IoError{result.error(), "resolve: " + result.error().message()});
  if (result->empty()) co_return std::unexpected(make_io_error(std::errc::address_not_available, "resolve: no addresses"));
  co_return std::move(*result);
}

}  // namespace ivek
