#include "ivek-observability/log_throttle.h"

#include "ivek-observability/output.h"

namespace ivek {

bool LogThrottle::admit(std::string_view tag, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto it = last_printed_.find(tag);
  if (it == last_printed_.end()) {
    last_printed_.emplace(std::string(tag), now);
    return true;
  }
  if (now - it->second < kInterval) return false;
  it->second = now;
  return true;
}

void log_throttled(std::string_view tag, std::string_view line) {
  static LogThrottle throttle;
  if (throttle.admit(tag, std::chrono::steady_clock::now())) print_diag(line);
}

}  // namespace ivek
