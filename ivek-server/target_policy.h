// Which target addresses the server connects to and sends datagrams to on a client's behalf.
#pragma once

#include <span>
#include <vector>

#include "ivek-base/socket_address.h"

namespace ivek {

// True for addresses that reach the server's own machine or its local networks: IPv4 0.0.0.0/8
// ("this host", which Linux connects to loopback), 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12,
// 192.168/16, multicast 224/4 and 255.255.255.255; IPv6 ::, ::1, fc00::/7, fe80::/10 and
// multicast ff00::/8; IPv4-mapped IPv6 addresses (::ffff:a.b.c.d) and NAT64 forms (64:ff9b::a.b.c.d,
// RFC 6052) of any of the IPv4 ranges, and the local-use NAT64 prefix 64:ff9b:1::/48 (RFC 8215).
// Multicast counts as local: a probe's answers come from the server's own network.
[[nodiscard]] bool is_local_network_address(const IpAddress& ip) noexcept;

// The addresses of this machine's interfaces, where services bound to 0.0.0.0 or :: also answer.
// Read from the system at most every 10 s; thread-safe. Empty when they cannot be read.
[[nodiscard]] std::vector<IpAddress> own_interface_addresses();

// Whether a stream or datagram may go to `ip`: always when private targets are allowed, else only
// outside the local networks above and outside `own` (the server's interface addresses).
[[nodiscard]] bool target_allowed(const IpAddress& ip, bool allow_private_targets,
                                  std::span<const IpAddress> own) noexcept;

}  // namespace ivek
