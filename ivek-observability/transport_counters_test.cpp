#include "ivek-observability/transport_counters.h"

#include <gtest/gtest.h>

#include <string_view>
#include <thread>
#include <vector>

namespace ivek {
namespace {

TEST(TransportCounters, NamesAreInReportOrder) {
  const std::vector<std::string_view> expected = {
      "reality_handshakes_ok",    "reality_handshakes_failed", "reality_replays_rejected",
      "pq_handshakes_ok",         "pq_handshakes_failed",      "ech_handshakes_ok",
      "ech_fallbacks_to_reality", "fastpath_triggered",        "fastpath_skipped_non_tls",
      "shaping_reprofiles",       "quic_handshakes_ok",        "quic_handshakes_failed",
      "rekey_events",             "cover_traffic_bytes",       "key_rotations",
      "pmtu_blackholes_detected", "pmtu_mss_clamp_applied",    "reconnect_attempts",
      "reconnect_success",        "reconnect_failed",          "resume_attempts",
      "resume_success",           "resume_failed",             "tun_udp_flows_opened",
      "tun_udp_replies_sent",     "tun_udp_replies_dropped",   "tun_udp_ingress_dropped",
      "data_bytes_sent",          "data_bytes_received",
  };
  EXPECT_EQ(std::vector<std::string_view>(kCounterNames.begin(), kCounterNames.end()), expected);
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
