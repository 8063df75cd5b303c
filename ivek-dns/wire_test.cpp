// The DNS codec against hand-made messages: exact bytes of what we build, and a hostile table for
// every parser (truncation, bad label lengths, pointers and pointer loops, over-long names, RDATA
// past the end, trailing records).
#include "ivek-dns/wire.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ivek-base/byte_writer.h"
#include "ivek-base/hex.h"
#include "ivek-dns/testing/dns_message.h"

namespace ivek::dns {

void PrintTo(WireErrorKind kind, std::ostream* os) { *os << debug_name(kind); }

namespace {

using testing::Msg;
using ByteVec = std::vector<std::uint8_t>;
using Kind = WireErrorKind;

ByteVec hex(std::string_view text) { return from_hex(text).value(); }

std::string label_of(std::size_t len, char c = 'a') { return std::string(len, c); }

TEST(DnsWireError, TextsAndCodes) {
  EXPECT_EQ(to_string(Kind::kTruncatedRdata), "truncated DNS rdata");
  EXPECT_EQ(to_string(Kind::kInvalidQueryName), "invalid DNS label");
  EXPECT_EQ(to_io_error(Kind::kInvalidQueryName).code, std::make_error_code(std::errc::invalid_argument));
  EXPECT_EQ(to_io_error(Kind::kShortResponse).code, std::make_error_code(std::errc::bad_message));
  EXPECT_EQ(to_io_error(Kind::kShortResponse).message, "short DNS response");
}

TEST(ParseQuestion, DecodesNameTypeClassAndSpan) {
  struct Case {
    const char* what;
    ByteVec message;
    std::string name;
    std::uint16_t qtype;
    std::size_t span_len;
    std::uint16_t qdcount = 1;
  } cases[] = {
      {"capitals are lower-cased", Msg().header(7, 0x0100, 1, 0).question("WwW.Example.COM", 1).bytes,
       "www.example.com", 1, 17 + 4},
      // 0xE9 is é in Latin-1; it becomes C3 A9 in UTF-8.
      {"Latin-1 byte to UTF-8", Msg().header(7, 0, 1, 0).raw("04636166e90000010001").bytes, "caf\xc3\xa9", 1, 10},
      {"root name", Msg().header(7, 0, 1, 0).raw("00001c0001").bytes, "", 28, 5},
      // Only the first question counts; QDCOUNT and what follows (an EDNS OPT record) are not read.
      {"QDCOUNT 0 and trailing OPT",
       Msg().header(7, 0, 0, 0, 0, 1).question("a.b", 16).raw("0000291000000000000000").bytes, "a.b", 16, 9, 0},
      // Bytes other than capitals and high bytes are copied, a dot inside a label included.
      {"odd bytes copied", Msg().header(7, 0, 1, 0).raw("03612e5f0000010001").bytes, "a._", 1, 9},
      {"255 wire bytes",
       Msg()
           .header(7, 0, 1, 0)
           .question(label_of(63) + "." + label_of(63) + "." + label_of(63) + "." + label_of(62), 1)
           .bytes,
       label_of(63) + "." + label_of(63) + "." + label_of(63) + "." + label_of(62), 1, 256 + 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto q = parse_question(c.message);
    ASSERT_TRUE(q.has_value()) << debug_name(q.error());
    EXPECT_EQ(q->name.view(), c.name);
    EXPECT_EQ(q->qtype, c.qtype);
    EXPECT_EQ(q->qclass, 1);
    EXPECT_EQ(q->span.offset, 12u);
    EXPECT_EQ(q->span.len, c.span_len);
    EXPECT_EQ(q->qdcount, c.qdcount);
  }
}

TEST(ParseQuestion, RefusesHostileQuestions) {
  const std::string long_name = label_of(63) + "." + label_of(63) + "." + label_of(63) + "." + label_of(62);
  struct Case {
    const char* what;
    ByteVec message;
    Kind error;
  } cases[] = {
      {"11 bytes", hex("0007010000010000000000"), Kind::kShortMessage},
      {"header only", Msg().header(7, 0, 1, 0).bytes, Kind::kTruncatedName},
      {"label runs past the end", Msg().header(7, 0, 1, 0).raw("0561626364").bytes, Kind::kTruncatedName},
      {"no terminating zero", Msg().header(7, 0, 1, 0).raw("03616263").bytes, Kind::kTruncatedName},
      {"starts with a pointer", Msg().header(7, 0, 1, 0).raw("c00c00010001").bytes, Kind::kCompressedQuestion},
      {"pointer after a label", Msg().header(7, 0, 1, 0).raw("0161c00c00010001").bytes, Kind::kCompressedQuestion},
      {"pointer byte 0xFF", Msg().header(7, 0, 1, 0).raw("ff0000010001").bytes, Kind::kCompressedQuestion},
      {"label length 64", Msg().header(7, 0, 1, 0).raw("40").raw(std::string(128, '6')).raw("0000010001").bytes,
       Kind::kInvalidLabel},
      {"label length 191", Msg().header(7, 0, 1, 0).raw("bf00010001").bytes, Kind::kInvalidLabel},
      {"256 wire bytes", Msg().header(7, 0, 1, 0).question(long_name + ".b", 1).bytes, Kind::kNameTooLong},
      {"no QTYPE", Msg().header(7, 0, 1, 0).raw("016100").bytes, Kind::kTruncatedQuestion},
      {"half a QCLASS", Msg().header(7, 0, 1, 0).raw("016100000100").bytes, Kind::kTruncatedQuestion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto q = parse_question(c.message);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error(), c.error);
  }
}

TEST(BuildReply, ExactBytes) {
  // A query with RD, an odd opcode-free flag set (AD, CD) and an EDNS OPT record after the question.
  const ByteVec with_rd =
      Msg().header(0xbeef, 0x0130, 1, 0, 0, 1).question("Ab.c", 1).raw("0000291000000000000000").bytes;
  const ByteVec without_rd = Msg().header(0x0102, 0x0000, 1, 0).question("ab.c", 28).bytes;
  // OPCODE 2 (STATUS) with RD.
  const ByteVec status = Msg().header(0x0a0b, 0x1100, 1, 0).question("ab.c", 28).bytes;
  const std::string q_rd =
      "024162016300"
      "00010001";
  const std::string q_plain =
      "026162016300"
      "001c0001";
  const IpAddress v4a = IpAddress::v4(198, 18, 0, 2);
  const IpAddress v4b = IpAddress::v4(192, 0, 2, 1);
  const IpAddress v6 = *parse_ip_address("2001:db8::1");

  struct Case {
    const char* what;
    ByteVec reply;
    std::string expected;
  } cases[] = {
      {"NXDOMAIN with RD", build_error_reply(with_rd, parse_question(with_rd)->span, kRcodeNxDomain),
       "beef81830001000000000000" + q_rd},
      {"REFUSED without RD", build_error_reply(without_rd, parse_question(without_rd)->span, kRcodeRefused),
       "010280850001000000000000" + q_plain},
      // RFC 1035 §4.1.1: the opcode is copied into the response.
      {"NOTIMP keeps the opcode", build_error_reply(status, parse_question(status)->span, kRcodeNotImp),
       "0a0b91840001000000000000" + q_plain},
      {"two A records, RD", build_answer_reply(with_rd, parse_question(with_rd)->span, std::vector{v4a, v4b}, 30),
       "beef81800001000200000000" + q_rd + "c00c000100010000001e0004c6120002" + "c00c000100010000001e0004c0000201"},
      {"one AAAA record, no RD", build_answer_reply(without_rd, parse_question(without_rd)->span, std::vector{v6}, 15),
       "010280800001000100000000" + q_plain + "c00c001c00010000000f001020010db8000000000000000000000001"},
      {"no addresses equals NOERROR error reply",
       build_answer_reply(without_rd, parse_question(without_rd)->span, std::vector<IpAddress>{}, 15),
       to_hex(build_error_reply(without_rd, parse_question(without_rd)->span, kRcodeNoError))},
      // Misuse gives nothing rather than bytes from outside the request.
      {"span outside the request", build_error_reply(without_rd, QuestionSpan{12, 100}, 0), ""},
      {"request shorter than a header", build_answer_reply(hex("0001"), QuestionSpan{12, 0}, std::vector{v4a}, 1), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(to_hex(c.reply), c.expected);
  }
}

TEST(BuildQuery, LenientLabels) {
  const std::string example =
      "abcd01000001000000000000"
      "076578616d706c6503636f6d00"
      "00010001";
  struct Case {
    const char* what;
    std::string name;
    std::uint16_t qtype;
    std::optional<std::string> expected;  // nullopt: kInvalidQueryName
  } cases[] = {
      {"plain", "example.com", 1, example},
      {"trailing dot", "example.com.", 1, example},
      {"leading and doubled dots", ".example..com", 1, example},
      {"AAAA", "a", 28,
       "abcd01000001000000000000"
       "016100"
       "001c0001"},
      {"empty name is the root", "", 1,
       "abcd01000001000000000000"
       "00"
       "00010001"},
      {"63-byte label", label_of(63), 1,
       "abcd01000001000000000000"
       "3f" +
           to_hex(as_bytes(label_of(63))) +
           "00"
           "00010001"},
      {"64-byte label", label_of(64), 1, std::nullopt},
      {"256 wire bytes", label_of(63) + "." + label_of(63) + "." + label_of(63) + "." + label_of(62) + ".b", 1,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto q = build_query(0xabcd, c.name, c.qtype);
    if (c.expected) {
      ASSERT_TRUE(q.has_value());
      EXPECT_EQ(to_hex(*q), *c.expected);
    } else {
      ASSERT_FALSE(q.has_value());
      EXPECT_EQ(q.error(), Kind::kInvalidQueryName);
    }
  }
}

TEST(BuildStrictAQuery, EveryLabelChecked) {
  const std::string ab =
      "0001010000010000000000000161016200"
      "00010001";
  struct Case {
    const char* what;
    std::string name;
    std::optional<std::string> expected;
  } cases[] = {
      {"plain", "a.b", ab},
      {"trailing dots removed", "a.b...", ab},
      {"doubled dot", "a..b", std::nullopt},
      {"leading dot", ".a", std::nullopt},
      {"empty", "", std::nullopt},
      {"only dots", "..", std::nullopt},
      {"64-byte label", label_of(64), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto q = build_strict_a_query(1, c.name);
    if (c.expected) {
      ASSERT_TRUE(q.has_value());
      EXPECT_EQ(to_hex(*q), *c.expected);
    } else {
      ASSERT_FALSE(q.has_value());
      EXPECT_EQ(to_io_error(q.error()).message, "invalid DNS label");
    }
  }
}

// A reply to "a.test" whose answer section is `answers` with ANCOUNT `ancount`.
ByteVec reply_with(std::uint16_t ancount, std::string_view answers_hex, std::uint16_t id = 0x1234) {
  return Msg().header(id, 0x8180, 1, ancount).question("a.test", 1).raw(answers_hex).bytes;
}

const std::string kA1 = "c00c00010001000000050004c0000201";  // A 192.0.2.1, owner by pointer
const std::string kA2 =
    "016100"
    "00010001000000050004c0000202";  // A 192.0.2.2, owner written out
const std::string kRootA3 =
    "00"
    "00010001000000050004c0000203";                         // A 192.0.2.3, root owner
const std::string kCname = "c00c00050001000000050002c00c";  // CNAME pointing at itself
const std::string kAaaa =
    "c00c001c0001000000050010"
    "20010db8000000000000000000000009";
const std::string kA16 =
    "c00c00010001000000050010"
    "20010db8000000000000000000000009";                          // TYPE A, 16 bytes
const std::string kAChaos = "c00c00010003000000050004c0000204";  // A in class CH

std::vector<std::string> texts(const std::vector<IpAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.to_string());
  return out;
}

TEST(ParseAnswers, TakesMatchingRecordsInOrder) {
  using Texts = std::vector<std::string>;
  struct Case {
    const char* what;
    ByteVec reply;
    std::uint16_t qtype;
    Texts expected;
  } cases[] = {
      {"pointer, plain and root owners",
       reply_with(3, kA1 + kA2 + kRootA3),
       1,
       {"192.0.2.1", "192.0.2.2", "192.0.2.3"}},
      // A pointer to itself is never followed, so it cannot loop.
      {"self-pointing CNAME skipped", reply_with(2, kCname + kA1), 1, {"192.0.2.1"}},
      {"repeats kept", reply_with(2, kA1 + kA1), 1, {"192.0.2.1", "192.0.2.1"}},
      {"type A with 16 bytes ignored", reply_with(2, kA16 + kA2), 1, {"192.0.2.2"}},
      {"class ignored", reply_with(1, kAChaos), 1, {"192.0.2.4"}},
      {"AAAA asked", reply_with(2, kA1 + kAaaa), 28, {"2001:db8::9"}},
      {"only CNAME", reply_with(1, kCname), 1, {}},
      {"ANCOUNT 0: nothing else read", Msg().header(1, 0x8183, 1, 0).raw("c0").bytes, 1, {}},
      // Records past ANCOUNT (authority, additional) are not read.
      {"trailing garbage", reply_with(1, kA1 + "ffff"), 1, {"192.0.2.1"}},
      {"qtype other than A and AAAA", reply_with(1, kA1), 16, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = parse_answers(c.reply, c.qtype);
    ASSERT_TRUE(got.has_value()) << debug_name(got.error());
    EXPECT_EQ(texts(*got), c.expected);
  }
}

TEST(ParseAnswers, FailsOnHostileReplies) {
  struct Case {
    const char* what;
    ByteVec reply;
  } cases[] = {
      {"11 bytes", hex("1234818000010001000000")},
      {"pointer in the question", Msg().header(1, 0x8180, 1, 1).raw("c00c00010001").raw(kA1).bytes},
      {"question truncated", Msg().header(1, 0x8180, 1, 1).raw("0161").bytes},
      {"ANCOUNT beyond the records", reply_with(2, kA1)},
      {"owner label 64", reply_with(1, "40")},
      {"owner label 191", reply_with(1, "bf00010001000000050004c0000201")},
      {"owner truncated", reply_with(1, "0561")},
      {"owner pointer missing its second byte", reply_with(1, "c0")},
      {"fixed fields cut", reply_with(1, "c00c000100010000")},
      {"RDATA past the end", reply_with(1, "c00c00010001000000050004c00002")},
      {"RDLENGTH huge", reply_with(1, "c00c00010001000000050fffc0000201")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(parse_answers(c.reply, 1).has_value());
  }
}

TEST(ParseAReply, MessagePerFault) {
  struct Case {
    const char* what;
    ByteVec reply;
    std::optional<std::string> error;  // nullopt: success
    std::vector<std::string> expected = {};
  } cases[] = {
      {"answers", reply_with(4, kA1 + kCname + kAChaos + kA2), std::nullopt, {"192.0.2.1", "192.0.2.2"}},
      {"no answers", reply_with(0, ""), std::nullopt, {}},
      // Two questions are both skipped.
      {"QDCOUNT 2",
       Msg().header(0x1234, 0x8180, 2, 1).question("a", 1).question("b", 1).raw(kA2).bytes,
       std::nullopt,
       {"192.0.2.2"}},
      {"11 bytes", hex("1234818000010001000000"), "short DNS response"},
      {"other ID, valid answers", reply_with(1, kA1, 0x4321), "mismatched DNS response"},
      {"QR not set", Msg().header(0x1234, 0x0100, 1, 0).question("a", 1).bytes, "mismatched DNS response"},
      {"question name cut", Msg().header(0x1234, 0x8180, 1, 0).raw("0561").bytes, "truncated DNS name"},
      {"question pointer cut", Msg().header(0x1234, 0x8180, 1, 0).raw("c0").bytes, "truncated DNS pointer"},
      {"question label 64", Msg().header(0x1234, 0x8180, 1, 0).raw("40").bytes, "invalid DNS label"},
      {"QTYPE cut", Msg().header(0x1234, 0x8180, 1, 0).raw("c00c0001").bytes, "truncated DNS question"},
      {"answer owner missing", reply_with(1, ""), "truncated DNS name"},
      {"answer fixed fields cut", reply_with(1, "c00c00010001"), "truncated DNS answer"},
      {"answer RDATA cut", reply_with(1, "c00c00010001000000050004c000"), "truncated DNS rdata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = parse_a_reply(c.reply, 0x1234);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(to_string(got.error()), *c.error);
      EXPECT_EQ(to_io_error(got.error()).code, std::make_error_code(std::errc::bad_message));
    } else {
      ASSERT_TRUE(got.has_value()) << debug_name(got.error());
      EXPECT_EQ(texts(*got), c.expected);
    }
  }
}

TEST(IsReplyTo, OnlyTheAnswerToOurQuestion) {
  const ByteVec query = *build_query(0x5151, "relay.test", 1);
  const auto reply = [](std::uint16_t id, std::uint16_t flags, std::uint16_t qd, std::string_view name,
                        std::uint16_t qtype) {
    return Msg().header(id, flags, qd, 1).question(name, qtype).raw(kA1).bytes;
  };
  const ByteVec answer = reply(0x5151, 0x8180, 1, "relay.test", 1);
  struct Case {
    const char* what;
    ByteVec reply;
    bool matches;
  } cases[] = {
      {"the answer", answer, true},
      // Resolvers may change the case of the name they echo (RFC 4343; "0x20" randomisation).
      {"name in other case", reply(0x5151, 0x8180, 1, "ReLaY.TeSt", 1), true},
      {"other ID", reply(0x5152, 0x8180, 1, "relay.test", 1), false},
      {"not a response", reply(0x5151, 0x0100, 1, "relay.test", 1), false},
      {"two questions", reply(0x5151, 0x8180, 2, "relay.test", 1), false},
      {"other name", reply(0x5151, 0x8180, 1, "relax.test", 1), false},
      {"other type", reply(0x5151, 0x8180, 1, "relay.test", 28), false},
      {"cut inside the question", ByteVec(answer.begin(), answer.begin() + static_cast<long>(query.size()) - 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_reply_to(query, c.reply), c.matches);
  }
}

}  // namespace
}  // namespace ivek::dns
