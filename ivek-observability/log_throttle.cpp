#include "ivek-observability/log_throttle.h"

#include <algorithm>

#include "ivek-observability/output.h"

namespace ivek {

bool LogThrottle::admit(std::string_view tag, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto it = last_printed_.find(tag);
  if (it == last_printed_.end()) {
    if (last_printed_.size() >= prune_at_) prune(now);
    last_printed_.emplace(std::string(tag), now);
    return true;
  }
  if (now - it->second < kInterval) return false;
  it->second = now;
  return true;
}

std::size_t LogThrottle::num_tags() const {
  std::lock_guard lock(mutex_);
  return last_printed_.size();
}

void LogThrottle::prune(std::chrono::steady_clock::time_point now) {
  std::erase_if(last_printed_, [now](const auto& entry) { return now - entry.second >= kInterval; });
  prune_at_ = std::max(kPruneAbove, 2 * last_printed_.size());
}

void log_throttled(std::string_view tag, std::string_view line) {
  static LogThrottle throttle;
  if (throttle.admit(tag, std::chrono::steady_clock::now())) print_diag(line);
}

}  // namespace ivek
