// The health bookkeeping of one upstream and the circuit breaker read from it: pure functions of
// the record and the instant `now`, so tests move time by hand. The pool keeps one record per
// upstream under its health lock and calls these with the lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ivek {

using SteadyTime = std::chrono::steady_clock::time_point;

// Consecutive failures that open the breaker, and how long it then stays open.
inline constexpr std::uint32_t kBreakerTripThreshold = 3;
inline constexpr std::chrono::seconds kBreakerOpenTime{30};

struct UpstreamHealth {
  // Failures since the last successful connection setup.
  std::uint32_t consecutive_failures = 0;
  // While set and later than now, the breaker is open.
  std::optional<SteadyTime> open_until;
  // Smoothed setup time in milliseconds; 0 until the first sample.
  double connect_ewma_ms = 0;
};

// A successful setup that took `setup_ms`: closes the breaker and feeds the smoothed time.
void record_setup_success(UpstreamHealth& health, double setup_ms) noexcept;

// One more failure. From the third in a row on, the breaker opens (again) until now + 30 s and the
// line to print is returned: "upstream health: circuit breaker tripped after <n> consecutive
// failures; retrying in 30 s".
[[nodiscard]] std::optional<std::string> record_failure(UpstreamHealth& health, SteadyTime now);

// True while the breaker is open at `now`. An expired breaker is closed here (deadline cleared,
// failure count reset), so three new failures are needed to open it again.
[[nodiscard]] bool breaker_open(UpstreamHealth& health, SteadyTime now) noexcept;

}  // namespace ivek
