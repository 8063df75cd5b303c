/*
 * Pins the exact VLXP byte layouts, the error kind chosen for each malformed frame, the boundaries
 * of every size limit, and the client's capability exchange. Most tests are tables of cases run in
 * a loop under SCOPED_TRACE, so a failure names its case. Frames are written in hex, with helpers
 * that append long runs of filler bytes for the limit checks. Successful encodes are decoded again
 * and compared with the input, so each table checks both directions.
 */
#include "ivek-cloak/vlxp.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ivek-base/hex.h"

namespace ivek {

// Readable failures: errors and frames in their debug form.
void PrintTo(const VlxpError& e, std::ostream* os) { *os << debug_string(e); }
// GoogleTest finds these overloads through argument-dependent lookup in namespace ivek, so failed
// comparisons print the debug forms instead of raw bytes.
void PrintTo(const ControlFrame& f, std::ostream* os) { *os << debug_string(f); }

namespace {

using Kind = VlxpError::Kind;
using ByteVec = std::vector<std::uint8_t>;

// Malformed hex text fails the test, and the empty vector returned keeps the case running instead
// of throwing.
ByteVec hex(std::string_view text) {
  auto b = from_hex(text);
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(ByteVec{});
}

// The default 0x61 is 'a', which keeps long filler bytes ASCII.
ByteVec filled(std::size_t len, std::uint8_t value = 0x61) { return ByteVec(len, value); }

// Frames built from a hex head followed by `tail_len` bytes of 'a'.
ByteVec head_and_tail(std::string_view head, std::size_t tail_len) {
  // Used for frames too long to write in hex. The head carries the structure and the tail only
  // sets the size.
  ByteVec out = hex(head);
  out.insert(out.end(), tail_len, 0x61);
  return out;
}

TargetAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {TargetAddress::Ipv4{{a, b, c, d}}};
}
TargetAddress domain(std::string name) { return {TargetAddress::Domain{std::move(name)}}; }

// Every request built here uses port 80 (0x0050), which the hand-written Open frames below repeat.
OpenRequest connect(TargetAddress target, std::uint8_t flags = 0, ByteVec data = {}) {
  return {OpenRequest::Command::Connect, std::move(target), 80, flags, std::move(data)};
}

// Each case checks both renderings. Byte kinds print as hex in the display text but in decimal in
// the debug form.
TEST(VlxpError, DisplayTextsAndDebugForms) {
  struct Case {
    VlxpError error;
    std::string display;
    std::string debug;
  } cases[] = {
      {{Kind::Empty}, "empty VLXP payload", "Empty"},
      {{Kind::Truncated}, "truncated VLXP payload", "Truncated"},
      {{Kind::UnsupportedVersion, 7}, "unsupported VLXP version 7", "UnsupportedVersion(7)"},
      // Byte values print as two lower-case digits with a leading zero.
      {{Kind::UnknownCommand, 0x0a}, "unknown VLXP command 0x0a", "UnknownCommand(10)"},
      {{Kind::UnknownAddressType, 0x02}, "unknown VLXP address type 0x02", "UnknownAddressType(2)"},
      {{Kind::UnknownControlOp, 0xfe}, "unknown VLXP control op 0xfe", "UnknownControlOp(254)"},
      {{Kind::InvalidDomainLength}, "invalid VLXP domain length", "InvalidDomainLength"},
      {{Kind::InvalidDomain}, "invalid VLXP domain", "InvalidDomain"},
      {{Kind::ReservedFlags, 0x04}, "reserved VLXP flags set: 0x04", "ReservedFlags(4)"},
      {{Kind::InitialDataTooLarge, 61441}, "VLXP initial_data too large: 61441", "InitialDataTooLarge(61441)"},
      {{Kind::DatagramPayloadTooLarge, 65508}, "VLXP datagram payload too large: 65508",
       "DatagramPayloadTooLarge(65508)"},
      {{Kind::ControlFrameTooLarge, 4097}, "VLXP control frame too large: 4097", "ControlFrameTooLarge(4097)"},
      {{Kind::TrailingBytes}, "unexpected trailing VLXP bytes", "TrailingBytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(to_string(c.error), c.display);
    EXPECT_EQ(debug_string(c.error), c.debug);
  }
  // There are 13 kinds, so the last one having tag 12 confirms that none were added or moved.
  EXPECT_EQ(static_cast<int>(Kind::TrailingBytes), 12);  // tag order is fixed
}

// ---- Open frames ----

TEST(VlxpOpen, EncodesExactBytes) {
  using Cmd = OpenRequest::Command;
  const OpenRequest udp_any{Cmd::UdpAssociate, v4(0, 0, 0, 0), 0, 0, {}};
  // Expected frame: 00 version, 01 Connect, 03 domain, 0b length 11, the name, 01bb port 443, 01
  // flags (set because data follows), then "GET".
  const OpenRequest http{Cmd::Connect, domain("example.com"), 443, 0, {'G', 'E', 'T'}};
  // Flags 0x02 holds only bit 1, which the encoder must carry through untouched because no data is
  // present.
  const OpenRequest v6{
      Cmd::Connect, {TargetAddress::Ipv6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}}, 0x1234, 0x02, {}};
  // A stale bit 0 never drops data nor announces data that is not there.
  const OpenRequest stale_set{Cmd::Connect, v4(10, 0, 0, 1), 80, 0x01, {}};
  // Data with bit 0 clear must still be sent, and the encoder turns flags 0x02 into 0x03.
  const OpenRequest stale_clear{Cmd::Connect, v4(10, 0, 0, 1), 80, 0x02, {0xff}};
  struct Case {
    const char* name;
    const OpenRequest& request;
    std::string hex;
  } cases[] = {
      {"udp associate 0.0.0.0:0", udp_any, "00020100000000000000"},
      {"domain with data", http, "0001030b6578616d706c652e636f6d01bb01474554"},
      {"ipv6, flag bit 1 carried", v6, "000104" "20010db8000000000000000000000001" "1234" "02"},
      {"bit 0 without data", stale_set, "0001010a000001005000"},
      {"data without bit 0", stale_clear, "0001010a000001005003ff"},
  };
  // Only the encoder is checked here. The hex strings fix the whole wire layout, including field
  // order and byte order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = encode_open(c.request);
    ASSERT_TRUE(out) << to_string(out.error());
    EXPECT_EQ(to_hex(*out), c.hex);
  }
}

// Each limit is tested on both sides of its boundary: 255 and 256 domain bytes, 0x7f and 0x80,
// 61440 and 61441 data bytes, and flags 0x03 and 0x04.
TEST(VlxpOpen, EncoderLimits) {
  struct Case {
    const char* name;
    OpenRequest request;
    std::optional<VlxpError> error;  // nullopt: encodes
  } cases[] = {
      {"domain of 255 bytes", connect(domain(std::string(255, 'a'))), std::nullopt},
      {"domain of 256 bytes", connect(domain(std::string(256, 'a'))), VlxpError{Kind::InvalidDomainLength}},
      {"empty domain", connect(domain("")), VlxpError{Kind::InvalidDomainLength}},
      {"accented name in UTF-8", connect(domain("b\xc3\xbc" "cher.de")), VlxpError{Kind::InvalidDomain}},
      {"byte 0x80", connect(domain("a\x80")), VlxpError{Kind::InvalidDomain}},
      {"byte 0x7f", connect(domain("a\x7f")), std::nullopt},
      {"initial data 61440", connect(v4(1, 2, 3, 4), 0, filled(61440)), std::nullopt},
      {"initial data 61441", connect(v4(1, 2, 3, 4), 0, filled(61441)), VlxpError{Kind::InitialDataTooLarge, 61441}},
      {"flags 0x03", connect(v4(1, 2, 3, 4), 0x03, {1}), std::nullopt},
      {"flags 0x04", connect(v4(1, 2, 3, 4), 0x04), VlxpError{Kind::ReservedFlags, 0x04}},
      {"flags 0x80", connect(v4(1, 2, 3, 4), 0x80), VlxpError{Kind::ReservedFlags, 0x80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = encode_open(c.request);
    // Refused requests must report the exact kind and value. Accepted ones must decode back to the
    // same target and data.
    if (c.error) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), *c.error);
    } else {
      ASSERT_TRUE(out) << to_string(out.error());
      auto back = decode_open(*out);
      ASSERT_TRUE(back) << to_string(back.error());
      EXPECT_EQ(back->target, c.request.target);
      EXPECT_EQ(back->initial_data, c.request.initial_data);
    }
  }
}

// The leading 0xaa marks what was already in the writer. After the refusal, nothing may follow it.
TEST(VlxpOpen, RefusedAddressLeavesBufferUntouched) {
  ByteWriter out;
  out.u8(0xaa);
  auto r = encode_address(domain(std::string(256, 'x')), out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), VlxpError{Kind::InvalidDomainLength});
  EXPECT_EQ(to_hex(out.view()), "aa");
}

// Each frame breaks exactly one rule, so the kind reported shows which check fired first.
TEST(VlxpOpen, DecoderRefusesHostileFrames) {
  struct Case {
    const char* name;
    ByteVec frame;
    VlxpError error;
  } cases[] = {
      {"empty", {}, {Kind::Empty}},
      {"version 1", hex("0101010a000001005000"), {Kind::UnsupportedVersion, 1}},
      {"only the version", hex("00"), {Kind::Truncated}},
      {"command 0", hex("0000010a000001005000"), {Kind::UnknownCommand, 0}},
      {"command 3", hex("0003010a000001005000"), {Kind::UnknownCommand, 3}},
      {"no address type", hex("0001"), {Kind::Truncated}},
      {"address type 2", hex("0001020a000001005000"), {Kind::UnknownAddressType, 2}},
      {"ipv4 cut short", hex("0001010a0000"), {Kind::Truncated}},
      {"domain length beyond frame", hex("0001030561626300"), {Kind::Truncated}},
      {"domain length 0", hex("000103000050" "00"), {Kind::InvalidDomainLength}},
      {"non-ASCII domain", hex("00010302c3bc005000"), {Kind::InvalidDomain}},
      {"no flags byte", hex("0001010a0000010050"), {Kind::Truncated}},
      {"reserved flags", hex("0001010a000001005004"), {Kind::ReservedFlags, 4}},
      {"bytes without the data flag", hex("0001010a00000100500061"), {Kind::TrailingBytes}},
      {"initial data 61441", head_and_tail("0001010a000001005001", 61441), {Kind::InitialDataTooLarge, 61441}},
  };
  // The order of the checks decides the kind. For example, "domain length 0" has bytes after it
  // but is refused on the length before any read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = decode_open(c.frame);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.error);
  }

  // The largest accepted Open: flags 0x03 with exactly 61440 data bytes. The decoder reports the
  // flags byte as it arrived.
  auto ok = decode_open(head_and_tail("0002010a000001005003", 61440));
  ASSERT_TRUE(ok) << to_string(ok.error());
  EXPECT_EQ(ok->command, OpenRequest::Command::UdpAssociate);
  EXPECT_EQ(ok->port, 80);
  EXPECT_EQ(ok->flags, 0x03);
  EXPECT_EQ(ok->initial_data.size(), 61440u);
}

// ---- Control frames ----

TEST(VlxpControl, RoundTripsEveryFrame) {
  using F = ControlFrame;
  // Each case pairs a frame with its exact encoding: the op byte first, then big-endian integers,
  // with tokens and Stats content copied as they are.
  struct Case {
    F frame;
    std::string hex;
  } cases[] = {
      // The token is opaque: copied as it is, no byte order applied.
      {{F::HeartbeatPing{{0x01, 0x02, 0x03, 0x04}}}, "1001020304"},
      {{F::HeartbeatPong{{0xff, 0x00, 0x00, 0x7f}}}, "11ff00007f"},
      {{F::AssocClose{0x01020304, 9}}, "300102030409"},
      {{F::Stats{{}}}, "40"},
      {{F::Stats{{0xde, 0xad}}}, "40dead"},
      {{F::Caps{0, 0x2f, 64, 262144, 1}}, "50000000000000002f00400004000001"},
      {{F::Caps{0xfffffffe, 0x80000001, 0xffff, 0, 3}}, "50fffffffe80000001ffff0000000003"},
      {{F::UdpAssocReady{0xdeadbeef}}, "51deadbeef"},
  };
  // Encoding must give the hex shown, and decoding that output must give back an equal frame.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto out = encode_control(c.frame);
    ASSERT_TRUE(out) << to_string(out.error());
    EXPECT_EQ(to_hex(*out), c.hex);
    auto back = decode_control(*out);
    ASSERT_TRUE(back) << to_string(back.error());
    EXPECT_EQ(*back, c.frame);
  }
}

// Control frames of fixed size must match their exact lengths. Caps accepts 15 or 16 bytes, and
// anything over 4096 is refused before the op is examined.
TEST(VlxpControl, LengthRules) {
  using F = ControlFrame;
  struct Case {
    const char* name;
    ByteVec frame;
    std::expected<F, VlxpError> want;
  } cases[] = {
      {"empty", {}, std::unexpected(VlxpError{Kind::Empty})},
      // The size limit is checked before the op byte is looked at.
      {"4097 bytes, ping op", head_and_tail("10", 4096), std::unexpected(VlxpError{Kind::ControlFrameTooLarge, 4097})},
      {"4097 bytes, stats op", head_and_tail("40", 4096), std::unexpected(VlxpError{Kind::ControlFrameTooLarge, 4097})},
      {"4097 bytes, unknown op", head_and_tail("ee", 4096),
       std::unexpected(VlxpError{Kind::ControlFrameTooLarge, 4097})},
      {"stats of 4096 bytes in total", head_and_tail("40", 4095), F{F::Stats{filled(4095)}}},
      {"op 0x12", hex("1201020304"), std::unexpected(VlxpError{Kind::UnknownControlOp, 0x12})},
      {"op 0x00", hex("00"), std::unexpected(VlxpError{Kind::UnknownControlOp, 0x00})},
      {"ping of 4 bytes", hex("10010203"), std::unexpected(VlxpError{Kind::Truncated})},
      {"ping of 6 bytes", hex("100102030405"), std::unexpected(VlxpError{Kind::TrailingBytes})},
      {"pong of 1 byte", hex("11"), std::unexpected(VlxpError{Kind::Truncated})},
      {"assoc close of 5 bytes", hex("3000000001"), std::unexpected(VlxpError{Kind::Truncated})},
      {"assoc close of 7 bytes", hex("30000000010200"), std::unexpected(VlxpError{Kind::TrailingBytes})},
      {"ready of 4 bytes", hex("51000001"), std::unexpected(VlxpError{Kind::Truncated})},
      {"ready of 6 bytes", hex("510000000100"), std::unexpected(VlxpError{Kind::TrailingBytes})},
      {"caps of 14 bytes", hex("50000000000000000100400004"
                               "00"),
       std::unexpected(VlxpError{Kind::Truncated})},
      {"caps of 15 bytes: one hop", hex("500000000000000001004000040000"), F{F::Caps{0, 1, 64, 262144, 1}}},
      {"caps of 16 bytes", hex("50000000000000000100400004000005"), F{F::Caps{0, 1, 64, 262144, 5}}},
      {"caps of 17 bytes", hex("5000000000000000010040000400000500"),
       std::unexpected(VlxpError{Kind::TrailingBytes})},
  };
  // The whole std::expected is compared, so a case passes only when the frame or the error
  // matches, including the error's value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_control(c.frame), c.want);
  }
}

// 4095 bytes of content plus the op byte make the 4096-byte maximum. One more content byte is
// refused, with the full 4097 reported.
TEST(VlxpControl, EncoderRefusesOversizedStats) {
  using F = ControlFrame;
  auto largest = encode_control({F::Stats{filled(4095)}});
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 4096u);
  EXPECT_EQ(encode_control({F::Stats{filled(4096)}}).error(), (VlxpError{Kind::ControlFrameTooLarge, 4097}));
}

// ---- Datagram frames ----

TEST(VlxpDatagram, RoundTripsAndLimits) {
  // Each expected frame is the hex head followed by the payload. The last two head bytes are the
  // payload length, for example ffe3 = 65507 for the largest payload.
  struct Case {
    const char* name;
    DatagramFrame frame;
    std::string hex_head;  // everything before the payload
  } cases[] = {
      {"ipv4, empty payload", {7, v4(8, 8, 4, 4), 53, {}}, "000000070108080404003500" "00"},
      {"domain", {0xa0b0c0d0, domain("dns.test"), 853, {1, 2, 3}}, "a0b0c0d00308646e732e74657374035500" "03"},
      {"ipv6", {1, {TargetAddress::Ipv6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}}, 9, {0}},
       "000000010400000000000000000000000000000001000900" "01"},
      {"largest payload", {1, v4(1, 2, 3, 4), 1, filled(65507)}, "0000000101010203040001ffe3"},
  };
  // The encoding must match byte for byte, and decoding it must return an equal frame, address
  // variant included.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = encode_datagram(c.frame);
    ASSERT_TRUE(out) << to_string(out.error());
    ByteVec want = hex(c.hex_head);
    want.insert(want.end(), c.frame.payload.begin(), c.frame.payload.end());
    EXPECT_EQ(*out, want);
    auto back = decode_datagram(*out);
    ASSERT_TRUE(back) << to_string(back.error());
    EXPECT_EQ(*back, c.frame);
  }

  // One byte over the payload limit is refused, with the payload size as the value.
  DatagramFrame too_large{1, v4(1, 2, 3, 4), 1, filled(65508)};
  EXPECT_EQ(encode_datagram(too_large).error(), (VlxpError{Kind::DatagramPayloadTooLarge, 65508}));
  // The empty domain fails inside the address encoder, so the datagram encoder returns that error
  // unchanged.
  DatagramFrame bad_name{1, domain(""), 1, {}};
  EXPECT_EQ(encode_datagram(bad_name).error(), VlxpError{Kind::InvalidDomainLength});
}

// Each case is cut or altered at one field of the datagram layout. For example, "ipv6 cut short"
// has the type byte 04 followed by only 15 of its 16 octets.
TEST(VlxpDatagram, DecoderRefusesHostileFrames) {
  struct Case {
    const char* name;
    ByteVec frame;
    VlxpError error;
  } cases[] = {
      {"empty", {}, {Kind::Empty}},
      {"3 bytes", hex("000000"), {Kind::Truncated}},
      {"no address type", hex("00000001"), {Kind::Truncated}},
      {"ipv4 cut short (8 bytes)", hex("0000000101010203"), {Kind::Truncated}},
      {"ipv6 cut short (20 bytes)", head_and_tail("0000000104", 15), {Kind::Truncated}},
      {"address type 2", hex("0000000102010203040001" "0000"), {Kind::UnknownAddressType, 2}},
      {"address type 0xff", hex("00000001ff"), {Kind::UnknownAddressType, 0xff}},
      {"domain without its length", hex("0000000103"), {Kind::Truncated}},
      {"domain length 0", hex("000000010300"), {Kind::InvalidDomainLength}},
      {"domain length beyond frame", hex("00000001030561626364"), {Kind::Truncated}},
      {"non-ASCII domain", hex("0000000103026180000100" "00"), {Kind::InvalidDomain}},
      {"port cut short", hex("00000001010102030400"), {Kind::Truncated}},
      {"no payload length", hex("000000010101020304" "0035"), {Kind::Truncated}},
      {"payload length cut short", hex("000000010101020304" "003500"), {Kind::Truncated}},
      // The declared length is refused even though no payload byte follows.
      {"declared 65508", hex("000000010101020304" "0035ffe4"), {Kind::DatagramPayloadTooLarge, 65508}},
      {"declared 65535", hex("000000010101020304" "0035ffff"), {Kind::DatagramPayloadTooLarge, 65535}},
      {"payload short by one", hex("000000010101020304" "00350003" "aabb"), {Kind::Truncated}},
      {"one extra byte", hex("000000010101020304" "00350002" "aabbcc"), {Kind::TrailingBytes}},
      {"extra byte after 65507", head_and_tail("000000010101020304" "0035ffe3", 65508), {Kind::TrailingBytes}},
  };
  // The reported kind must match exactly, so a case cut at one field cannot pass by failing at a
  // later one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = decode_datagram(c.frame);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.error);
  }
}

// ---- Capability exchange and heartbeat ----

ByteVec caps_bytes(const ControlFrame::Caps& caps) { return encode_control({caps}).value(); }

// The version 1 frame and the flags 0x2e frame (bit 0 clear) both decode as valid Caps. They fail
// only on the v0 rule, and both produce the same message shape.
TEST(VlxpCaps, SetupFailures) {
  const ByteVec ping = hex("1001020304");
  const ByteVec empty;
  const ByteVec v1 = caps_bytes({1, 0x01, 64, 0, 1});
  const ByteVec no_base_flag = caps_bytes({0, 0x2e, 64, 0, 1});
  struct Case {
    const char* name;
    std::optional<Bytes> message;
    std::string text;
  } cases[] = {
      {"closed first", std::nullopt, "connection closed before CAPS"},
      {"undecodable", Bytes(empty), "empty VLXP payload"},
      {"not Caps", Bytes(ping), "expected CAPS, got HeartbeatPing { token: 01020304 }"},
      {"version 1", Bytes(v1), "server CAPS violates v0 (version=1)"},
      {"flag bit 0 clear", Bytes(no_base_flag), "server CAPS violates v0 (version=0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = exchange_caps(c.message);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.text);
    // Every failure must also carry a non-zero error code, not only a message.
    EXPECT_TRUE(r.error().code);
  }
}

TEST(VlxpCaps, NegotiatesWithTheServer) {
  using Caps = ControlFrame::Caps;
  struct Case {
    const char* name;
    Caps server;
    Caps negotiated;
    // The client always announces 0x2f. When the server sets bit 6 (0x40) it becomes 0x6f, and the
    // negotiated flags are the AND of that with the server's flags.
    const char* reply;  // our Caps: 0x2f unless the server offers flow control (bit 6)
  } cases[] = {
      // 0 is "no limit", so our 262144 applies.
      {"server without in-flight limit", {0, 0xbf, 64, 0, 1}, {0, 0x2f, 64, 262144, 1},
       "50000000000000002f00400004000001"},
      {"smaller server in-flight limit", {0, 0x01, 64, 100000, 1}, {0, 0x01, 64, 100000, 1},
       "50000000000000002f00400004000001"},
      {"larger server limits", {0, 0x21, 128, 1 << 20, 1}, {0, 0x21, 64, 262144, 1},
       "50000000000000002f00400004000001"},
      {"hop count is the server's", {0, 0x01, 8, 262144, 3}, {0, 0x01, 8, 262144, 3},
       "50000000000000002f00400004000001"},
      // Flow control is answered only when offered, and then both sides have it.
      {"flow control offered", {0, 0x41, 64, 0, 1}, {0, 0x41, 64, 262144, 1}, "50000000000000006f00400004000001"},
      {"every bit offered", {0, 0xffffffff, 64, 0, 1}, {0, 0x6f, 64, 262144, 1}, "50000000000000006f00400004000001"},
  };
  // The server's Caps are encoded with the codec itself, and then the reply bytes and the
  // negotiated result are both checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteVec message = caps_bytes(c.server);
    auto r = exchange_caps(Bytes(message));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->negotiated, c.negotiated);
    EXPECT_EQ(to_hex(r->reply), c.reply);
  }

  // The 15-byte form from an older server means one hop.
  auto old = exchange_caps(Bytes(hex("500000000000000021008000000000")));
  // This server announced 128 streams and no in-flight limit, so the negotiated result is 64
  // streams and 262144 bytes. The missing hop byte becomes 1.
  ASSERT_TRUE(old) << old.error().message;
  EXPECT_EQ(old->negotiated, (Caps{0, 0x21, 64, 262144, 1}));

  // 0 on either side yields to the other's limit; 0 on both stays "no limit". Larger version wins.
  EXPECT_EQ(negotiate_caps({0, 1, 10, 500, 1}, {0, 1, 20, 0, 1}), (Caps{0, 1, 10, 500, 1}));
  // When both in-flight limits are 0, the result stays 0. The version is the larger value, 2.
  EXPECT_EQ(negotiate_caps({0, 1, 10, 0, 1}, {2, 1, 20, 0, 1}), (Caps{2, 1, 10, 0, 1}));
}

TEST(VlxpHeartbeat, TokenIsTheCounterBigEndian) {
  // The ping frame is op 0x10 followed by the counter, most significant byte first.
  EXPECT_EQ(to_hex(encode_control({heartbeat_ping(0x01020304)}).value()), "1001020304");
  // Small counters keep their leading zero bytes, so the token always has all four bytes.
  EXPECT_EQ(to_hex(encode_control({heartbeat_ping(1)}).value()), "1000000001");
}

}  // namespace
}  // namespace ivek
