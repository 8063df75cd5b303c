#include "ivek-observability/transport_counters.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ivek {
namespace {

TEST(TransportCounters, NamesAreInReportOrder) {
  EXPECT_EQ(kCounterNames.front(), "reality_handshakes_ok");
  EXPECT_EQ(kCounterNames[15], "pmtu_blackholes_detected");
  EXPECT_EQ(kCounterNames[17], "reconnect_attempts");
  EXPECT_EQ(kCounterNames[23], "tun_udp_flows_opened");
  EXPECT_EQ(kCounterNames.back(), "data_bytes_received");
  EXPECT_EQ(static_cast<std::size_t>(Counter::data_bytes_sent), 27u);
}

TEST(TransportCounters, ConcurrentAddsAreNotLostAndOthersStayZero) {
  TransportCounters counters;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        counters.add(Counter::data_bytes_sent, 3);
        counters.add(Counter::reconnect_attempts);
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto snap = counters.snapshot();
  EXPECT_EQ(snap[static_cast<std::size_t>(Counter::data_bytes_sent)], 120000u);
  EXPECT_EQ(snap[static_cast<std::size_t>(Counter::reconnect_attempts)], 40000u);
  std::uint64_t others = 0;
  for (std::size_t i = 0; i < kNumCounters; ++i) {
    if (i != static_cast<std::size_t>(Counter::data_bytes_sent) &&
        i != static_cast<std::size_t>(Counter::reconnect_attempts)) {
      others += snap[i];
    }
  }
  EXPECT_EQ(others, 0u);
}

}  // namespace
}  // namespace ivek
