#include "ivek-tun-win/packet.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ivek-tun-win/checksum.h"
#include "ivek-tun-win/ip_wire.h"
#include "ivek-tun-win/testing/checksum_reference.h"

namespace ivek::tun {
namespace {

using Packet = std::vector<std::uint8_t>;

const Endpoint kApp{{10, 0, 0, 2}, 40000};
const Endpoint kRemote{{93, 184, 216, 34}, 443};

// A minimal valid IPv4 header for hand-made datagrams: no options, `total` bytes long.
Packet ipv4_header(std::uint8_t protocol, std::size_t total) {
  return {0x45, 0, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total), 0, 0, 0x40, 0, 64,
          protocol, 0, 0, 10, 0, 0, 2, 1, 2, 3, 4};
}

Packet cat(Packet a, const Packet& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Verifies a transport checksum the way a receiver does: the sum over pseudo-header and segment
// including the checksum field is zero.
std::uint16_t verify_transport(const Ipv4Packet& ip) {
  InternetChecksum sum;
  sum.add(Bytes(ip.source));
  sum.add(Bytes(ip.destination));
  sum.add_u16(ip.protocol);
  sum.add_u16(static_cast<std::uint16_t>(ip.payload.size()));
  sum.add(ip.payload);
  return sum.finish();
}

TEST(Checksum, MatchesTheWordByWordSumAtEveryLengthAndAlignment) {
  // RFC 1071 §3's example: the words 0001 f203 f4f5 f6f7 sum to ddf2.
  const Packet rfc{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(internet_checksum(rfc), 0x220d);

  std::mt19937 rng(1071);
  Packet buf(1600 + 8);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  std::fill(buf.begin() + 100, buf.begin() + 300, 0xFF);  // long carry chains
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t len = 0; len <= 1600; len += (len < 80 ? 1 : 37)) {
      const Bytes data(buf.data() + offset, len);
      ASSERT_EQ(internet_checksum(data), testing::reference_checksum(data)) << "offset " << offset << " len " << len;
    }
  }
  // Chunks of even length add up to the checksum of their concatenation.
  InternetChecksum chunks;
  chunks.add(Bytes(buf.data(), 12));
  chunks.add(Bytes(buf.data() + 12, 1001));
  EXPECT_EQ(chunks.finish(), testing::reference_checksum(Bytes(buf.data(), 1013)));
  // All ones everywhere: 65,535 bytes of 0xFF stresses every carry.
  const Packet ones(65535, 0xFF);
  EXPECT_EQ(internet_checksum(ones), testing::reference_checksum(ones));
}

TEST(SeqNum, ComparesAcrossTheWrap) {
  const SeqNum near_end(0xFFFFFFF0u);
  const SeqNum wrapped = near_end + 0x20;
  EXPECT_EQ(wrapped.value(), 0x10u);
  EXPECT_TRUE(near_end.before(wrapped));
  EXPECT_FALSE(wrapped.before(near_end));
  EXPECT_EQ(wrapped.since(near_end), 0x20);
  EXPECT_EQ(near_end.since(wrapped), -0x20);
  EXPECT_FALSE(near_end.before(near_end));
}

TEST(ParseIpv4, DropsEveryDatagramTheRulesRefuse) {
  const Packet udp = *build_udp(kApp, kRemote, as_bytes("hello"));
  auto with = [&](std::size_t at, std::uint8_t value) {
    Packet p = udp;
    p[at] = value;
    return p;
  };
  struct Case {
    const char* name;
    Packet packet;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"shorter than an IPv4 header", Packet(udp.begin(), udp.begin() + 19)},
      {"longer than any IPv4 packet", cat(udp, Packet(65535, 0))},
      {"IPv6", cat({0x60, 0, 0, 0, 0, 8, 17, 64}, Packet(40, 0))},
      {"version 5", with(0, 0x55)},
      {"header length 16 (IHL 4)", with(0, 0x44)},
      {"header length 0", with(0, 0x40)},
      {"options beyond the buffer (IHL 15)", with(0, 0x4F)},
      {"more fragments", with(6, 0x60)},
      {"fragment offset", with(7, 0x01)},
      {"fragment offset high bits", with(6, 0x50)},
      {"total length beyond the buffer", with(3, static_cast<std::uint8_t>(udp.size() + 1))},
      {"total length below the header", with(3, 19)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_ipv4(c.packet).has_value());
  }
}

TEST(ParseIpv4, ReadsTheHeaderAndIgnoresBytesAfterTheTotalLength) {
  const Packet udp = *build_udp(kApp, kRemote, as_bytes("hello"));
  const Packet padded = cat(udp, {0xEE, 0xEE, 0xEE});
  auto ip = parse_ipv4(padded);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->source, kApp.address);
  EXPECT_EQ(ip->destination, kRemote.address);
  EXPECT_EQ(ip->protocol, wire::kProtocolUdp);
  EXPECT_EQ(ip->header_len, 20u);
  EXPECT_EQ(ip->payload.size(), 13u);

  // A header with one word of options (a router alert): the payload starts after it. The
  // evil bit and don't-fragment do not matter.
  Packet with_options = ipv4_header(wire::kProtocolUdp, 24 + 8);
  with_options[0] = 0x46;
  with_options[6] = 0xC0;
  with_options = cat(with_options, {0x94, 0x04, 0, 0, 0x12, 0x34, 0x56, 0x78, 0, 8, 0, 0});
  ip = parse_ipv4(with_options);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->header_len, 24u);
  auto d = parse_udp(*ip);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->source_port, 0x1234);
  EXPECT_EQ(d->destination_port, 0x5678);
  EXPECT_TRUE(d->payload.empty());
}

TEST(ParseTransport, DropsTruncatedAndInconsistentHeaders) {
  auto ip_with = [](std::uint8_t protocol, const Packet& transport) {
    return cat(ipv4_header(protocol, 20 + transport.size()), transport);
  };
  Packet tcp20(20, 0);
  tcp20[12] = 0x50;
  auto tcp_with = [&](std::size_t at, std::uint8_t v) {
    Packet t = tcp20;
    t[at] = v;
    return t;
  };
  struct Case {
    const char* name;
    Packet packet;
  };
  const std::vector<Case> tcp_cases = {
      {"19 bytes of TCP", ip_with(wire::kProtocolTcp, Packet(19, 0))},
      {"data offset 4 words", ip_with(wire::kProtocolTcp, tcp_with(12, 0x40))},
      {"data offset beyond the segment", ip_with(wire::kProtocolTcp, tcp_with(12, 0x60))},
      {"data offset 15 words on 40 bytes", ip_with(wire::kProtocolTcp, cat(tcp_with(12, 0xF0), Packet(20, 1)))},
  };
  for (const Case& c : tcp_cases) {
    SCOPED_TRACE(c.name);
    auto ip = parse_ipv4(c.packet);
    ASSERT_TRUE(ip);
    EXPECT_FALSE(parse_tcp(*ip).has_value());
  }
  const std::vector<Case> udp_cases = {
      {"7 bytes of UDP", ip_with(wire::kProtocolUdp, Packet(7, 0))},
      {"length field 7", ip_with(wire::kProtocolUdp, {0, 1, 0, 2, 0, 7, 0, 0})},
      {"length field beyond the IP payload", ip_with(wire::kProtocolUdp, {0, 1, 0, 2, 0, 10, 0, 0, 1})},
  };
  for (const Case& c : udp_cases) {
    SCOPED_TRACE(c.name);
    auto ip = parse_ipv4(c.packet);
    ASSERT_TRUE(ip);
    EXPECT_FALSE(parse_udp(*ip).has_value());
  }
  const Packet icmp7 = ip_with(wire::kProtocolIcmp, Packet(7, 0));
  auto short_icmp = parse_ipv4(icmp7);
  ASSERT_TRUE(short_icmp);
  EXPECT_FALSE(parse_icmp(*short_icmp).has_value());
  // Each transport parser takes only its own protocol.
  const Packet tcp_packet = ip_with(wire::kProtocolTcp, tcp20);
  auto tcp = parse_ipv4(tcp_packet);
  ASSERT_TRUE(tcp);
  EXPECT_TRUE(parse_tcp(*tcp).has_value());
  EXPECT_FALSE(parse_udp(*tcp).has_value());
  EXPECT_FALSE(parse_icmp(*tcp).has_value());
}

TEST(ParseTransport, UdpPayloadEndsAtItsLengthField) {
  const Packet packet = cat(ipv4_header(wire::kProtocolUdp, 20 + 12), {0, 53, 0x9c, 0x40, 0, 10, 0, 0, 'o', 'k', 'x', 'x'});
  auto ip = parse_ipv4(packet);
  ASSERT_TRUE(ip);
  auto d = parse_udp(*ip);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->source_port, 53);
  EXPECT_EQ(d->destination_port, 40000);
  EXPECT_EQ(std::string(d->payload.begin(), d->payload.end()), "ok");
}

TEST(ParseTransport, ReadsMssAndWindowScaleOnlyWithTheirExactLengths) {
  struct Case {
    const char* name;
    Packet options;  // padded to a multiple of 4 by the case itself
    std::optional<std::uint16_t> mss;
    std::optional<std::uint8_t> window_scale;
  };
  const std::vector<Case> cases = {
      {"both, as Linux sends them in a SYN", {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7},
       1460, 7},
      {"NOPs before", {1, 1, 3, 3, 14, 2, 4, 0x02, 0x18, 0, 0, 0}, 536, 14},
      {"end of list stops the walk", {0, 0, 0, 0, 2, 4, 1, 0}, std::nullopt, std::nullopt},
      {"MSS with length 5 is not an MSS", {2, 5, 1, 2, 3, 1, 1, 1}, std::nullopt, std::nullopt},
      {"window scale with length 4 is not one", {3, 4, 1, 2}, std::nullopt, std::nullopt},
      {"length 1 ends the walk, what came before stays", {3, 3, 5, 2, 1, 2, 4, 1}, std::nullopt, 5},
      {"option running past the header", {1, 1, 2, 9}, std::nullopt, std::nullopt},
      {"kind without a length byte", {1, 1, 1, 2}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.options.size() % 4, 0u);
    Packet tcp(20, 0);
    tcp[12] = static_cast<std::uint8_t>((20 + c.options.size()) / 4 << 4);
    tcp = cat(cat(tcp, c.options), {'d', 'a', 't', 'a'});
    const Packet packet = cat(ipv4_header(wire::kProtocolTcp, 20 + tcp.size()), tcp);
    auto ip = parse_ipv4(packet);
    ASSERT_TRUE(ip);
    auto seg = parse_tcp(*ip);
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->mss, c.mss);
    EXPECT_EQ(seg->window_scale, c.window_scale);
    EXPECT_EQ(std::string(seg->payload.begin(), seg->payload.end()), "data");
  }
}

TEST(BuildTcp, LaysOutOptionsAndChecksumsAndParsesBack) {
  struct Case {
    const char* name;
    std::optional<std::uint16_t> mss;
    std::optional<std::uint8_t> window_scale;
    std::size_t options_len;
  };
  const std::vector<Case> cases = {
      {"no options", std::nullopt, std::nullopt, 0},
      {"MSS only", 1460, std::nullopt, 4},
      {"window scale only: 3 bytes and one NOP", std::nullopt, 8, 4},
      {"both: 4 + 3 + one NOP", 1460, 8, 8},
  };
  const std::string payload = "GET / HTTP/1.1\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpHeaderFields f{kRemote, kApp, SeqNum(0xFFFFFFFEu), SeqNum(12345), wire::kTcpSyn | wire::kTcpAck, 65535,
                      c.mss, c.window_scale};
    auto packet = build_tcp(f, as_bytes(payload));
    ASSERT_TRUE(packet);
    ASSERT_EQ(packet->size(), 40 + c.options_len + payload.size());
    EXPECT_EQ((*packet)[32] >> 4, 5 + c.options_len / 4);
    EXPECT_EQ((*packet)[6], 0x40);  // don't fragment
    EXPECT_EQ((*packet)[8], 64);
    EXPECT_EQ(internet_checksum(Bytes(packet->data(), 20)), 0);
    auto ip = parse_ipv4(*packet);
    ASSERT_TRUE(ip);
    EXPECT_EQ(verify_transport(*ip), 0);
    auto seg = parse_tcp(*ip);
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->source_port, kRemote.port);
    EXPECT_EQ(seg->destination_port, kApp.port);
    EXPECT_EQ(seg->seq, f.seq);
    EXPECT_EQ(seg->ack, f.ack);
    EXPECT_EQ(seg->flags, f.flags);
    EXPECT_EQ(seg->window, 65535);
    EXPECT_EQ(seg->mss, c.mss);
    EXPECT_EQ(seg->window_scale, c.window_scale);
    EXPECT_EQ(std::string(seg->payload.begin(), seg->payload.end()), payload);
  }
  // Both options: the exact option bytes.
  auto both = *build_tcp({kRemote, kApp, SeqNum(1), SeqNum(2), wire::kTcpSyn, 100, 1400, 7}, {});
  EXPECT_EQ(Packet(both.begin() + 40, both.end()), (Packet{2, 4, 0x05, 0x78, 3, 3, 7, 1}));
  EXPECT_EQ(both[32], 0x70);
}

TEST(BuildTcpAndUdp, RefusePacketsBeyondTheIpv4Limit) {
  const Packet fits_udp(wire::kUdpMaxPayloadLen, 'u');
  const Packet too_long(wire::kUdpMaxPayloadLen + 1, 'u');
  auto udp = build_udp(kRemote, kApp, fits_udp);
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->size(), 65535u);
  EXPECT_FALSE(build_udp(kRemote, kApp, too_long).has_value());
  const TcpHeaderFields f{kRemote, kApp, SeqNum(1), SeqNum(2), wire::kTcpAck, 100, std::nullopt, std::nullopt};
  EXPECT_TRUE(build_tcp(f, Packet(65535 - 40, 't')).has_value());
  EXPECT_FALSE(build_tcp(f, Packet(65535 - 39, 't')).has_value());
}

TEST(BuildUdp, SendsAComputedZeroChecksumAsAllOnes) {
  // Choose the payload word that makes the computed checksum zero: with a zero word the checksum
  // is C, and adding C to the sum turns it into 0xFFFF, whose complement is zero.
  const Packet zero_word = *build_udp(kRemote, kApp, Packet{0, 0});
  const std::uint16_t c = static_cast<std::uint16_t>(zero_word[26] << 8 | zero_word[27]);
  const Packet p = *build_udp(kRemote, kApp, Packet{static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)});
  EXPECT_EQ(p[26], 0xFF);
  EXPECT_EQ(p[27], 0xFF);
  auto ip = parse_ipv4(p);
  ASSERT_TRUE(ip);
  EXPECT_EQ(verify_transport(*ip), 0);  // 0xFFFF and 0 are the same number in one's complement
  auto d = parse_udp(*ip);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload.size(), 2u);
}

TEST(BuildIcmpFragNeeded, AnnouncesTheRelayMtuWithinBounds) {
  struct Case {
    std::size_t relay_max;
    std::uint16_t mtu;
  };
  const std::vector<Case> cases = {{0, 576}, {500, 576}, {548, 576}, {549, 577}, {1200, 1228},
                                   {1472, 1500}, {1473, 1500}, {65535, 1500}, {SIZE_MAX, 1500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relay_max);
    const FragNeeded f = build_icmp_frag_needed(kApp, kRemote, 3000, c.relay_max);
    EXPECT_EQ(f.next_hop_mtu, c.mtu);
    ASSERT_EQ(f.packet.size(), 56u);
    EXPECT_EQ(f.packet[26] << 8 | f.packet[27], c.mtu);
  }
  const FragNeeded f = build_icmp_frag_needed(kApp, kRemote, 3000, 1200);
  auto ip = parse_ipv4(f.packet);
  ASSERT_TRUE(ip);
  EXPECT_EQ(internet_checksum(Bytes(f.packet.data(), 20)), 0);
  EXPECT_EQ(f.packet[6], 0);  // no don't-fragment on the signal itself
  EXPECT_EQ(ip->source, kRemote.address);
  EXPECT_EQ(ip->destination, kApp.address);
  auto icmp = parse_icmp(*ip);
  ASSERT_TRUE(icmp);
  EXPECT_EQ(icmp->type, 3);
  EXPECT_EQ(icmp->code, 4);
  EXPECT_EQ(icmp->rest_of_header, 1228u);
  EXPECT_EQ(internet_checksum(ip->payload), 0);
  // The quoted datagram is the application's: its header checksum holds, it runs from the app to
  // the target, and its lengths are those of the datagram that was too large.
  const Packet quoted_packet = cat(Packet(icmp->body.begin(), icmp->body.end()), Packet(3000, 0));
  auto quoted = parse_ipv4(quoted_packet);
  ASSERT_TRUE(quoted);
  EXPECT_EQ(internet_checksum(icmp->body.first(20)), 0);
  EXPECT_EQ(quoted->source, kApp.address);
  EXPECT_EQ(quoted->destination, kRemote.address);
  auto quoted_udp = parse_udp(*quoted);
  ASSERT_TRUE(quoted_udp);
  EXPECT_EQ(quoted_udp->source_port, kApp.port);
  EXPECT_EQ(quoted_udp->destination_port, kRemote.port);
  EXPECT_EQ(quoted_udp->payload.size(), 3000u);

  // Lengths saturate instead of wrapping.
  const FragNeeded huge = build_icmp_frag_needed(kApp, kRemote, 70000, 1200);
  EXPECT_EQ(huge.packet[30] << 8 | huge.packet[31], 65535);  // quoted total length
  EXPECT_EQ(huge.packet[52] << 8 | huge.packet[53], 65535);  // quoted UDP length
}

}  // namespace
}  // namespace ivek::tun
