#include "ivek-tun-win/tun_udp.h"

#include <algorithm>
#include <array>

namespace ivek::tun {
namespace {

// NetBIOS name, datagram and session; SSDP; WS-Discovery; mDNS; LLMNR; Steam's LAN discovery.
constexpr std::array<std::uint16_t, 8> kDiscoveryPorts{137, 138, 139, 1900, 3702, 5353, 5355, 27036};
constexpr Ipv4Address kLimitedBroadcast{255, 255, 255, 255};
constexpr Ipv4Address kTunSubnetBroadcast{10, 7, 0, 255};

}  // namespace

UdpIngressVerdict udp_ingress_verdict(Endpoint destination) noexcept {
  const Ipv4Address& a = destination.address;
  if (a[0] == 127) return UdpIngressVerdict::kDrop;
  if ((a[0] & 0xF0) == 224 || a == kLimitedBroadcast || a == kTunSubnetBroadcast ||
      std::ranges::find(kDiscoveryPorts, destination.port) != kDiscoveryPorts.end()) {
    return UdpIngressVerdict::kDropCounted;
  }
  return UdpIngressVerdict::kAccept;
}

std::shared_ptr<UdpReplyPath> UdpSessionTable::touch(const UdpFlow& flow, UdpTime now) {
  auto [it, inserted] = sessions_.try_emplace(flow);
  if (inserted) it->second.path = std::make_shared<UdpReplyPath>(flow);
  it->second.last_seen = now;
  return it->second.path;
}

std::size_t UdpSessionTable::sweep(UdpTime now) {
  return std::erase_if(sessions_, [now](auto& entry) {
    const Session& s = entry.second;
    // When only the table holds the path, no flow will send through it; the four-tuple's next
    // datagram starts a new session.
    if (now - s.last_seen < kUdpSessionIdle && s.path.use_count() > 1) return false;
    s.path->close();
    return true;
  });
}

void UdpSessionTable::clear() {
  for (auto& [flow, s] : sessions_) s.path->close();
  sessions_.clear();
}

}  // namespace ivek::tun
