// The process-wide transport counters: 29 monotonically increasing 64-bit counters that the
// traffic paths add to and the status report and degradation sampler read. Increments are single
// relaxed atomic adds; a snapshot reads the counters one after another without a lock, so it is
// not atomic across counters.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ivek {

// The order is the order of the status report and must not change.
#define IVEK_TRANSPORT_COUNTERS(X) \
  X(reality_handshakes_ok)         \
  X(reality_handshakes_failed)     \
  X(reality_replays_rejected)      \
  X(pq_handshakes_ok)              \
  X(pq_handshakes_failed)          \
  X(ech_handshakes_ok)             \
  X(ech_fallbacks_to_reality)      \
  X(fastpath_triggered)            \
  X(fastpath_skipped_non_tls)      \
  X(shaping_reprofiles)            \
  X(quic_handshakes_ok)            \
  X(quic_handshakes_failed)        \
  X(rekey_events)                  \
  X(cover_traffic_bytes)           \
  X(key_rotations)                 \
  X(pmtu_blackholes_detected)      \
  X(pmtu_mss_clamp_applied)        \
  X(reconnect_attempts)            \
  X(reconnect_success)             \
  X(reconnect_failed)              \
  X(resume_attempts)               \
  X(resume_success)                \
  X(resume_failed)                 \
  X(tun_udp_flows_opened)          \
  X(tun_udp_replies_sent)          \
  X(tun_udp_replies_dropped)       \
  X(tun_udp_ingress_dropped)       \
  X(data_bytes_sent)               \
  X(data_bytes_received)

enum class Counter : std::uint8_t {
#define IVEK_COUNTER_ENUM(name) name,
  IVEK_TRANSPORT_COUNTERS(IVEK_COUNTER_ENUM)
#undef IVEK_COUNTER_ENUM
};

inline constexpr std::size_t kNumCounters = 0
#define IVEK_COUNTER_COUNT(name) +1
    IVEK_TRANSPORT_COUNTERS(IVEK_COUNTER_COUNT)
#undef IVEK_COUNTER_COUNT
    ;
static_assert(kNumCounters == 29);

// Counter names in report order.
inline constexpr std::array<std::string_view, kNumCounters> kCounterNames{
#define IVEK_COUNTER_NAME(name) #name,
    IVEK_TRANSPORT_COUNTERS(IVEK_COUNTER_NAME)
#undef IVEK_COUNTER_NAME
};

using CounterSnapshot = std::array<std::uint64_t, kNumCounters>;

class TransportCounters {
 public:
  // Thread-safe; callable from any thread at any time.
  void add(Counter c, std::uint64_t n = 1) noexcept {
    values_[static_cast<std::size_t>(c)].fetch_add(n, std::memory_order_relaxed);
  }
  [[nodiscard]] std::uint64_t get(Counter c) const noexcept {
    return values_[static_cast<std::size_t>(c)].load(std::memory_order_relaxed);
  }
  // The 29 values in report order.
  [[nodiscard]] CounterSnapshot snapshot() const noexcept {
    CounterSnapshot out{};
    for (std::size_t i = 0; i < kNumCounters; ++i) out[i] = values_[i].load(std::memory_order_relaxed);
    return out;
  }

 private:
  std::array<std::atomic<std::uint64_t>, kNumCounters> values_{};
};

// The one process-wide instance; it exists before anything else starts and is never reset.
TransportCounters& transport_counters() noexcept;

}  // namespace ivek
