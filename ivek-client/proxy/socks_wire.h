// Wire constants of SOCKS version 5 (RFC 1928) as the local proxy speaks it: no authentication,
// CONNECT and UDP ASSOCIATE. socks_codec.cpp is the only parser that reads them off the wire.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ivek-cloak/vlxp_wire.h"

namespace ivek::socks5 {

inline constexpr std::uint8_t kVersion = 0x05;

// --- Method selection (RFC 1928 §3): VER, NMETHODS, METHODS; answered with VER, METHOD ---
inline constexpr std::size_t kGreetingHeaderLen = 2;
inline constexpr std::uint8_t kMethodNoAuth = 0x00;
inline constexpr std::uint8_t kMethodNoneAcceptable = 0xFF;

// --- Request (RFC 1928 §4): VER, CMD, RSV, ATYP, DST.ADDR, DST.PORT ---
inline constexpr std::size_t kRequestHeaderLen = 4;
inline constexpr std::uint8_t kReserved = 0x00;
// BIND (0x02) is not served.
inline constexpr std::uint8_t kCommandConnect = 0x01;
inline constexpr std::uint8_t kCommandUdpAssociate = 0x03;

// --- Addresses (RFC 1928 §5) ---
inline constexpr std::uint8_t kAddressTypeIpv4 = 0x01;
inline constexpr std::uint8_t kAddressTypeDomain = 0x03;
inline constexpr std::uint8_t kAddressTypeIpv6 = 0x04;
inline constexpr std::size_t kIpv4Len = 4;
inline constexpr std::size_t kIpv6Len = 16;
inline constexpr std::size_t kPortLen = 2;
inline constexpr std::size_t kMaxDomainLen = 255;
// VLXP took its address types from here; the UDP reply builder writes addresses with its encoder.
static_assert(kAddressTypeIpv4 == vlxp::kAddressTypeIpv4 && kAddressTypeDomain == vlxp::kAddressTypeDomain &&
              kAddressTypeIpv6 == vlxp::kAddressTypeIpv6 && kMaxDomainLen == vlxp::kMaxDomainLen);

// --- Replies (RFC 1928 §6): VER, REP, RSV, ATYP, BND.ADDR, BND.PORT ---
enum class Reply : std::uint8_t {
  kSucceeded = 0x00,
  kGeneralFailure = 0x01,
  kNotAllowedByRuleset = 0x02,
  kHostUnreachable = 0x04,
  kCommandNotSupported = 0x07,
  kAddressTypeNotSupported = 0x08,
};
// A failure reply always carries 0.0.0.0 port 0.
inline constexpr std::size_t kFailureReplyLen = 10;

// --- UDP request header (RFC 1928 §7): RSV (2), FRAG, ATYP, DST.ADDR, DST.PORT, DATA ---
inline constexpr std::size_t kUdpReservedLen = 2;
inline constexpr std::size_t kUdpMinHeaderLen = 4;  // up to and including ATYP
// Fragments are not reassembled: only standalone datagrams (FRAG 0) are relayed.
inline constexpr std::uint8_t kUdpStandaloneFragment = 0x00;

}  // namespace ivek::socks5
