#include "ivek-observability/degradation.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

namespace ivek {
namespace {

// A decrease in any of these means the snapshot cannot be compared with the previous one.
constexpr std::array kMonotonicCounters{
    Counter::data_bytes_sent,          Counter::data_bytes_received, Counter::reconnect_attempts,
    Counter::reconnect_failed,         Counter::resume_attempts,     Counter::resume_failed,
    Counter::pmtu_blackholes_detected, Counter::tun_udp_replies_dropped,
};

std::uint64_t value(const CounterSnapshot& s, Counter c) { return s[static_cast<std::size_t>(c)]; }

std::uint64_t throughput_bps(const DegradationSample& s) {
  std::uint64_t bytes = s.sent_delta + s.received_delta;
  if (bytes < s.sent_delta) bytes = std::numeric_limits<std::uint64_t>::max();
  return bytes / s.interval_secs;
}

// Nearest rank: the element at ceil(0.95 m) - 1 of the sorted values, computed in integers so
// that 0.95 * 20 is exactly 19.
std::uint64_t p95(std::vector<std::uint64_t>& values) {
  std::sort(values.begin(), values.end());
  const std::size_t m = values.size();
  const std::size_t rank = (95 * m + 99) / 100;
  return values[rank - 1];
}

std::optional<double> median(std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  if (values.size() % 2 == 1) return values[mid];
  return (values[mid - 1] + values[mid]) / 2;
}

struct HourFigures {
  std::uint8_t hour;
  std::uint64_t p95;
  std::optional<double> rtt_median;
};

}  // namespace

void DegradationState::record(std::uint64_t unix_secs, std::optional<double> rtt_ms, const CounterSnapshot& counters) {
  if (previous_ && unix_secs > previous_->unix_secs &&
      std::none_of(kMonotonicCounters.begin(), kMonotonicCounters.end(),
                   [&](Counter c) { return value(counters, c) < value(previous_->counters, c); })) {
    DegradationSample sample;
    sample.rtt_present = rtt_ms && *rtt_ms != 0;
    sample.rtt_ms = sample.rtt_present ? *rtt_ms : 0;
    sample.timestamp = unix_secs;
    sample.sent_delta = value(counters, Counter::data_bytes_sent) - value(previous_->counters, Counter::data_bytes_sent);
    sample.received_delta =
        value(counters, Counter::data_bytes_received) - value(previous_->counters, Counter::data_bytes_received);
    const std::uint64_t interval = unix_secs - previous_->unix_secs;
    sample.interval_secs = static_cast<std::uint32_t>(std::min<std::uint64_t>(interval, 0xFFFFFFFFu));
    if (samples_.size() == kMaxDegradationSamples) samples_.pop_front();
    samples_.push_back(sample);
  }
  previous_ = Baseline{unix_secs, counters};
}

std::optional<DegradationReport> DegradationState::report() const {
  std::array<std::vector<std::uint64_t>, 24> throughputs;
  std::array<std::vector<double>, 24> rtts;
  for (const DegradationSample& s : samples_) {
    const std::size_t hour = (s.timestamp / 3600) % 24;
    throughputs[hour].push_back(throughput_bps(s));
    if (s.rtt_present) rtts[hour].push_back(s.rtt_ms);
  }
  std::vector<HourFigures> kept;
  for (std::size_t h = 0; h < 24; ++h) {
    if (throughputs[h].empty()) continue;
    const std::uint64_t hour_p95 = p95(throughputs[h]);
    if (hour_p95 == 0) continue;
    kept.push_back({static_cast<std::uint8_t>(h), hour_p95, median(rtts[h])});
  }
  if (kept.size() < 2) return std::nullopt;
  // Hours are in ascending order: >= lets a later hour win a tie for best, < keeps the earlier
  // hour on a tie for worst.
  const HourFigures* best = &kept.front();
  const HourFigures* worst = &kept.front();
  for (const HourFigures& h : kept) {
    if (h.p95 >= best->p95) best = &h;
    if (h.p95 < worst->p95) worst = &h;
  }
  DegradationReport out;
  out.best_hour_utc = best->hour;
  out.worst_hour_utc = worst->hour;
  out.best_throughput_bps = best->p95;
  out.worst_throughput_bps = worst->p95;
  out.throughput_ratio = static_cast<double>(worst->p95) / static_cast<double>(best->p95);
  out.best_hour_rtt_ms = best->rtt_median;
  out.worst_hour_rtt_ms = worst->rtt_median;
  return out;
}

void DegradationTracker::record(std::uint64_t unix_secs, std::optional<double> rtt_ms,
                                const CounterSnapshot& counters) {
  const std::lock_guard lock(mutex_);
  state_.record(unix_secs, rtt_ms, counters);
}

DegradationSummary DegradationTracker::summary() const {
  const std::lock_guard lock(mutex_);
  return {state_.report(), state_.num_samples()};
}

std::uint64_t unix_seconds_now() noexcept {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

asio::awaitable<void> run_degradation_sampler(std::shared_ptr<DegradationTracker> tracker,
                                              std::function<std::optional<double>()> default_upstream_rtt,
                                              const TransportCounters& counters) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const std::optional<double> rtt = default_upstream_rtt();
    const CounterSnapshot snapshot = counters.snapshot();
    tracker->record(unix_seconds_now(), rtt, snapshot);
    timer.expires_after(kDegradationTick);
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
  }
}

}  // namespace ivek
