// The degradation tracker: once a minute a sample of the traffic throughput since the previous
// minute and the default upstream's smoothed connection time, the last 24 hours of them in a ring,
// and on demand a report that compares the best and the worst hour of the day (UTC).
//
//   DegradationState    the pure core: record a sample at a given Unix time, build the report
//   DegradationTracker  the same behind the degradation lock, shared by the sampler and the status
//   run_degradation_sampler  the task that feeds it every 60 s
//
// Time comes in as a parameter everywhere, so a day of samples is a plain function call away.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "ivek-observability/transport_counters.h"

namespace ivek {

inline constexpr std::size_t kMaxDegradationSamples = 1440;  // 24 hours of one-minute samples
inline constexpr std::chrono::seconds kDegradationTick{60};

struct DegradationSample {
  bool rtt_present = false;  // the default upstream had a smoothed connection time, and it was not 0
  double rtt_ms = 0;         // meaningful only when rtt_present
  std::uint64_t timestamp = 0;  // Unix seconds, UTC
  std::uint64_t sent_delta = 0;
  std::uint64_t received_delta = 0;
  std::uint32_t interval_secs = 1;  // seconds since the previous snapshot, at least 1
};

struct DegradationReport {
  std::uint8_t best_hour_utc = 0;
  std::uint8_t worst_hour_utc = 0;
  std::uint64_t best_throughput_bps = 0;   // the best hour's 95th-percentile throughput
  std::uint64_t worst_throughput_bps = 0;  // the worst hour's
  double throughput_ratio = 0;             // worst / best
  std::optional<double> best_hour_rtt_ms;  // median connection time of the best hour's samples that have one
  std::optional<double> worst_hour_rtt_ms;
};

// The report and the number of samples it was built from, taken together under one lock.
struct DegradationSummary {
  std::optional<DegradationReport> report;
  std::size_t num_samples = 0;
};

// Not thread-safe; DegradationTracker puts it behind a mutex.
class DegradationState {
 public:
  // One tick at Unix time `unix_secs` with the counter snapshot `counters` and the default
  // upstream's smoothed connection time (nullopt when unavailable; 0 counts as unavailable).
  // Appends a sample only when there is a previous snapshot, time moved forward, and none of the
  // counters that must only grow went backwards; the snapshot becomes the baseline in every case.
  void record(std::uint64_t unix_secs, std::optional<double> rtt_ms, const CounterSnapshot& counters);

  // Best and worst hour of the day by 95th-percentile throughput; nullopt when fewer than two
  // hours saw traffic.
  [[nodiscard]] std::optional<DegradationReport> report() const;
  [[nodiscard]] std::size_t num_samples() const noexcept { return samples_.size(); }
  [[nodiscard]] const std::deque<DegradationSample>& samples() const noexcept { return samples_; }

 private:
  struct Baseline {
    std::uint64_t unix_secs;
    CounterSnapshot counters;
  };
  std::optional<Baseline> previous_;
  std::deque<DegradationSample> samples_;  // oldest first
};

// DegradationState behind the degradation lock, held only for the in-memory work. Thread-safe.
class DegradationTracker {
 public:
  void record(std::uint64_t unix_secs, std::optional<double> rtt_ms, const CounterSnapshot& counters);
  [[nodiscard]] DegradationSummary summary() const;

 private:
  mutable std::mutex mutex_;
  DegradationState state_;
};

// Whole Unix seconds of the system clock; a time before 1970 counts as 0.
[[nodiscard]] std::uint64_t unix_seconds_now() noexcept;

// The sampler task: a tick at once, then every 60 s, for the life of the process. Each tick reads
// `default_upstream_rtt` (which must never wait for a lock), a snapshot of `counters` and the
// clock, then records into `tracker`. Missed ticks (a suspended machine) are not made up: the next
// sample's interval covers the whole gap.
asio::awaitable<void> run_degradation_sampler(std::shared_ptr<DegradationTracker> tracker,
                                              std::function<std::optional<double>()> default_upstream_rtt,
                                              const TransportCounters& counters);

}  // namespace ivek
