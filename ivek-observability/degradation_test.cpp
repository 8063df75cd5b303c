#include "ivek-observability/degradation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

namespace ivek {
namespace {

constexpr std::uint64_t kDay = 1'800'000'000 / 86400 * 86400;  // some midnight UTC
constexpr std::uint64_t kHour = 3600;

CounterSnapshot snapshot(std::uint64_t sent, std::uint64_t received = 0) {
  CounterSnapshot s{};
  s[static_cast<std::size_t>(Counter::data_bytes_sent)] = sent;
  s[static_cast<std::size_t>(Counter::data_bytes_received)] = received;
  return s;
}

// Feeds one-minute ticks from `start`, each moving `bytes_per_minute[i]` sent bytes, after a
// baseline tick one minute before `start`.
struct Feeder {
  DegradationState state;
  std::uint64_t sent = 0;

  void minutes(std::uint64_t start, const std::vector<std::uint64_t>& bytes_per_minute,
               std::optional<double> rtt = std::nullopt) {
    state.record(start - 60, rtt, snapshot(sent));
    for (std::size_t i = 0; i < bytes_per_minute.size(); ++i) {
      sent += bytes_per_minute[i];
      state.record(start + 60 * i, rtt, snapshot(sent));
    }
  }
};

TEST(Degradation, SamplesOnlyAgainstAComparableBaseline) {
  constexpr std::array kEight{Counter::data_bytes_sent,          Counter::data_bytes_received,
                              Counter::reconnect_attempts,       Counter::reconnect_failed,
                              Counter::resume_attempts,          Counter::resume_failed,
                              Counter::pmtu_blackholes_detected, Counter::tun_udp_replies_dropped};
  const auto all = [](std::uint64_t v) {
    CounterSnapshot s{};
    s.fill(v);
    return s;
  };
  struct Case {
    std::string name;
    std::uint64_t second_time;
    CounterSnapshot second;
    std::size_t want_samples;
  };
  CounterSnapshot rekey_down = all(100);  // a counter outside the eight may go anywhere
  rekey_down[static_cast<std::size_t>(Counter::rekey_events)] = 0;
  std::vector<Case> cases = {
      {"time moved forward", kDay + 60, all(100), 1},
      {"clock did not advance", kDay, all(100), 0},
      {"clock went back", kDay - 1, all(100), 0},
      {"other counter went back", kDay + 60, rekey_down, 1},
  };
  for (Counter c : kEight) {
    CounterSnapshot down = all(100);
    down[static_cast<std::size_t>(c)] = 49;
    cases.push_back({std::string(kCounterNames[static_cast<std::size_t>(c)]) + " went back", kDay + 60, down, 0});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DegradationState state;
    state.record(kDay, 10.0, all(50));
    EXPECT_EQ(state.num_samples(), 0u);  // the first tick only sets the baseline
    state.record(c.second_time, 10.0, c.second);
    EXPECT_EQ(state.num_samples(), c.want_samples);
    // The second snapshot became the baseline whether or not it made a sample.
    state.record(std::max(c.second_time, kDay) + 60, 10.0, c.second);
    EXPECT_EQ(state.num_samples(), c.want_samples + 1);
  }
}

TEST(Degradation, SampleFields) {
  DegradationState state;
  state.record(kDay, std::nullopt, snapshot(1000, 10));
  state.record(kDay + 90, 42.5, snapshot(4000, 30));
  state.record(kDay + 90 + 0x1'0000'0005ull, 0.0, snapshot(4000, 30));
  ASSERT_EQ(state.num_samples(), 2u);
  const DegradationSample& a = state.samples()[0];
  EXPECT_TRUE(a.rtt_present);
  EXPECT_EQ(a.rtt_ms, 42.5);
  EXPECT_EQ(a.timestamp, kDay + 90);
  EXPECT_EQ(a.sent_delta, 3000u);
  EXPECT_EQ(a.received_delta, 20u);
  EXPECT_EQ(a.interval_secs, 90u);
  const DegradationSample& b = state.samples()[1];
  EXPECT_FALSE(b.rtt_present);  // a smoothed time of 0 means none
  EXPECT_EQ(b.interval_secs, 0xFFFFFFFFu);  // capped
}

TEST(Degradation, Reports) {
  // Throughput per minute of 60 s: bytes / 60.
  const auto bps = [](std::uint64_t b) { return b * 60; };
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>> hours;  // hour start, bytes per minute
    bool want_report;
    std::uint8_t best, worst;
    std::uint64_t best_bps, worst_bps;
    double ratio;
  };
  std::vector<std::uint64_t> twenty;  // 1..20 kB/s: nearest-rank p95 is the 19th value
  for (std::uint64_t i = 1; i <= 20; ++i) twenty.push_back(bps(i * 1000));
  const std::vector<Case> cases = {
      {"no samples", {}, false, 0, 0, 0, 0, 0},
      {"traffic in one hour only", {{kDay + 5 * kHour, std::vector<std::uint64_t>(50, bps(100))}}, false, 0, 0, 0, 0, 0},
      {"two hours",
       {{kDay + 1 * kHour, {bps(1000), bps(1000)}}, {kDay + 2 * kHour, {bps(4000), bps(4000)}}},
       true, 2, 1, 4000, 1000, 0.25},
      {"an hour without bytes is ignored",
       {{kDay + 1 * kHour, {0, 0}}, {kDay + 3 * kHour, {bps(10)}}, {kDay + 4 * kHour, {bps(20)}}},
       true, 4, 3, 20, 10, 0.5},
      {"idle hour leaves one hour: no report", {{kDay + 1 * kHour, {0, 0}}, {kDay + 2 * kHour, {bps(7)}}}, false, 0, 0, 0, 0, 0},
      {"p95 of 20 values is the 19th", {{kDay + 6 * kHour, twenty}, {kDay + 7 * kHour, {bps(500)}}}, true, 6, 7, 19000, 500,
       500.0 / 19000},
      {"equal values: best is the last hour, worst the first",
       {{kDay + 3 * kHour, {bps(9)}}, {kDay + 8 * kHour, {bps(9)}}, {kDay + 20 * kHour, {bps(9)}}},
       true, 20, 3, 9, 9, 1.0},
      {"hour of day wraps across days",
       {{kDay + 23 * kHour, {bps(2)}}, {kDay + 24 * kHour, {bps(8)}}},
       true, 0, 23, 8, 2, 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feeder f;
    for (const auto& [start, minutes] : c.hours) f.minutes(start + 60, minutes);
    const auto report = f.state.report();
    ASSERT_EQ(report.has_value(), c.want_report);
    if (!report) continue;
    EXPECT_EQ(report->best_hour_utc, c.best);
    EXPECT_EQ(report->worst_hour_utc, c.worst);
    EXPECT_EQ(report->best_throughput_bps, c.best_bps);
    EXPECT_EQ(report->worst_throughput_bps, c.worst_bps);
    EXPECT_DOUBLE_EQ(report->throughput_ratio, c.ratio);
    EXPECT_FALSE(report->best_hour_rtt_ms);  // no connection time in these samples
    EXPECT_FALSE(report->worst_hour_rtt_ms);
  }
}

TEST(Degradation, HourMediansOfConnectionTime) {
  DegradationState state;
  std::uint64_t sent = 0;
  const auto tick = [&](std::uint64_t t, std::optional<double> rtt, std::uint64_t bytes) {
    sent += bytes;
    state.record(t, rtt, snapshot(sent));
  };
  tick(kDay + 1 * kHour, std::nullopt, 0);
  tick(kDay + 1 * kHour + 60, 10.0, 600);
  tick(kDay + 1 * kHour + 120, 30.0, 600);
  tick(kDay + 1 * kHour + 180, 13.0, 600);
  tick(kDay + 1 * kHour + 240, std::nullopt, 600);  // no connection time: not in the median
  tick(kDay + 2 * kHour + 60, 20.0, 60'000);
  tick(kDay + 2 * kHour + 120, 25.0, 60'000);
  const auto report = state.report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->best_hour_utc, 2);
  EXPECT_EQ(report->worst_hour_utc, 1);
  EXPECT_EQ(report->best_hour_rtt_ms, 22.5);   // even count: mean of the two middle values
  EXPECT_EQ(report->worst_hour_rtt_ms, 13.0);  // odd count: the middle of 10, 13, 30
}

TEST(Degradation, ThroughputSumSaturates) {
  DegradationState state;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  state.record(kDay + kHour, std::nullopt, snapshot(0, 0));
  state.record(kDay + kHour + 1, std::nullopt, snapshot(max, max));
  state.record(kDay + 2 * kHour, std::nullopt, snapshot(max, max));
  state.record(kDay + 2 * kHour + 2, std::nullopt, snapshot(max, max));
  state.record(kDay + 3 * kHour, std::nullopt, snapshot(0, 0));  // counters went back: baseline only
  state.record(kDay + 3 * kHour + 1, std::nullopt, snapshot(10, 0));
  const auto report = state.report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->best_throughput_bps, max);
  EXPECT_EQ(report->worst_throughput_bps, 10u);
}

TEST(Degradation, ADayOfSamplesThenTheRingSlides) {
  Feeder f;
  // Hour h moves (h + 1) kB/s for all of its minutes, with a connection time of h ms.
  std::vector<std::uint64_t> day;
  for (std::uint64_t m = 0; m < 1441; ++m) day.push_back(((m / 60) % 24 + 1) * 1000 * 60);
  f.state.record(kDay - 60, 5.0, snapshot(0));
  for (std::uint64_t m = 0; m < day.size(); ++m) {
    f.sent += day[m];
    f.state.record(kDay + 60 * m, static_cast<double>((m / 60) % 24), snapshot(f.sent));
  }
  ASSERT_EQ(f.state.num_samples(), kMaxDegradationSamples);
  EXPECT_EQ(f.state.samples().front().timestamp, kDay + 60);  // minute 0 is gone
  EXPECT_EQ(f.state.samples().back().timestamp, kDay + 60 * 1440);
  const auto report = f.state.report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->best_hour_utc, 23);
  EXPECT_EQ(report->best_throughput_bps, 24000u);
  EXPECT_EQ(report->worst_hour_utc, 0);  // minute 1440 is hour 0 of the next day, 1 kB/s
  EXPECT_EQ(report->worst_throughput_bps, 1000u);
  EXPECT_EQ(report->best_hour_rtt_ms, 23.0);
  EXPECT_EQ(report->worst_hour_rtt_ms, std::nullopt);  // hour 0 had a smoothed time of 0: absent
}

TEST(Degradation, TrackerSummaryTakesReportAndCountTogether) {
  DegradationTracker tracker;
  EXPECT_EQ(tracker.summary().num_samples, 0u);
  EXPECT_FALSE(tracker.summary().report);
  tracker.record(kDay, std::nullopt, snapshot(0));
  tracker.record(kDay + 60, std::nullopt, snapshot(10));
  EXPECT_EQ(tracker.summary().num_samples, 1u);
}

}  // namespace
}  // namespace ivek
