// The socket-free parts of the cloak connection and the multiplexer framing: the authentication
// record (bytes on the wire, timestamps, the server's check with every failure kind), cloak
// records (header, whole-record decoder, incremental reader), mux frames, and every error text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ivek-base/hex.h"
#include "ivek-cloak/cloak_mux.h"
#include "ivek-cloak/transport.h"

namespace ivek {
namespace {

using ByteVec = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const Uuid kUser = *parse_uuid("0123456789abcdef0123456789abcdef");
const Uuid kOther = *parse_uuid("fedcba98-7654-3210-fedc-ba9876543210");

AuthMask pattern_mask() {
  AuthMask m{};
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(0xa5 ^ (i * 7));
  return m;
}

TEST(AuthRecord, ZeroMaskShowsTheFieldsAndTimestampsClampAt1970) {
  const AuthRecordBytes record = build_auth_record(kUser, 0x0102030405060708, AuthMask{});
  EXPECT_EQ(to_hex(record), "01" "0123456789abcdef0123456789abcdef" "0807060504030201" "00");

  using std::chrono::system_clock;
  EXPECT_EQ(auth_timestamp(system_clock::time_point{}), 0u);
  EXPECT_EQ(auth_timestamp(system_clock::time_point{} - 1s), 0u);
  EXPECT_EQ(auth_timestamp(system_clock::time_point{} - 1ns), 0u);
  EXPECT_EQ(auth_timestamp(system_clock::time_point{} + 1700000000s + 999ms), 1700000000u);
}

TEST(AuthRecord, ServerCheckTakesEveryFailureKind) {
  const AuthMask mask = pattern_mask();
  const std::int64_t now = 1'700'000'000;
  const Uuid allowed[] = {kOther, kUser};
  auto record = [&](const Uuid& user, std::uint64_t ts) {
    const AuthRecordBytes r = build_auth_record(user, ts, mask);
    return ByteVec(r.begin(), r.end());
  };
  auto with_padding = [&](std::uint8_t declared, std::size_t present) {
    ByteVec r = record(kUser, now);
    r[25] = static_cast<std::uint8_t>(declared ^ mask[25]);
    r.insert(r.end(), present, 0x55);
    return r;
  };
  auto with_version = [&](std::uint8_t v) {
    ByteVec r = record(kUser, now);
    r[0] = static_cast<std::uint8_t>(v ^ mask[0]);
    return r;
  };
  auto cut = [&](std::size_t n) {
    ByteVec r = record(kUser, now);
    r.resize(n);
    return r;
  };
  struct Case {
    const char* what;
    ByteVec bytes;
    const char* expected;  // debug form of the failure; nullptr: accepted
  };
  const Case cases[] = {
      {"valid", record(kUser, now), nullptr},
      {"second allowed user", record(kOther, now), nullptr},
      {"exactly max_skew behind", record(kUser, now - 120), nullptr},
      {"exactly max_skew ahead", record(kUser, now + 120), nullptr},
      {"padding bytes present", with_padding(3, 3), nullptr},
      {"nothing", {}, "EmptyRecord"},
      {"version only", cut(1), "MalformedRecord(TooShort)"},
      {"UUID cut", cut(16), "MalformedRecord(TooShort)"},
      {"timestamp cut", cut(20), "MalformedRecord(Truncated)"},
      {"no padding length", cut(25), "MalformedRecord(Truncated)"},
      {"version 2", with_version(2), "MalformedRecord(UnknownVersion)"},
      {"version 0 alone", ByteVec{static_cast<std::uint8_t>(0 ^ mask[0])}, "MalformedRecord(UnknownVersion)"},
      {"padding missing", with_padding(3, 1), "MalformedRecord(Padding { declared: 3, available: 1 })"},
      {"unknown user", record(*parse_uuid("00000000000000000000000000000001"), now), "UnknownUuid"},
      {"121 s behind", record(kUser, now - 121),
       "TimestampOutOfWindow { record_ts: 1699999879, server_ts: 1700000000, max_skew: 120 }"},
      {"an hour ahead", record(kUser, now + 3600),
       "TimestampOutOfWindow { record_ts: 1700003600, server_ts: 1700000000, max_skew: 120 }"},
      {"timestamp 0", record(kUser, 0), "TimestampOutOfWindow { record_ts: 0, server_ts: 1700000000, max_skew: 120 }"},
      {"far future", record(kUser, ~std::uint64_t{0}),
       "TimestampOutOfWindow { record_ts: 18446744073709551615, server_ts: 1700000000, max_skew: 120 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto user = check_auth_record(c.bytes, mask, allowed, now, 120);
    if (c.expected == nullptr) {
      ASSERT_TRUE(user.has_value()) << user.error().debug_string();
      EXPECT_EQ(*user, c.what == std::string("second allowed user") ? kOther : kUser);
    } else {
      ASSERT_FALSE(user.has_value());
      EXPECT_EQ(user.error().debug_string(), c.expected);
    }
  }
  // The wrong mask makes a valid record unreadable.
  EXPECT_FALSE(check_auth_record(record(kUser, now), AuthMask{}, allowed, now, 120).has_value());
}

TEST(AuthRecord, MissingCountsTheFixedPartThenThePadding) {
  const AuthMask mask = pattern_mask();
  const AuthRecordBytes whole = build_auth_record(kUser, 5, mask);
  EXPECT_EQ(auth_record_missing({}, mask), 26u);
  EXPECT_EQ(auth_record_missing(Bytes(whole).first(10), mask), 16u);
  EXPECT_EQ(auth_record_missing(whole, mask), 0u);
  ByteVec padded(whole.begin(), whole.end());
  padded[25] = static_cast<std::uint8_t>(4 ^ mask[25]);
  EXPECT_EQ(auth_record_missing(padded, mask), 4u);
  padded.insert(padded.end(), 4, 0);
  EXPECT_EQ(auth_record_missing(padded, mask), 0u);
  // A wrong version needs nothing more to be refused.
  const ByteVec wrong{static_cast<std::uint8_t>(9 ^ mask[0])};
  EXPECT_EQ(auth_record_missing(wrong, mask), 0u);
}

TEST(CloakRecord, HeaderAndWholeRecordDecoder) {
  EXPECT_EQ(to_hex(*cloak_record_header(65535)), "ffff0000");
  EXPECT_EQ(to_hex(*cloak_record_header(0)), "00000000");
  EXPECT_EQ(cloak_record_header(65536).error().to_string(), "IVEK frame too large for cloak record: 65536 bytes");

  auto rec = [](std::string_view head, std::size_t body) {
    ByteVec r = *from_hex(head);
    for (std::size_t i = 0; i < body; ++i) r.push_back(static_cast<std::uint8_t>(i));
    return r;
  };
  struct Case {
    const char* what;
    ByteVec bytes;
    std::size_t frame_len;
    const char* error;
  };
  const Case cases[] = {
      {"F=10 P=5: padding dropped", rec("0a000500", 15), 10, nullptr},
      {"empty frame", rec("00000000", 0), 0, nullptr},
      {"largest frame", rec("ffff0000", 65535), 65535, nullptr},
      {"3 bytes", rec("0a0005", 0), 0, "cloak record too short: 3 bytes"},
      {"F=65535 P=1", rec("ffff0100", 0), 0, "IVEK frame too large for cloak record: 65536 bytes"},
      {"one byte short", rec("0a000500", 14), 0, "cloak record length mismatch: frame=10 pad=5 actual=18"},
      {"one byte over", rec("0a000500", 16), 0, "cloak record length mismatch: frame=10 pad=5 actual=20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto frame = decode_cloak_record(c.bytes);
    if (c.error) {
      ASSERT_FALSE(frame.has_value());
      EXPECT_EQ(frame.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
      ASSERT_EQ(frame->size(), c.frame_len);
      for (std::size_t i = 0; i < c.frame_len; ++i) ASSERT_EQ((*frame)[i], static_cast<std::uint8_t>(i));
    }
  }
}

TEST(CloakRecord, ReaderTakesRecordsInPiecesAndRefusesOversizedHeadersEarly) {
  CloakRecordReader reader;
  // Two records, the second with padding, delivered one byte at a time.
  const ByteVec stream = *from_hex("0300" "0000" "616263" "0200" "0200" "6465" "ffff");
  std::vector<std::string> frames;
  for (std::uint8_t b : stream) {
    ASSERT_EQ(reader.feed(ByteVec{b}), 1u);
    auto f = reader.next_frame();
    ASSERT_TRUE(f.has_value());
    if (*f) frames.emplace_back((*f)->begin(), (*f)->end());
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"abc", "de"}));

  // F + P above 65535 is refused from the header alone, and the error stays.
  CloakRecordReader bad;
  (void)bad.feed(*from_hex("ffff0100"));
  EXPECT_EQ(bad.next_frame().error().to_string(), "IVEK frame too large for cloak record: 65536 bytes");
  EXPECT_FALSE(bad.next_frame().has_value());

  // Largest records back to back through a buffer that must compact.
  CloakRecordReader big;
  ByteVec largest = *from_hex("ffff0000");
  largest.resize(4 + 65535, 0x42);
  std::size_t taken = 0;
  for (int round = 0; round < 5; ++round) {
    Bytes rest(largest);
    while (!rest.empty()) {
      const std::size_t n = big.feed(rest);
      rest = rest.subspan(n);
      while (auto f = big.next_frame().value()) {
        EXPECT_EQ(f->size(), 65535u);
        ++taken;
      }
    }
  }
  EXPECT_EQ(taken, 5u);
}

TEST(MuxFrame, EncodeAndDecode) {
  const ByteVec payload{1, 2, 3};
  auto record = encode_mux_record(7, 0x05, payload);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(to_hex(*record), "0c000000" "00000007" "05" "00000003" "010203");
  auto frame = decode_mux_frame(Bytes(*record).subspan(4));
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->stream_id, 7u);
  EXPECT_EQ(frame->flags, 0x05);
  EXPECT_EQ(ByteVec(frame->payload.begin(), frame->payload.end()), payload);

  // The largest payload that fits one cloak record, and the sizes refused before anything is built.
  EXPECT_TRUE(encode_mux_record(1, 1, ByteVec(65526)).has_value());
  EXPECT_EQ(encode_mux_record(1, 1, ByteVec(65527)).error().to_string(),
            "transport: record framing: IVEK frame too large for cloak record: 65536 bytes");
  EXPECT_EQ(encode_mux_record(1, 1, ByteVec(65535)).error().to_string(),
            "transport: record framing: IVEK frame too large for cloak record: 65544 bytes");
  EXPECT_EQ(encode_mux_record(1, 1, ByteVec(65536)).error().to_string(),
            "mux encode/decode: mux payload too large: 65536 bytes");

  struct Case {
    const char* what;
    std::string hex;
    const char* error;
  };
  const Case cases[] = {
      {"8 bytes", "0000000101000000", "short mux frame"},
      {"empty", "", "short mux frame"},
      {"length 10, 11 bytes", "00000001" "01" "0000000a" "6161616161616161616161", "frame length mismatch"},
      {"length 10, 9 bytes", "00000001" "01" "0000000a" "616161616161616161", "frame length mismatch"},
      {"length beyond any record", "0000000101ffffffff", "frame length mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = from_hex(c.hex);
    ASSERT_TRUE(bytes.has_value());
    auto f = decode_mux_frame(*bytes);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().to_string(), c.error);
  }
}

TEST(ErrorTexts, TransportAndMux) {
  using TK = TransportError::Kind;
  const AuthFailure unknown{.kind = AuthFailure::Kind::UnknownUuid};
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {TransportError::io("early eof").to_string(), "transport I/O: early eof"},
      {TransportError{TK::Tls, "AEAD decrypt failed"}.to_string(), "TLS: AEAD decrypt failed"},
      {TransportError::of(unknown).to_string(), "Quellan auth: UnknownUuid"},
      {TransportError::of(RecordError{.kind = RecordError::Kind::TooShort, .size = 2}).to_string(),
       "record framing: cloak record too short: 2 bytes"},
      {TransportError{TK::NotIvek}.to_string(), "not an IVEK connection"},
      {TransportError{TK::Timeout}.to_string(), "auth deadline exceeded"},
      {std::string(TransportError{TK::Timeout}.debug_name()), "TransportError::Timeout"},
      {AuthFailure{.kind = AuthFailure::Kind::InvalidUuid}.debug_string(), "InvalidUuid"},
      {AuthFailure{.kind = AuthFailure::Kind::NoRealitySignal}.debug_string(), "NoRealitySignal"},
      {AuthFailure{.kind = AuthFailure::Kind::RealitySignalInvalid}.debug_string(), "RealitySignalInvalid"},
      {MuxError{.kind = MuxError::Kind::Closed}.to_string(), "dispatcher closed"},
      {MuxError{.kind = MuxError::Kind::TooManyStreams}.to_string(), "per-connection stream limit reached"},
      {MuxError{.kind = MuxError::Kind::Mux, .detail = "broken pipe"}.to_string(), "mux encode/decode: mux I/O: broken pipe"},
      {MuxError::of(TransportError::io("early eof")).to_string(), "transport: transport I/O: early eof"},
      {MuxError{.kind = MuxError::Kind::ShortFrame}.to_string(), "short mux frame"},
      {MuxError{.kind = MuxError::Kind::LengthMismatch}.to_string(), "frame length mismatch"},
      {std::string(MuxError{.kind = MuxError::Kind::LengthMismatch}.debug_name()), "MuxError::LengthMismatch"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

}  // namespace
}  // namespace ivek
