// Wire constants of VLXP, the message protocol inside the multiplexed cloak streams: the Open
// frame, the control frames and the datagram frames. Every multi-byte integer is big-endian.
// vlxp.cpp is the only parser that reads them off the wire; the server side shares this header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ivek::vlxp {

// --- Open frame: version, command, address, port, flags, initial data ---
inline constexpr std::uint8_t kVersion = 0x00;
inline constexpr std::uint8_t kCommandConnect = 0x01;
inline constexpr std::uint8_t kCommandUdpAssociate = 0x02;

inline constexpr std::uint8_t kOpenFlagInitialData = 0x01;
// Accepted and carried, never set by this client.
inline constexpr std::uint8_t kOpenFlagDefined = 0x02;
inline constexpr std::uint8_t kOpenFlagsKnown = kOpenFlagInitialData | kOpenFlagDefined;

inline constexpr std::size_t kMaxInitialDataLen = 61440;  // 0xF000
inline constexpr std::size_t kOpenHeaderLen = 3;          // version, command, address type

// --- Addresses: the address type codes of SOCKS5 (RFC 1928 §5) ---
inline constexpr std::uint8_t kAddressTypeIpv4 = 0x01;
inline constexpr std::uint8_t kAddressTypeDomain = 0x03;
inline constexpr std::uint8_t kAddressTypeIpv6 = 0x04;
inline constexpr std::size_t kIpv4Len = 4;
inline constexpr std::size_t kIpv6Len = 16;
inline constexpr std::size_t kMinDomainLen = 1;
inline constexpr std::size_t kMaxDomainLen = 255;
// Domain names are ASCII text; a byte with the high bit set is refused.
inline constexpr std::uint8_t kDomainByteLimit = 0x80;

// --- Control frames: op byte, then a fixed body (or the rest, for Stats) ---
inline constexpr std::uint8_t kOpHeartbeatPing = 0x10;
inline constexpr std::uint8_t kOpHeartbeatPong = 0x11;
inline constexpr std::uint8_t kOpAssocClose = 0x30;
inline constexpr std::uint8_t kOpStats = 0x40;
inline constexpr std::uint8_t kOpCaps = 0x50;
inline constexpr std::uint8_t kOpUdpAssocReady = 0x51;

inline constexpr std::size_t kMaxControlFrameLen = 4096;  // op byte included
inline constexpr std::size_t kHeartbeatTokenLen = 4;
inline constexpr std::size_t kHeartbeatFrameLen = 1 + kHeartbeatTokenLen;
inline constexpr std::size_t kAssocCloseFrameLen = 1 + 4 + 1;
inline constexpr std::size_t kUdpAssocReadyFrameLen = 1 + 4;
// version u32, flags u32, max_streams u16, max_inflight_bytes u32, hop_count u8.
inline constexpr std::size_t kCapsFrameLen = 1 + 4 + 4 + 2 + 4 + 1;
// Older peers stop before hop_count; such a frame means one hop.
inline constexpr std::size_t kCapsFrameLenWithoutHopCount = kCapsFrameLen - 1;
inline constexpr std::uint8_t kCapsDefaultHopCount = 1;
static_assert(kCapsFrameLen == 16 && kCapsFrameLenWithoutHopCount == 15);

// --- Datagram frame: assoc_id, address, port, payload length, payload ---
// The largest UDP payload an IPv4 datagram can carry: 65535 - 20 (IP header) - 8 (UDP header).
inline constexpr std::size_t kMaxDatagramPayloadLen = 65507;
inline constexpr std::size_t kDatagramAssocIdLen = 4;

// --- Capability exchange ---
inline constexpr std::uint32_t kCapsVersion = 0;
// Required in the server's Caps: the peer speaks this version of the protocol.
inline constexpr std::uint32_t kCapsFlagBase = 0x01;
// The server sends a first message on a Connect stream once the target is reached.
inline constexpr std::uint32_t kCapsFlagConnectConfirm = 0x20;
// The server takes streams with a send window each (the multiplexer's window-update frames, see
// cloak_mux.h). The client repeats the bit in its answer only when the server offered it, and
// then marks every stream it opens as windowed.
inline constexpr std::uint32_t kCapsFlagFlowControl = 0x40;

// What this client announces: bits 0, 1, 2, 3 and 5, and bit 6 when the server offers it; the
// other bits carry no meaning for us.
inline constexpr std::uint32_t kClientCapsFlags = 0x2f;
inline constexpr std::uint16_t kClientMaxStreams = 64;
inline constexpr std::uint32_t kClientMaxInflightBytes = 262144;  // 0x40000
inline constexpr std::uint8_t kClientHopCount = 1;
static_assert((kClientCapsFlags & (kCapsFlagBase | kCapsFlagConnectConfirm)) ==
              (kCapsFlagBase | kCapsFlagConnectConfirm));
static_assert((kClientCapsFlags & kCapsFlagFlowControl) == 0);

}  // namespace ivek::vlxp
