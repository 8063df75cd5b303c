// The DNS message codec (RFC 1035 §4) as far as this program speaks it:
//
//   parse_question      the question of an incoming query            (split resolver)
//   build_error_reply   a reply without answers (RCODE of choice)    (split resolver)
//   build_answer_reply  a reply with A/AAAA answers                  (split resolver)
//   build_query         a lenient recursive query                    (lookup client)
//   parse_answers       the addresses of a reply, leniently          (lookup client)
//   is_reply_to         whether a datagram answers our query         (lookup client)
//   build_strict_a_query / parse_a_reply
//                       A-only query and reply with a message per fault (direct egress)
//
// Pure functions over byte spans: no I/O, no state, safe from any thread. Input is read only
// through the bounded reader, and no parser ever follows a compression pointer, so pointer loops
// cannot exist for us. There is no EDNS and no TCP length prefix here. Layouts and limits:
// rfc1035.h.
//
// The resolver's fast path is parse_question followed by one of the reply builders: the question
// keeps its name inline, so that path allocates nothing but the reply buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "ivek-base/byte_reader.h"
#include "ivek-base/io_error.h"
#include "ivek-base/socket_address.h"
#include "ivek-dns/rfc1035.h"

namespace ivek::dns {

enum class WireErrorKind : std::uint8_t {
  kShortMessage,        // "short DNS message" (a query shorter than its header)
  kTruncatedName,       // "truncated DNS name"
  kTruncatedPointer,    // "truncated DNS pointer"
  kInvalidLabel,        // "invalid DNS label" (a length byte of 64 to 191 in a message)
  kCompressedQuestion,  // "compression pointer in DNS question"
  kNameTooLong,         // "DNS name longer than 255 bytes"
  kTruncatedQuestion,   // "truncated DNS question"
  kTruncatedAnswer,     // "truncated DNS answer"
  kTruncatedRdata,      // "truncated DNS rdata"
  kShortResponse,       // "short DNS response"
  kMismatchedResponse,  // "mismatched DNS response"
  kInvalidQueryName,    // "invalid DNS label" (a name we were asked to send)
};

// The display text (above).
std::string_view to_string(WireErrorKind kind) noexcept;
// The enumerator's name without its "k", e.g. "TruncatedRdata".
std::string_view debug_name(WireErrorKind kind) noexcept;
// The error as a connection-level error: invalid input (EINVAL) for kInvalidQueryName, invalid
// data (EBADMSG) for everything read from the wire.
IoError to_io_error(WireErrorKind kind);

// Where the question lies in a request: from the end of the header to the end of QCLASS. Replies
// copy these bytes as they arrived.
struct QuestionSpan {
  std::size_t offset = kHeaderLen;
  std::size_t len = 0;
};

// A question name as text, kept inline. Each label byte becomes one character: ASCII capitals are
// lower-cased, bytes 0x80 to 0xFF are read as Latin-1 and written as their two-byte UTF-8 form,
// everything else is copied; labels are joined by ".". A name of 255 wire bytes can grow to at most
// twice that, which the buffer holds.
class QuestionName {
 public:
  static constexpr std::size_t kCapacity = 2 * kMaxNameLen;

  [[nodiscard]] std::string_view view() const noexcept { return {text_.data(), len_}; }
  // Appends one label (preceded by "." unless the text is empty). The caller guarantees the
  // name's wire length is at most 255 bytes, so the text fits.
  void append_label(Bytes label) noexcept;

 private:
  std::array<char, kCapacity> text_;
  std::size_t len_ = 0;
};

struct Question {
  QuestionName name;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  QuestionSpan span;
  // The header's flags (QR, OPCODE, RD, ...).
  std::uint16_t flags = 0;
  // The header's count of questions; only the first one is parsed.
  std::uint16_t qdcount = 0;
};

// Reads the first question at offset 12, whatever QDCOUNT says. Fails with kShortMessage,
// kTruncatedName, kCompressedQuestion (a name that is or contains a pointer), kInvalidLabel,
// kNameTooLong (labels with their length bytes above 255 bytes) or kTruncatedQuestion (QTYPE or
// QCLASS missing). Bytes after QCLASS are not read.
std::expected<Question, WireErrorKind> parse_question(Bytes message) noexcept;

// A reply without answers: the request's ID, flags QR | RA | the request's OPCODE and RD | `rcode`
// (low four bits), QDCOUNT 1, the question copied. `request` and `question` must come from a successful
// parse_question; otherwise the result is empty.
std::vector<std::uint8_t> build_error_reply(Bytes request, QuestionSpan question, std::uint8_t rcode);

// A NOERROR reply with one record per address, in order: owner name the pointer 0xC0 0x0C, TYPE A
// (RDLENGTH 4) for an IPv4 address or AAAA (RDLENGTH 16) for an IPv6 one, CLASS IN, `ttl`. With no
// addresses it equals build_error_reply with RCODE 0. Same preconditions as build_error_reply, and
// at most 65535 addresses; otherwise the result is empty.
std::vector<std::uint8_t> build_answer_reply(Bytes request, QuestionSpan question, std::span<const IpAddress> addresses,
                                             std::uint32_t ttl);

// A recursive query for `name`: every non-empty piece between dots is one label (so leading,
// trailing and doubled dots are ignored), QCLASS IN. A label above 63 bytes or a name above 255
// wire bytes cannot be encoded and fails with kInvalidQueryName.
std::expected<std::vector<std::uint8_t>, WireErrorKind> build_query(std::uint16_t id, std::string_view name,
                                                                    std::uint16_t qtype);

// The addresses of the answer records whose TYPE is `qtype` (A with RDLENGTH 4, or AAAA with
// RDLENGTH 16), in answer order; other records are skipped, CLASS and TTL ignored. With ANCOUNT 0
// the result is empty and nothing else is read. ID, flags and RCODE are not examined. Fails when
// the reply is shorter than its header, its question does not parse, or a record's owner name,
// fixed fields or RDATA run past the end; no address is returned then.
std::expected<std::vector<IpAddress>, WireErrorKind> parse_answers(Bytes reply, std::uint16_t qtype);

// True when `reply` answers `query` (a message of build_query): the same ID, QR set, exactly one
// question, and that question equal to the query's (the name compared without regard to ASCII
// case, RFC 4343). Anything else came from someone who did not see our query.
bool is_reply_to(Bytes query, Bytes reply) noexcept;

// A recursive A query for `name` with its trailing dots removed. Every piece between dots must be
// 1 to 63 bytes and the name at most 255 wire bytes; otherwise kInvalidQueryName ("invalid DNS
// label").
std::expected<std::vector<std::uint8_t>, WireErrorKind> build_strict_a_query(std::uint16_t id, std::string_view name);

// The IPv4 addresses of the records with TYPE A, CLASS IN and RDLENGTH 4, in answer order. Fails
// with kShortResponse (11 bytes or less), kMismatchedResponse (another ID, or QR not set),
// kTruncatedName, kTruncatedPointer, kInvalidLabel, kTruncatedQuestion, kTruncatedAnswer or
// kTruncatedRdata. NSCOUNT, ARCOUNT and what follows the answers are not read.
std::expected<std::vector<IpAddress>, WireErrorKind> parse_a_reply(Bytes reply, std::uint16_t expected_id);

}  // namespace ivek::dns
