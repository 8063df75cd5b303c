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

// `name` lower-cased; resolver questions arrive lower-cased already, so only other callers pay for
// the copy kept in `storage`.
std::string_view lowered(std::string_view name, std::string& storage) {
  if (!has_ascii_capital(name)) return name;
  storage = ascii_lowercase(name);
  return storage;
}

// How long an answer with `ttl_secs` keeps its address held.
std::chrono::seconds hold_for(std::uint32_t ttl_secs) {
  return std::min<std::chrono::seconds>(
      std::chrono::seconds(std::int64_t{FakeIpTable::kHoldBackTtls} * std::int64_t{ttl_secs}), FakeIpTable::kMaxHold);
}

}  // namespace

FakeIpTable::FakeIpTable(std::size_t capacity, std::uint32_t ttl_secs)
    : capacity_(std::min(capacity, kNumAddresses)), ttl_secs_(ttl_secs), next_fresh_(kFirst) {}

IpAddress FakeIpTable::renew_locked(Holder& holder, std::uint32_t ttl_secs, SteadyTime now) {
  const auto hold = hold_for(ttl_secs);
  // A name asked again within the second keeps its place: the order is exact to a second, which
  // the hold of several TTLs does not notice, and a busy name is not moved on every query.
  if (now + hold >= holder.held_until + std::chrono::seconds(1)) {
    holder.held_until = now + hold;
    order_.splice(order_.end(), order_, holder.place);
  }
  return to_ip(*holder.place);
}

std::optional<IpAddress> FakeIpTable::renew(std::string_view name, std::uint32_t ttl_secs, SteadyTime now) {
  std::string storage;
  name = lowered(name, storage);
  std::lock_guard lock(mutex_);
  const auto it = forward_.find(name);
  if (it == forward_.end()) return std::nullopt;
  return renew_locked(*it->second, ttl_secs, now);
}

std::optional<std::uint32_t> FakeIpTable::take_address(SteadyTime now) {
  // A capacity of 0 still keeps the newest name.
  if (!order_.empty() && order_.size() >= capacity_) {
    const std::uint32_t oldest = order_.front();
    const auto holder = reverse_.find(oldest);
    if (holder->second.held_until > now) return std::nullopt;
    forward_.erase(holder->second.name);
    reverse_.erase(holder);
    order_.pop_front();
    returned_.push_back(oldest);
  }
  // Fresh addresses first: an address given back is handed out again as late as possible.
  if (next_fresh_ != kBroadcast) return next_fresh_++;
  // Fewer names than addresses are held (capacity <= kNumAddresses), so one was given back.
  const std::uint32_t address = returned_.front();
  returned_.pop_front();
  return address;
}

std::optional<IpAddress> FakeIpTable::assign(std::string_view name, std::uint32_t ttl_secs, SteadyTime now) {
  std::string storage;
  name = lowered(name, storage);
  std::lock_guard lock(mutex_);
  if (const auto it = forward_.find(name); it != forward_.end()) return renew_locked(*it->second, ttl_secs, now);
  const auto address = take_address(now);
  if (!address) return std::nullopt;
  std::string key = storage.empty() ? std::string(name) : std::move(storage);
  const auto place = order_.insert(order_.end(), *address);
  Holder& holder = reverse_.emplace(*address, Holder{key, now + hold_for(ttl_secs), place}).first->second;
  forward_.emplace(std::move(key), &holder);
  return to_ip(*address);
}

std::optional<std::string> FakeIpTable::lookup(const IpAddress& address) const {
  if (!in_fake_range(address)) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto it = reverse_.find(to_u32(address));
  if (it == reverse_.end()) return std::nullopt;
  return it->second.name;
}

bool FakeIpTable::in_fake_range(const IpAddress& address) noexcept {
  return address.is_v4() && (to_u32(address) & kRangeMask) == kRangeBase;
}

std::size_t FakeIpTable::num_names() const {
  std::lock_guard lock(mutex_);
  return forward_.size();
}

}  // namespace ivek::dns
