#include "ivek-client/upstream/upstream_health.h"

namespace ivek {

void record_setup_success(UpstreamHealth& health, double setup_ms) noexcept {
  health.consecutive_failures = 0;
  health.open_until.reset();
  health.connect_ewma_ms = health.connect_ewma_ms == 0 ? setup_ms : 0.1 * setup_ms + 0.9 * health.connect_ewma_ms;
}

std::optional<std::string> record_failure(UpstreamHealth& health, SteadyTime now) {
  ++health.consecutive_failures;
  if (health.consecutive_failures < kBreakerTripThreshold) return std::nullopt;
  health.open_until = now + kBreakerOpenTime;
  return "upstream health: circuit breaker tripped after " + std::to_string(health.consecutive_failures) +
         " consecutive failures; retrying in " + std::to_string(kBreakerOpenTime.count()) + " s";
}

bool breaker_open(UpstreamHealth& health, SteadyTime now) noexcept {
  if (!health.open_until) return false;
  if (*health.open_until > now) return true;
  health.open_until.reset();
  health.consecutive_failures = 0;
  return false;
}

}  // namespace ivek
