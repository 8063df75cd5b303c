// Rate-limited diagnostics for frequent events: a line is printed unless a line with the same
// event tag (a short snake_case word) was printed less than 10 s before.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ivek {

// The decision alone, with time passed in, so it can be tested without waiting.
class LogThrottle {
 public:
  static constexpr std::chrono::seconds kInterval{10};

  // True when a line with `tag` may be printed at `now`; the tag's time is then set to `now`. The
  // first line of a tag always passes; a suppressed line does not move the tag's time. Thread-safe.
  bool admit(std::string_view tag, std::chrono::steady_clock::time_point now);

 private:
  struct TagHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::mutex mutex_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point, TagHash, std::equal_to<>> last_printed_;
};

// Prints `line` to standard error unless the process-wide throttle suppresses `tag`.
void log_throttled(std::string_view tag, std::string_view line);

}  // namespace ivek
