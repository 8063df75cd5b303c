// Wire constants of the IPv4 datagrams the TUN device carries, as far as this program reads and
// builds them: IPv4 (RFC 791), TCP (RFC 9293), UDP (RFC 768), ICMP (RFC 792) with the next-hop MTU
// of RFC 1191. Every multi-byte field is big-endian. packet.cpp is the only code that reads them
// off the wire.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ivek::tun::wire {

// --- IPv4 header (RFC 791 §3.1) ---
inline constexpr std::size_t kIpv4HeaderLen = 20;  // without options: what we build
inline constexpr std::size_t kIpv4MaxPacketLen = 65535;  // the total-length field's limit
inline constexpr std::uint8_t kIpVersion4 = 4;
inline constexpr std::uint8_t kIpv4VersionIhl = 0x45;  // version 4, five 32-bit words
inline constexpr std::uint16_t kFlagDontFragment = 0x4000;
inline constexpr std::uint16_t kFlagMoreFragments = 0x2000;
inline constexpr std::uint16_t kFragmentOffsetMask = 0x1FFF;
inline constexpr std::uint8_t kDefaultTtl = 64;
inline constexpr std::size_t kIpv4ChecksumOffset = 10;

inline constexpr std::uint8_t kProtocolIcmp = 1;
inline constexpr std::uint8_t kProtocolTcp = 6;
inline constexpr std::uint8_t kProtocolUdp = 17;

// --- TCP header (RFC 9293 §3.1) ---
inline constexpr std::size_t kTcpHeaderLen = 20;
inline constexpr std::size_t kTcpMaxHeaderLen = 60;
inline constexpr std::size_t kTcpChecksumOffset = 16;
inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpPsh = 0x08;
inline constexpr std::uint8_t kTcpAck = 0x10;

// TCP options: end of list and no-operation are single bytes; every other kind has a length byte
// that counts kind and length too.
inline constexpr std::uint8_t kTcpOptionEnd = 0;
inline constexpr std::uint8_t kTcpOptionNop = 1;
inline constexpr std::uint8_t kTcpOptionMss = 2;          // RFC 9293 §3.2
inline constexpr std::uint8_t kTcpOptionMssLen = 4;
inline constexpr std::uint8_t kTcpOptionWindowScale = 3;  // RFC 7323 §2.2
inline constexpr std::uint8_t kTcpOptionWindowScaleLen = 3;

// --- UDP header (RFC 768) ---
inline constexpr std::size_t kUdpHeaderLen = 8;
inline constexpr std::size_t kUdpChecksumOffset = 6;
// RFC 768: a computed checksum of zero is sent as all ones; zero on the wire means "none".
inline constexpr std::uint16_t kUdpZeroChecksum = 0xFFFF;
// The largest UDP payload an IPv4 datagram can carry: 65,535 - 20 - 8.
inline constexpr std::size_t kUdpMaxPayloadLen = kIpv4MaxPacketLen - kIpv4HeaderLen - kUdpHeaderLen;

// --- ICMP (RFC 792): type, code, checksum, 4 bytes that depend on the type ---
inline constexpr std::size_t kIcmpHeaderLen = 8;
inline constexpr std::size_t kIcmpChecksumOffset = 2;
inline constexpr std::uint8_t kIcmpDestinationUnreachable = 3;
inline constexpr std::uint8_t kIcmpFragmentationNeeded = 4;  // code of type 3
// Fragmentation needed (RFC 1191 §4): the announced next-hop MTU sits in the header's last two
// bytes, and the message quotes the offending datagram's IPv4 header and first 8 payload bytes.
inline constexpr std::size_t kFragNeededLen = kIpv4HeaderLen + kIcmpHeaderLen + kIpv4HeaderLen + kUdpHeaderLen;
inline constexpr std::size_t kMinNextHopMtu = 576;  // RFC 791: every host accepts this
inline constexpr std::size_t kMaxNextHopMtu = 1500;

// IPv4 and transport checksums cover a pseudo-header of source, destination, a zero byte, the
// protocol and the transport length (RFC 9293 §3.1, RFC 768).
inline constexpr std::size_t kPseudoHeaderLen = 12;

}  // namespace ivek::tun::wire
