#include "ivek-tun-win/packet.h"

#include <algorithm>

#include "ivek-base/byte_writer.h"
#include "ivek-tun-win/checksum.h"
#include "ivek-tun-win/ip_wire.h"

namespace ivek::tun {
namespace {

std::optional<Ipv4Address> read_address(ByteReader& r) noexcept {
  auto b = r.bytes(4);
  if (!b) return std::nullopt;
  return Ipv4Address{(*b)[0], (*b)[1], (*b)[2], (*b)[3]};
}

// Walks the TCP options for MSS and window scale. An option of the right kind counts only with
// exactly its defined length (a longer one could carry anything); a length byte that is missing,
// below 2 or beyond the options ends the walk, as RFC 9293 §3.1 leaves nothing sensible to read
// after it.
void read_tcp_options(Bytes options, TcpSegment& seg) noexcept {
  ByteReader r(options);
  while (auto kind = r.u8()) {
    if (*kind == wire::kTcpOptionEnd) return;
    if (*kind == wire::kTcpOptionNop) continue;
    auto len = r.u8();
    if (!len || *len < 2) return;
    auto body = r.bytes(*len - 2u);
    if (!body) return;
    ByteReader value(*body);
    if (*kind == wire::kTcpOptionMss && *len == wire::kTcpOptionMssLen) {
      seg.mss = value.u16be();
    } else if (*kind == wire::kTcpOptionWindowScale && *len == wire::kTcpOptionWindowScaleLen) {
      seg.window_scale = value.u8();
    }
  }
}

void put_address(ByteWriter& w, const Ipv4Address& a) { w.bytes(Bytes(a)); }

void put_u16_at(ByteWriter& w, std::size_t offset, std::uint16_t v) {
  std::uint8_t* p = w.data_at(offset);
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// The 20-byte header we put in front of everything we build. `payload_len` is at most 65,515, so
// the total length fits.
void put_ipv4_header(ByteWriter& w, std::uint8_t protocol, std::uint16_t flags, const Ipv4Address& source,
                     const Ipv4Address& destination, std::size_t payload_len) {
  const std::size_t start = w.size();
  w.u8(wire::kIpv4VersionIhl);
  w.u8(0);  // type of service
  w.u16be(static_cast<std::uint16_t>(wire::kIpv4HeaderLen + payload_len));
  w.u16be(0);  // identification: never fragmented, so never reassembled
  w.u16be(flags);
  w.u8(wire::kDefaultTtl);
  w.u8(protocol);
  w.u16be(0);  // checksum, filled below
  put_address(w, source);
  put_address(w, destination);
  const Bytes header(w.data_at(start), wire::kIpv4HeaderLen);
  put_u16_at(w, start + wire::kIpv4ChecksumOffset, internet_checksum(header));
}

// Checksum of a transport segment at `offset` (to the end of the buffer) under the pseudo-header.
std::uint16_t transport_checksum(ByteWriter& w, std::size_t offset, std::uint8_t protocol, const Ipv4Address& source,
                                 const Ipv4Address& destination) {
  const std::size_t len = w.size() - offset;
  InternetChecksum sum;
  sum.add(Bytes(source));
  sum.add(Bytes(destination));
  sum.add_u16(protocol);
  sum.add_u16(static_cast<std::uint16_t>(len));
  sum.add(Bytes(w.data_at(offset), len));
  return sum.finish();
}

std::uint16_t saturate_u16(std::size_t v) noexcept {
  return static_cast<std::uint16_t>(std::min<std::size_t>(v, wire::kIpv4MaxPacketLen));
}

}  // namespace

std::optional<Ipv4Packet> parse_ipv4(Bytes packet) noexcept {
  if (packet.size() < wire::kIpv4HeaderLen || packet.size() > wire::kIpv4MaxPacketLen) return std::nullopt;
  ByteReader r(packet);
  const std::uint8_t version_ihl = *r.u8();
  if ((version_ihl >> 4) != wire::kIpVersion4) return std::nullopt;
  const std::size_t header_len = (version_ihl & 0x0Fu) * 4u;
  if (header_len < wire::kIpv4HeaderLen || header_len > packet.size()) return std::nullopt;
  (void)r.u8();  // type of service
  const std::uint16_t total_len = *r.u16be();
  (void)r.u16be();  // identification
  const std::uint16_t fragment = *r.u16be();
  if ((fragment & (wire::kFlagMoreFragments | wire::kFragmentOffsetMask)) != 0) return std::nullopt;
  if (total_len < header_len || total_len > packet.size()) return std::nullopt;
  (void)r.u8();  // TTL
  Ipv4Packet ip;
  ip.protocol = *r.u8();
  (void)r.u16be();  // header checksum: not verified, the kernel wrote it
  ip.source = *read_address(r);
  ip.destination = *read_address(r);
  ip.header_len = header_len;
  ip.payload = packet.subspan(header_len, total_len - header_len);
  return ip;
}

std::optional<TcpSegment> parse_tcp(const Ipv4Packet& ip) noexcept {
  if (ip.protocol != wire::kProtocolTcp) return std::nullopt;
  ByteReader r(ip.payload);
  if (r.remaining() < wire::kTcpHeaderLen) return std::nullopt;
  TcpSegment seg;
  seg.source_port = *r.u16be();
  seg.destination_port = *r.u16be();
  seg.seq = SeqNum(*r.u32be());
  seg.ack = SeqNum(*r.u32be());
  seg.header_len = (*r.u8() >> 4) * 4u;
  seg.flags = *r.u8();
  seg.window = *r.u16be();
  (void)r.u32be();  // checksum and urgent pointer
  if (seg.header_len < wire::kTcpHeaderLen) return std::nullopt;
  auto options = r.bytes(seg.header_len - wire::kTcpHeaderLen);
  if (!options) return std::nullopt;
  read_tcp_options(*options, seg);
  seg.payload = r.take_rest();
  return seg;
}

std::optional<UdpDatagram> parse_udp(const Ipv4Packet& ip) noexcept {
  if (ip.protocol != wire::kProtocolUdp) return std::nullopt;
  ByteReader r(ip.payload);
  if (r.remaining() < wire::kUdpHeaderLen) return std::nullopt;
  UdpDatagram d;
  d.source_port = *r.u16be();
  d.destination_port = *r.u16be();
  const std::uint16_t len = *r.u16be();
  (void)r.u16be();  // checksum
  if (len < wire::kUdpHeaderLen) return std::nullopt;
  auto payload = r.bytes(len - wire::kUdpHeaderLen);
  if (!payload) return std::nullopt;
  d.payload = *payload;
  return d;
}

std::optional<IcmpMessage> parse_icmp(const Ipv4Packet& ip) noexcept {
  if (ip.protocol != wire::kProtocolIcmp) return std::nullopt;
  ByteReader r(ip.payload);
  if (r.remaining() < wire::kIcmpHeaderLen) return std::nullopt;
  IcmpMessage m;
  m.type = *r.u8();
  m.code = *r.u8();
  (void)r.u16be();  // checksum
  m.rest_of_header = *r.u32be();
  m.body = r.take_rest();
  return m;
}

std::optional<std::vector<std::uint8_t>> build_tcp(const TcpHeaderFields& tcp, Bytes payload, TcpChecksum checksum) {
  std::size_t options_len = 0;
  if (tcp.mss) options_len += wire::kTcpOptionMssLen;
  if (tcp.window_scale) options_len += wire::kTcpOptionWindowScaleLen;
  const std::size_t padded_options_len = (options_len + 3) / 4 * 4;
  const std::size_t segment_len = wire::kTcpHeaderLen + padded_options_len + payload.size();
  if (segment_len > wire::kIpv4MaxPacketLen - wire::kIpv4HeaderLen) return std::nullopt;

  ByteWriter w(wire::kIpv4HeaderLen + segment_len);
  put_ipv4_header(w, wire::kProtocolTcp, wire::kFlagDontFragment, tcp.source.address, tcp.destination.address,
                  segment_len);
  const std::size_t start = w.size();
  w.u16be(tcp.source.port);
  w.u16be(tcp.destination.port);
  w.u32be(tcp.seq.value());
  w.u32be(tcp.ack.value());
  w.u8(static_cast<std::uint8_t>((wire::kTcpHeaderLen + padded_options_len) / 4 << 4));
  w.u8(tcp.flags);
  w.u16be(tcp.window);
  w.u16be(0);  // checksum, filled below
  w.u16be(0);  // urgent pointer
  if (tcp.mss) {
    w.u8(wire::kTcpOptionMss);
    w.u8(wire::kTcpOptionMssLen);
    w.u16be(*tcp.mss);
  }
  if (tcp.window_scale) {
    w.u8(wire::kTcpOptionWindowScale);
    w.u8(wire::kTcpOptionWindowScaleLen);
    w.u8(*tcp.window_scale);
  }
  for (std::size_t i = options_len; i < padded_options_len; ++i) w.u8(wire::kTcpOptionNop);
  w.bytes(payload);
  if (checksum == TcpChecksum::kFull) {
    put_u16_at(w, start + wire::kTcpChecksumOffset,
               transport_checksum(w, start, wire::kProtocolTcp, tcp.source.address, tcp.destination.address));
  }
  return std::move(w).take();
}

std::optional<std::vector<std::uint8_t>> build_udp(Endpoint source, Endpoint destination, Bytes payload) {
  if (payload.size() > wire::kUdpMaxPayloadLen) return std::nullopt;
  const std::size_t datagram_len = wire::kUdpHeaderLen + payload.size();
  ByteWriter w(wire::kIpv4HeaderLen + datagram_len);
  put_ipv4_header(w, wire::kProtocolUdp, wire::kFlagDontFragment, source.address, destination.address, datagram_len);
  const std::size_t start = w.size();
  w.u16be(source.port);
  w.u16be(destination.port);
  w.u16be(static_cast<std::uint16_t>(datagram_len));
  w.u16be(0);  // checksum, filled below
  w.bytes(payload);
  const std::uint16_t checksum = transport_checksum(w, start, wire::kProtocolUdp, source.address, destination.address);
  put_u16_at(w, start + wire::kUdpChecksumOffset, checksum == 0 ? wire::kUdpZeroChecksum : checksum);
  return std::move(w).take();
}

FragNeeded build_icmp_frag_needed(Endpoint client, Endpoint target, std::size_t payload_len,
                                  std::size_t relay_max_payload) {
  const std::size_t headers_len = wire::kIpv4HeaderLen + wire::kUdpHeaderLen;
  const std::size_t mtu = std::clamp(std::min(relay_max_payload, wire::kMaxNextHopMtu) + headers_len,
                                     wire::kMinNextHopMtu, wire::kMaxNextHopMtu);
  FragNeeded out;
  out.next_hop_mtu = static_cast<std::uint16_t>(mtu);

  ByteWriter w(wire::kFragNeededLen);
  put_ipv4_header(w, wire::kProtocolIcmp, 0, target.address, client.address,
                  wire::kFragNeededLen - wire::kIpv4HeaderLen);
  const std::size_t icmp_start = w.size();
  w.u8(wire::kIcmpDestinationUnreachable);
  w.u8(wire::kIcmpFragmentationNeeded);
  w.u16be(0);  // checksum, filled below
  w.u16be(0);  // unused
  w.u16be(out.next_hop_mtu);
  // The datagram as the application sent it: its header, then the first 8 bytes of its payload,
  // which for UDP is the header whose ports tell the application's stack which socket it was.
  const std::size_t quoted_start = w.size();
  w.u8(wire::kIpv4VersionIhl);
  w.u8(0);
  w.u16be(saturate_u16(payload_len + headers_len));
  w.u16be(0);
  w.u16be(wire::kFlagDontFragment);
  w.u8(wire::kDefaultTtl);
  w.u8(wire::kProtocolUdp);
  w.u16be(0);
  put_address(w, client.address);
  put_address(w, target.address);
  put_u16_at(w, quoted_start + wire::kIpv4ChecksumOffset,
             internet_checksum(Bytes(w.data_at(quoted_start), wire::kIpv4HeaderLen)));
  w.u16be(client.port);
  w.u16be(target.port);
  w.u16be(saturate_u16(payload_len + wire::kUdpHeaderLen));
  w.u16be(0);  // checksum: not computed for a datagram we only quote
  put_u16_at(w, icmp_start + wire::kIcmpChecksumOffset, internet_checksum(Bytes(w.data_at(icmp_start), w.size() - icmp_start)));
  out.packet = std::move(w).take();
  return out;
}

}  // namespace ivek::tun
