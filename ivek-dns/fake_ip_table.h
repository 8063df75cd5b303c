// The fake-IP table: names that go through an upstream get an address of their own from
// 198.18.0.0/15 (RFC 2544's benchmarking block, which nothing on the Internet uses), and a later
// connection to that address is turned back into its name.
//
// Addresses are handed out from 198.18.0.2 to 198.19.255.254, first the ones never used in
// increasing order, then the ones given back, longest given back first. The table holds at most
// max(capacity, 1) names; when it is full, the name answered least recently makes room, but only
// once its address is no longer held: an address stays with its name for kHoldBackTtls times the
// TTL of the name's last answer, so a client that still caches that answer never reaches another
// name through it. A name that would need a held address is refused instead. Nothing is persisted.
//
// Time is passed in, so tests move it by hand. Thread-safe: one mutex guards everything and is held
// only for the map work of one call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ivek-base/socket_address.h"

namespace ivek::dns {

using SteadyTime = std::chrono::steady_clock::time_point;

class FakeIpTable {
 public:
  // How many addresses the range hands out before it wraps (198.18.0.0, 198.18.0.1 and
  // 198.19.255.255 are never used).
  static constexpr std::size_t kNumAddresses = 131069;
  static constexpr std::size_t kDefaultCapacity = 65536;
  static constexpr std::uint32_t kDefaultTtlSecs = 30;
  // A resolver or application may keep an answer a little past its TTL (clocks, prefetching,
  // clients that round up); the address stays reserved for a few TTLs after the last answer.
  static constexpr std::uint32_t kHoldBackTtls = 4;
  // The hold never exceeds a week, whatever TTL was configured (an absurd one would otherwise keep
  // every address held for ever, or overflow the clock).
  static constexpr std::chrono::seconds kMaxHold{7 * 24 * 3600};

  // A capacity above kNumAddresses would hand an address out again while an older name still
  // holds it; such a capacity is treated as kNumAddresses (the configuration refuses it).
  explicit FakeIpTable(std::size_t capacity = kDefaultCapacity, std::uint32_t ttl_secs = kDefaultTtlSecs);

  FakeIpTable(const FakeIpTable&) = delete;
  FakeIpTable& operator=(const FakeIpTable&) = delete;

  // The address of `name` (ASCII letters lower-cased) when it has one, now answered again with
  // `ttl_secs`: its address is held until now + kHoldBackTtls × ttl_secs (at most kMaxHold; never
  // shortened) and the
  // name becomes the most recently answered. Nothing when the name has no address.
  std::optional<IpAddress> renew(std::string_view name, std::uint32_t ttl_secs, SteadyTime now);

  // renew(), or else a new address for the name. A full table first evicts its least recently
  // answered name; when that name's address is still held, nothing is evicted and the result is
  // nothing: the caller refuses the query.
  std::optional<IpAddress> assign(std::string_view name, std::uint32_t ttl_secs, SteadyTime now);

  // A copy of the name `address` was last given to, or nothing (also for any address outside the
  // range, and for IPv6).
  [[nodiscard]] std::optional<std::string> lookup(const IpAddress& address) const;

  // True for every address of 198.18.0.0/15, the block the fake addresses come from.
  static bool in_fake_range(const IpAddress& address) noexcept;

  [[nodiscard]] std::uint32_t ttl_secs() const noexcept { return ttl_secs_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] std::size_t num_names() const;

 private:
  // Lets the forward map be probed with a string_view, so a name already present costs no copy.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Order = std::list<std::uint32_t>;  // addresses, least recently answered first
  struct Holder {
    std::string name;
    SteadyTime held_until;
    Order::iterator place;
  };

  // With the mutex held: renews `holder` and returns its address.
  IpAddress renew_locked(Holder& holder, std::uint32_t ttl_secs, SteadyTime now);
  // With the mutex held: an address nobody holds, evicting the least recently answered name when
  // the table is full; nothing when that name is still held.
  std::optional<std::uint32_t> take_address(SteadyTime now);

  const std::size_t capacity_;
  const std::uint32_t ttl_secs_;
  mutable std::mutex mutex_;
  // Each name points at its holder in `reverse_` (elements of an unordered_map never move).
  std::unordered_map<std::string, Holder*, NameHash, std::equal_to<>> forward_;
  std::unordered_map<std::uint32_t, Holder> reverse_;
  Order order_;
  // The next address never handed out; the range is used up when it reaches 198.19.255.255.
  std::uint32_t next_fresh_;
  // Addresses given back by evicted names, longest given back first.
  std::deque<std::uint32_t> returned_;
};

}  // namespace ivek::dns
