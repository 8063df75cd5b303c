// The fake-IP table: names that go through an upstream get an address of their own from
// 198.18.0.0/15 (RFC 2544's benchmarking block, which nothing on the Internet uses), and a later
// connection to that address is turned back into its name.
//
// Addresses are handed out in increasing order from 198.18.0.2 to 198.19.255.254 and then from
// 198.18.0.2 again. A name keeps its address until it is evicted; eviction is first in, first out
// by the time a name was first assigned, and the table holds at most max(capacity, 1) names.
// Nothing is persisted.
//
// Thread-safe: one mutex guards everything and is held only for the map work of one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ivek-base/socket_address.h"

namespace ivek::dns {

class FakeIpTable {
 public:
  // How many addresses the range hands out before it wraps (198.18.0.0, 198.18.0.1 and
  // 198.19.255.255 are never used).
  static constexpr std::size_t kNumAddresses = 131069;
  static constexpr std::size_t kDefaultCapacity = 65536;
  static constexpr std::uint32_t kDefaultTtlSecs = 30;

  // A capacity above kNumAddresses would hand an address out again while an older name still
  // holds it; such a capacity is treated as kNumAddresses (the configuration refuses it).
  explicit FakeIpTable(std::size_t capacity = kDefaultCapacity, std::uint32_t ttl_secs = kDefaultTtlSecs);

  FakeIpTable(const FakeIpTable&) = delete;
  FakeIpTable& operator=(const FakeIpTable&) = delete;

  // The address of `name` with its ASCII letters lower-cased, assigning the next free one (and
  // evicting the oldest name when the table is full) when the name has none. Asking again does not
  // change the name's address or its place in the eviction order.
  IpAddress assign(std::string_view name);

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

  const std::size_t capacity_;
  const std::uint32_t ttl_secs_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> forward_;
  std::unordered_map<std::uint32_t, std::string> reverse_;
  std::deque<std::uint32_t> order_;  // oldest first
  std::uint32_t next_;
};

}  // namespace ivek::dns
