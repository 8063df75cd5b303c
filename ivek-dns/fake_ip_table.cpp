#include "ivek-dns/fake_ip_table.h"

#include <algorithm>

#include "ivek-routing/domain_name.h"

namespace ivek::dns {
namespace {

constexpr std::uint32_t kRangeBase = 198u << 24 | 18u << 16;  // 198.18.0.0/15
constexpr std::uint32_t kRangeMask = 0xFFFE0000;
constexpr std::uint32_t kFirst = kRangeBase + 2;           // 198.18.0.2
constexpr std::uint32_t kBroadcast = kRangeBase + 0x1FFFF;  // 198.19.255.255

static_assert(kBroadcast - kFirst == FakeIpTable::kNumAddresses);

IpAddress to_ip(std::uint32_t v) {
  return IpAddress::v4(static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                       static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v));
}

std::uint32_t to_u32(const IpAddress& ip) {
  return std::uint32_t{ip.bytes[0]} << 24 | std::uint32_t{ip.bytes[1]} << 16 | std::uint32_t{ip.bytes[2]} << 8 |
         ip.bytes[3];
}

bool has_ascii_capital(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

FakeIpTable::FakeIpTable(std::size_t capacity, std::uint32_t ttl_secs)
    : capacity_(std::min(capacity, kNumAddresses)), ttl_secs_(ttl_secs), next_(kFirst) {}

IpAddress FakeIpTable::assign(std::string_view name) {
  // Resolver questions arrive lower-cased already; only other callers pay for the copy.
  std::string lowered;
  if (has_ascii_capital(name)) {
    lowered = ascii_lowercase(name);
    name = lowered;
  }
  std::lock_guard lock(mutex_);
  if (const auto it = forward_.find(name); it != forward_.end()) return to_ip(it->second);
  // A capacity of 0 still keeps the newest name.
  if (!order_.empty() && order_.size() >= capacity_) {
    const std::uint32_t oldest = order_.front();
    order_.pop_front();
    if (const auto it = reverse_.find(oldest); it != reverse_.end()) {
      forward_.erase(it->second);
      reverse_.erase(it);
    }
  }
  const std::uint32_t address = next_;
  next_ = address + 1 == kBroadcast ? kFirst : address + 1;
  std::string key = lowered.empty() ? std::string(name) : std::move(lowered);
  reverse_.insert_or_assign(address, key);
  forward_.emplace(std::move(key), address);
  order_.push_back(address);
  return to_ip(address);
}

std::optional<std::string> FakeIpTable::lookup(const IpAddress& address) const {
  if (!in_fake_range(address)) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto it = reverse_.find(to_u32(address));
  if (it == reverse_.end()) return std::nullopt;
  return it->second;
}

bool FakeIpTable::in_fake_range(const IpAddress& address) noexcept {
  return address.is_v4() && (to_u32(address) & kRangeMask) == kRangeBase;
}

std::size_t FakeIpTable::num_names() const {
  std::lock_guard lock(mutex_);
  return forward_.size();
}

}  // namespace ivek::dns
