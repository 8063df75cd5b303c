#include "ivek-dns/source_limits.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <string_view>

namespace ivek::dns {

std::size_t SourceLimits::SourceHash::operator()(const SocketAddress& s) const noexcept {
  const std::string_view bytes(reinterpret_cast<const char*>(s.ip.bytes.data()), s.ip.bytes.size());
  return std::hash<std::string_view>{}(bytes) ^ (std::size_t{s.port} << 1) ^ static_cast<std::size_t>(s.ip.family);
}

SourceLimits::SourceLimits(SourceLimitSettings settings)
    : settings_(settings), shared_bucket_{static_cast<double>(settings.new_name_burst), SteadyTime{}} {}

void SourceLimits::refill(Bucket& bucket, SteadyTime now) const {
  if (now <= bucket.refilled) return;
  const double elapsed = std::chrono::duration<double>(now - bucket.refilled).count();
  bucket.tokens =
      std::min(static_cast<double>(settings_.new_name_burst), bucket.tokens + elapsed * settings_.new_names_per_sec);
  bucket.refilled = now;
}

bool SourceLimits::take_new_name(const SocketAddress& source, SteadyTime now) {
  const double burst = static_cast<double>(settings_.new_name_burst);
  std::lock_guard lock(mutex_);
  auto it = buckets_.find(source);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxTrackedSources) {
      // A full bucket tells nothing that a new one would not.
      for (auto entry = buckets_.begin(); entry != buckets_.end();) {
        refill(entry->second, now);
        entry = entry->second.tokens >= burst ? buckets_.erase(entry) : std::next(entry);
      }
    }
    if (buckets_.size() < kMaxTrackedSources) it = buckets_.emplace(source, Bucket{burst, now}).first;
  }
  Bucket& bucket = it == buckets_.end() ? shared_bucket_ : it->second;
  refill(bucket, now);
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

bool SourceLimits::begin_lookup(const SocketAddress& source) {
  std::lock_guard lock(mutex_);
  if (num_lookups_ >= settings_.max_lookups) return false;
  const auto it = lookups_.find(source);
  const std::size_t held = it == lookups_.end() ? 0 : it->second;
  if (held >= std::max<std::size_t>(settings_.max_lookups_per_source, 1)) return false;
  ++num_lookups_;
  if (it == lookups_.end()) {
    lookups_.emplace(source, 1);
  } else {
    ++it->second;
  }
  return true;
}

void SourceLimits::end_lookup(const SocketAddress& source) {
  std::lock_guard lock(mutex_);
  const auto it = lookups_.find(source);
  if (it == lookups_.end()) return;
  --num_lookups_;
  if (--it->second == 0) lookups_.erase(it);
}

}  // namespace ivek::dns
