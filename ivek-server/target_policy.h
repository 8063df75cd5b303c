// Which target addresses the server connects to and sends datagrams to on a client's behalf.
#pragma once

#include "ivek-base/socket_address.h"

namespace ivek {

// True for addresses that reach the server's own machine or its local networks: IPv4 0.0.0.0/8
// ("this host", which Linux connects to loopback), 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12,
// 192.168/16 and 255.255.255.255; IPv6 ::, ::1, fc00::/7 and fe80::/10; and IPv4-mapped IPv6
// addresses (::ffff:a.b.c.d) of any of the IPv4 ranges.
[[nodiscard]] bool is_local_network_address(const IpAddress& ip) noexcept;

// Whether a stream or datagram may go to `ip`: always when private targets are allowed, else only
// outside the local networks above.
[[nodiscard]] inline bool target_allowed(const IpAddress& ip, bool allow_private_targets) noexcept {
  return allow_private_targets || !is_local_network_address(ip);
}

}  // namespace ivek
