// One spelling per destination, before any rule sees it. A client names its destination as text
// (a SOCKS5 domain, an HTTP authority, later a VPN flow's sniffed name), and the system resolver
// accepts far more than dotted quads as an address: "167772161", "10.1", "0x0a.1.2.3" and "10.1.2.3"
// all reach 10.1.2.3 (inet_aton forms), and "a.example\0.x" is looked up as "a.example". A name
// that only the domain stages of the rule set see would skip every network rule for the address
// it really is. So:
//   - a name that the resolver would take as an IPv4 address becomes that IPv4 target, one that
//     is an IPv6 literal an IPv6 target;
//   - one trailing dot is dropped (the absolute form of the same name);
//   - anything left must be a host name: letters, digits, '-', '_' and '.', no empty label.
// Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ivek-base/socket_address.h"
#include "ivek-cloak/vlxp.h"

namespace ivek {

// The IPv4 address the system resolver makes of `text` without asking DNS: one to four parts
// separated by dots, each decimal, octal (leading 0) or hexadecimal (leading 0x); the last part
// fills the remaining bytes (RFC 6943 §3.1.1 describes these forms). nullopt for anything else.
[[nodiscard]] std::optional<IpAddress> parse_loose_ipv4(std::string_view text) noexcept;

// An address as a target, and back; ip_of is nullopt for a name.
[[nodiscard]] TargetAddress target_of(const IpAddress& ip);
[[nodiscard]] std::optional<IpAddress> ip_of(const TargetAddress& target);

// The host as a URI authority writes it: the name, dotted-quad IPv4, or "[<IPv6>]".
[[nodiscard]] std::string host_text(const TargetAddress& target);

// The target in its one spelling; nullopt for a name that is no host name (refused: SOCKS5 reply
// 0x04, HTTP 400). Addresses pass unchanged.
[[nodiscard]] std::optional<TargetAddress> normalize_target(TargetAddress target);

}  // namespace ivek
