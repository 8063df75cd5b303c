#include "ivek-observability/log_throttle.h"

#include <gtest/gtest.h>

namespace ivek {
namespace {

using namespace std::chrono_literals;

TEST(LogThrottle, OneLinePerTagEveryTenSeconds) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  struct Step {
    const char* tag;
    std::chrono::milliseconds at;
    bool printed;
  };
  const Step steps[] = {
      {"a", 0ms, true},         // the first line of a tag always prints
      {"a", 9999ms, false},     // within 10 s of it
      {"b", 9999ms, true},      // another tag has its own clock
      {"a", 10000ms, true},     // 10 s after the last printed line
      {"a", 15000ms, false},    // counted from the line printed at 10 s, not the suppressed one
      {"a", 19999ms, false},
      {"a", 20000ms, true},
  };
  LogThrottle throttle;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.tag) + " at " + std::to_string(s.at.count()) + " ms");
    EXPECT_EQ(throttle.admit(s.tag, t0 + s.at), s.printed);
  }
}

}  // namespace
}  // namespace ivek
