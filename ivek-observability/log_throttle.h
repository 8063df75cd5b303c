// Rate-limited diagnostics for frequent events: a line is printed unless a line with the same
// event tag (a short snake_case word, or a longer key such as a flow's decision) was printed less
// than 10 s before.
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
  // Past this many tags, those whose last line is kInterval old or older are forgotten (they would
  // print again anyway), so keys built from traffic cannot grow the table without end.
  static constexpr std::size_t kPruneAbove = 4096;

  // True when a line with `tag` may be printed at `now`; the tag's time is then set to `now`. The
  // first line of a tag always passes; a suppressed line does not move the tag's time. Thread-safe.
  bool admit(std::string_view tag, std::chrono::steady_clock::time_point now);

  // Tags remembered: at most kPruneAbove, or twice those printed within the last kInterval.
  [[nodiscard]] std::size_t num_tags() const;

 private:
  struct TagHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  void prune(std::chrono::steady_clock::time_point now);

  mutable std::mutex mutex_;
  // Grows with the tags that survive a prune, so pruning costs amortised O(1) per new tag however
  // many are live.
  std::size_t prune_at_ = kPruneAbove;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point, TagHash, std::equal_to<>> last_printed_;
};

// Prints `line` to standard error unless the process-wide throttle suppresses `tag`.
void log_throttled(std::string_view tag, std::string_view line);

}  // namespace ivek
