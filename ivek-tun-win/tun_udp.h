// The engine's UDP side without sockets or timers: which datagrams from the adapter are dropped
// before any flow sees them, and the sessions, one per four-tuple, whose reply paths the flow layer
// answers through. The driver (tun_proxy) owns the lock, the sweep timer and the queues.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "ivek-tun-win/packet.h"
#include "ivek-tun-win/tun_tcp.h"

namespace ivek::tun {

using UdpClock = std::chrono::steady_clock;
using UdpTime = UdpClock::time_point;

inline constexpr std::chrono::seconds kUdpSessionIdle{60};
inline constexpr std::chrono::seconds kUdpSweepInterval{10};

// A UDP session is keyed like a TCP connection: application endpoint, then destination.
using UdpFlow = TcpFlow;

enum class UdpIngressVerdict : std::uint8_t {
  kAccept,
  kDrop,         // loopback destinations: dropped without counting
  kDropCounted,  // multicast, broadcast and local discovery: counted in tun_udp_ingress_dropped
};

// What becomes of a datagram from the adapter to `destination`: loopback (127.0.0.0/8) is dropped;
// multicast (224.0.0.0/4), 255.255.255.255, 10.7.0.255 (the default TUN subnet's broadcast) and
// the discovery ports 137, 138, 139, 1900, 3702, 5353, 5355 and 27036 are dropped and counted.
[[nodiscard]] UdpIngressVerdict udp_ingress_verdict(Endpoint destination) noexcept;

// The reply side of one session: open until the session is swept. Thread-safe.
class UdpReplyPath {
 public:
  explicit UdpReplyPath(const UdpFlow& flow) noexcept : flow_(flow) {}
  [[nodiscard]] const UdpFlow& flow() const noexcept { return flow_; }
  [[nodiscard]] bool is_open() const noexcept { return open_.load(std::memory_order_acquire); }
  void close() noexcept { open_.store(false, std::memory_order_release); }

 private:
  const UdpFlow flow_;
  std::atomic<bool> open_{true};
};

// The sessions by four-tuple. Not thread-safe: the driver serialises calls.
class UdpSessionTable {
 public:
  // The session of `flow`, created when there is none; either way its idle time starts again at
  // `now`.
  std::shared_ptr<UdpReplyPath> touch(const UdpFlow& flow, UdpTime now);
  // Removes and closes every session idle for kUdpSessionIdle or more at `now`, and every session
  // whose reply path nobody outside the table holds any more (its flow is gone). Returns how many
  // went.
  std::size_t sweep(UdpTime now);
  // Closes and removes every session.
  void clear();
  [[nodiscard]] std::size_t size() const noexcept { return sessions_.size(); }

 private:
  struct Session {
    std::shared_ptr<UdpReplyPath> path;
    UdpTime last_seen;
  };
  std::unordered_map<UdpFlow, Session, TcpFlowHash> sessions_;
};

}  // namespace ivek::tun
