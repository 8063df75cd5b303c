// The IPv4 packet codec of VPN mode, as pure functions over byte spans:
//
//   parse_ipv4                 the acceptance rules every datagram from the adapter passes; a view
//                              over the received bytes, nothing copied
//   parse_tcp / parse_udp /    the transport header inside an accepted datagram
//   parse_icmp
//   build_tcp / build_udp      complete IPv4 packets towards local applications, with correct
//                              IPv4 and transport checksums
//   build_icmp_frag_needed     the fragmentation-needed signal for a datagram the relay cannot carry
//
// Only IPv4 is parsed and built; IPv6 and anything malformed or fragmented is dropped (the parsers
// return nothing and never read past their input). Checksums of received packets are not checked.
// Every function is thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ivek-base/byte_reader.h"

namespace ivek::tun {

using Ipv4Address = std::array<std::uint8_t, 4>;

// A TCP sequence or acknowledgment number: arithmetic modulo 2^32 (RFC 9293 §3.4).
class SeqNum {
 public:
  constexpr SeqNum() noexcept = default;
  constexpr explicit SeqNum(std::uint32_t value) noexcept : value_(value) {}
  [[nodiscard]] constexpr std::uint32_t value() const noexcept { return value_; }

  constexpr SeqNum operator+(std::uint32_t n) const noexcept { return SeqNum(value_ + n); }
  // The signed distance from `from` to this number; correct while they are less than 2^31 apart.
  [[nodiscard]] constexpr std::int32_t since(SeqNum from) const noexcept {
    return static_cast<std::int32_t>(value_ - from.value_);
  }
  // True when this number comes before `other` in the sequence space.
  [[nodiscard]] constexpr bool before(SeqNum other) const noexcept { return other.since(*this) > 0; }
  friend constexpr bool operator==(SeqNum, SeqNum) noexcept = default;

 private:
  std::uint32_t value_ = 0;
};

// An accepted IPv4 datagram: views into the received bytes.
struct Ipv4Packet {
  Ipv4Address source{};
  Ipv4Address destination{};
  std::uint8_t protocol = 0;  // wire::kProtocolTcp, kProtocolUdp, kProtocolIcmp or any other
  std::size_t header_len = 0;
  Bytes payload;  // from the header's end to the total length; bytes after it are ignored
};

struct TcpSegment {
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  SeqNum seq;
  SeqNum ack;
  std::size_t header_len = 0;
  std::uint8_t flags = 0;  // wire::kTcpFin ... kTcpAck
  std::uint16_t window = 0;
  // The two options the engine reads; an option that does not fit or has the wrong length ends
  // the walk, and what was read before it stays.
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> window_scale;
  Bytes payload;
};

struct UdpDatagram {
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  Bytes payload;  // as long as the length field says; IP payload bytes after it are ignored
};

struct IcmpMessage {
  std::uint8_t type = 0;
  std::uint8_t code = 0;
  std::uint32_t rest_of_header = 0;  // identifier and sequence of an echo, next-hop MTU, ...
  Bytes body;
};

// The datagram, or nothing when any acceptance rule fails: shorter than 20 bytes or longer than
// 65,535; version not 4; header length below 20 or beyond the buffer; a fragment (more-fragments
// flag or a fragment offset); total length below the header length or beyond the buffer.
[[nodiscard]] std::optional<Ipv4Packet> parse_ipv4(Bytes packet) noexcept;

// The transport inside an accepted datagram of that protocol, or nothing (wrong protocol; TCP:
// fewer than 20 bytes, data offset below 5 words or beyond the segment; UDP: fewer than 8 bytes,
// length field below 8 or beyond the IP payload; ICMP: fewer than 8 bytes).
[[nodiscard]] std::optional<TcpSegment> parse_tcp(const Ipv4Packet& ip) noexcept;
[[nodiscard]] std::optional<UdpDatagram> parse_udp(const Ipv4Packet& ip) noexcept;
[[nodiscard]] std::optional<IcmpMessage> parse_icmp(const Ipv4Packet& ip) noexcept;

// One side of a flow.
struct Endpoint {
  Ipv4Address address{};
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct TcpHeaderFields {
  Endpoint source;
  Endpoint destination;
  SeqNum seq;
  SeqNum ack;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::optional<std::uint16_t> mss;          // option kind 2
  std::optional<std::uint8_t> window_scale;  // option kind 3, the shift
};

// How build_tcp fills the TCP checksum: in full, or left at 0 for an adapter with checksum offload,
// which sums the pseudo-header and the segment itself, so a 64 KiB segment costs no pass over its
// payload here.
enum class TcpChecksum : std::uint8_t { kFull, kLeftToAdapter };

// A complete IPv4 packet (don't-fragment, TTL 64, identification 0) carrying one TCP segment with
// the given options padded by NOPs to a multiple of 4 bytes. Nothing when the packet would exceed
// 65,535 bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> build_tcp(const TcpHeaderFields& tcp, Bytes payload,
                                                                 TcpChecksum checksum = TcpChecksum::kFull);

// A complete IPv4 packet (don't-fragment, TTL 64) carrying one UDP datagram; a computed checksum of
// zero goes out as 0xFFFF. Nothing when the payload exceeds 65,507 bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> build_udp(Endpoint source, Endpoint destination,
                                                                 Bytes payload);

struct FragNeeded {
  std::vector<std::uint8_t> packet;  // 56 bytes
  std::uint16_t next_hop_mtu = 0;
};

// ICMP fragmentation needed (type 3 code 4, RFC 1191) from `target` to the application at `client`
// whose UDP datagram of `payload_len` bytes exceeded the relay's `relay_max_payload`. The announced
// MTU is the relay maximum plus 28, kept within 576..1500. The quoted datagram is the one the
// application sent (lengths saturate at 65,535), so its socket learns the smaller path MTU.
[[nodiscard]] FragNeeded build_icmp_frag_needed(Endpoint client, Endpoint target, std::size_t payload_len,
                                                std::size_t relay_max_payload);

}  // namespace ivek::tun
