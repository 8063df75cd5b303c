#include "ivek-dns/wire.h"

#include <optional>
#include <system_error>

#include "ivek-base/byte_writer.h"

namespace ivek::dns {
namespace {

// Decoded text grows by at most one byte per wire byte (a Latin-1 byte becomes two UTF-8 bytes,
// and its label's length byte becomes the "." or nothing).
static_assert(QuestionName::kCapacity >= 2 * kMaxNameLen);

using Addresses = std::vector<IpAddress>;

constexpr bool is_pointer(std::uint8_t len_byte) noexcept { return len_byte >= kPointerTag; }

// Skips one owner name without following a pointer: a zero byte or a two-byte pointer ends it.
std::expected<void, WireErrorKind> skip_name(ByteReader& r) noexcept {
  for (;;) {
    const auto len = r.u8();
    if (!len) return std::unexpected(WireErrorKind::kTruncatedName);
    if (*len == 0) return {};
    if (is_pointer(*len)) {
      if (!r.skip(1)) return std::unexpected(WireErrorKind::kTruncatedPointer);
      return {};
    }
    if (*len > kMaxLabelLen) return std::unexpected(WireErrorKind::kInvalidLabel);
    if (!r.skip(*len)) return std::unexpected(WireErrorKind::kTruncatedName);
  }
}

// One resource record's fixed fields and RDATA, after its owner name.
struct Record {
  std::uint16_t type;
  std::uint16_t rclass;
  Bytes rdata;
};

std::expected<Record, WireErrorKind> read_record(ByteReader& r) noexcept {
  if (auto name = skip_name(r); !name) return std::unexpected(name.error());
  if (r.remaining() < kRecordFixedLen) return std::unexpected(WireErrorKind::kTruncatedAnswer);
  const std::uint16_t type = *r.u16be();
  const std::uint16_t rclass = *r.u16be();
  (void)r.skip(4);  // TTL
  const auto rdata = r.u16_prefixed();
  if (!rdata) return std::unexpected(WireErrorKind::kTruncatedRdata);
  return Record{type, rclass, *rdata};
}

IpAddress address_from(Bytes rdata) noexcept {
  IpAddress ip;
  ip.family = rdata.size() == kALen ? IpAddress::Family::kV4 : IpAddress::Family::kV6;
  for (std::size_t i = 0; i < rdata.size(); ++i) ip.bytes[i] = rdata[i];
  return ip;
}

// The question bytes of `request`, or nullopt when the span does not lie inside a request that
// has a header.
std::optional<Bytes> question_bytes(Bytes request, QuestionSpan question) noexcept {
  if (request.size() < kHeaderLen || question.offset < kHeaderLen || question.offset > request.size() ||
      question.len > request.size() - question.offset) {
    return std::nullopt;
  }
  return request.subspan(question.offset, question.len);
}

// Header of a reply to `request` (at least 12 bytes, checked by the caller).
void write_reply_header(ByteWriter& w, Bytes request, std::uint8_t rcode, std::uint16_t ancount) {
  ByteReader r(request);
  const std::uint16_t id = *r.u16be();
  const std::uint16_t request_flags = *r.u16be();
  w.u16be(id);
  // RFC 1035 §4.1.1: the opcode is copied into the response (it is 0 for everything but NOTIMP).
  w.u16be(static_cast<std::uint16_t>(kReplyFlags | (request_flags & (kFlagOpcode | kFlagRd)) | (rcode & kRcodeMask)));
  w.u16be(1);  // QDCOUNT
  w.u16be(ancount);
  w.u16be(0);  // NSCOUNT
  w.u16be(0);  // ARCOUNT
}

enum class LabelRule { kSkipEmpty, kRejectEmpty };

// Writes `name` as labels and the terminating zero byte. Fails on a label that one length byte
// cannot describe, on a name longer than a message may carry, and, under kRejectEmpty, on an empty
// piece.
std::expected<void, WireErrorKind> write_name(ByteWriter& w, std::string_view name, LabelRule rule) {
  const std::size_t start = w.size();
  for (;;) {
    const std::size_t dot = name.find('.');
    const std::string_view piece = name.substr(0, dot);
    if (piece.empty() && rule == LabelRule::kRejectEmpty) return std::unexpected(WireErrorKind::kInvalidQueryName);
    if (piece.size() > kMaxLabelLen) return std::unexpected(WireErrorKind::kInvalidQueryName);
    if (!piece.empty()) {
      w.u8(static_cast<std::uint8_t>(piece.size()));
      w.bytes(piece);
      if (w.size() - start > kMaxNameLen) return std::unexpected(WireErrorKind::kInvalidQueryName);
    }
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  w.u8(0);
  return {};
}

// A query with one question of class IN; `rule` says what an empty piece of `name` is.
std::expected<std::vector<std::uint8_t>, WireErrorKind> build_one_question_query(std::uint16_t id, std::string_view name,
                                                                                 std::uint16_t qtype, LabelRule rule) {
  ByteWriter w(kHeaderLen + name.size() + 2 + kQuestionFixedLen);
  w.u16be(id);
  w.u16be(kQueryFlags);
  w.u16be(1);  // QDCOUNT
  w.u16be(0);
  w.u16be(0);
  w.u16be(0);
  if (auto ok = write_name(w, name, rule); !ok) return std::unexpected(ok.error());
  w.u16be(qtype);
  w.u16be(kClassIn);
  return std::move(w).take();
}

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view to_string(WireErrorKind kind) noexcept {
  switch (kind) {
    case WireErrorKind::kShortMessage: return "short DNS message";
    case WireErrorKind::kTruncatedName: return "truncated DNS name";
    case WireErrorKind::kTruncatedPointer: return "truncated DNS pointer";
    case WireErrorKind::kInvalidLabel: return "invalid DNS label";
    case WireErrorKind::kCompressedQuestion: return "compression pointer in DNS question";
    case WireErrorKind::kNameTooLong: return "DNS name longer than 255 bytes";
    case WireErrorKind::kTruncatedQuestion: return "truncated DNS question";
    case WireErrorKind::kTruncatedAnswer: return "truncated DNS answer";
    case WireErrorKind::kTruncatedRdata: return "truncated DNS rdata";
    case WireErrorKind::kShortResponse: return "short DNS response";
    case WireErrorKind::kMismatchedResponse: return "mismatched DNS response";
    case WireErrorKind::kInvalidQueryName: return "invalid DNS label";
  }
  return "unknown DNS wire error";
}

std::string_view debug_name(WireErrorKind kind) noexcept {
  switch (kind) {
    case WireErrorKind::kShortMessage: return "ShortMessage";
    case WireErrorKind::kTruncatedName: return "TruncatedName";
    case WireErrorKind::kTruncatedPointer: return "TruncatedPointer";
    case WireErrorKind::kInvalidLabel: return "InvalidLabel";
    case WireErrorKind::kCompressedQuestion: return "CompressedQuestion";
    case WireErrorKind::kNameTooLong: return "NameTooLong";
    case WireErrorKind::kTruncatedQuestion: return "TruncatedQuestion";
    case WireErrorKind::kTruncatedAnswer: return "TruncatedAnswer";
    case WireErrorKind::kTruncatedRdata: return "TruncatedRdata";
    case WireErrorKind::kShortResponse: return "ShortResponse";
    case WireErrorKind::kMismatchedResponse: return "MismatchedResponse";
    case WireErrorKind::kInvalidQueryName: return "InvalidQueryName";
  }
  return "Unknown";
}

IoError to_io_error(WireErrorKind kind) {
  const auto code = kind == WireErrorKind::kInvalidQueryName ? std::errc::invalid_argument : std::errc::bad_message;
  return make_io_error(code, std::string(to_string(kind)));
}

void QuestionName::append_label(Bytes label) noexcept {
  if (len_ != 0) text_[len_++] = '.';
  for (const std::uint8_t b : label) {
    if (b >= 0x80) {
      text_[len_++] = static_cast<char>(0xC0 | (b >> 6));
      text_[len_++] = static_cast<char>(0x80 | (b & 0x3F));
    } else {
      text_[len_++] = ascii_lower(static_cast<char>(b));
    }
  }
}

std::expected<Question, WireErrorKind> parse_question(Bytes message) noexcept {
  if (message.size() < kHeaderLen) return std::unexpected(WireErrorKind::kShortMessage);
  Question q;
  q.flags = *ByteReader(message.subspan(kFlagsOffset)).u16be();
  q.qdcount = *ByteReader(message.subspan(kQdcountOffset)).u16be();
  ByteReader r(message.subspan(kHeaderLen));
  for (;;) {
    const auto len = r.u8();
    if (!len) return std::unexpected(WireErrorKind::kTruncatedName);
    if (*len == 0) break;
    if (is_pointer(*len)) return std::unexpected(WireErrorKind::kCompressedQuestion);
    if (*len > kMaxLabelLen) return std::unexpected(WireErrorKind::kInvalidLabel);
    const auto label = r.bytes(*len);
    if (!label) return std::unexpected(WireErrorKind::kTruncatedName);
    if (r.position() > kMaxNameLen) return std::unexpected(WireErrorKind::kNameTooLong);
    q.name.append_label(*label);
  }
  if (r.remaining() < kQuestionFixedLen) return std::unexpected(WireErrorKind::kTruncatedQuestion);
  q.qtype = *r.u16be();
  q.qclass = *r.u16be();
  q.span = {kHeaderLen, r.position()};
  return q;
}

std::vector<std::uint8_t> build_error_reply(Bytes request, QuestionSpan question, std::uint8_t rcode) {
  const auto q = question_bytes(request, question);
  if (!q) return {};
  ByteWriter w(kHeaderLen + q->size());
  write_reply_header(w, request, rcode, 0);
  w.bytes(*q);
  return std::move(w).take();
}

std::vector<std::uint8_t> build_answer_reply(Bytes request, QuestionSpan question, std::span<const IpAddress> addresses,
                                             std::uint32_t ttl) {
  const auto q = question_bytes(request, question);
  if (!q || addresses.size() > UINT16_MAX) return {};
  std::size_t len = kHeaderLen + q->size();
  for (const IpAddress& a : addresses) len += kPointerLen + kRecordFixedLen + (a.is_v4() ? kALen : kAaaaLen);
  // Sized exactly, so building never reallocates.
  ByteWriter w(len);
  write_reply_header(w, request, kRcodeNoError, static_cast<std::uint16_t>(addresses.size()));
  w.bytes(*q);
  for (const IpAddress& a : addresses) {
    const std::size_t rdata_len = a.is_v4() ? kALen : kAaaaLen;
    w.bytes(kPointerToQuestionName);
    w.u16be(a.is_v4() ? kTypeA : kTypeAaaa);
    w.u16be(kClassIn);
    w.u32be(ttl);
    w.u16be(static_cast<std::uint16_t>(rdata_len));
    w.bytes(std::span(a.bytes).first(rdata_len));
  }
  return std::move(w).take();
}

std::expected<std::vector<std::uint8_t>, WireErrorKind> build_query(std::uint16_t id, std::string_view name,
                                                                    std::uint16_t qtype) {
  return build_one_question_query(id, name, qtype, LabelRule::kSkipEmpty);
}

std::expected<std::vector<std::uint8_t>, WireErrorKind> build_strict_a_query(std::uint16_t id, std::string_view name) {
  while (name.ends_with('.')) name.remove_suffix(1);
  return build_one_question_query(id, name, kTypeA, LabelRule::kRejectEmpty);
}

std::expected<std::vector<IpAddress>, WireErrorKind> parse_answers(Bytes reply, std::uint16_t qtype) {
  if (reply.size() < kHeaderLen) return std::unexpected(WireErrorKind::kShortResponse);
  ByteReader header(reply.subspan(kAncountOffset));
  const std::uint16_t ancount = *header.u16be();
  if (ancount == 0) return Addresses{};
  const auto question = parse_question(reply);
  if (!question) return std::unexpected(question.error());
  ByteReader r(reply.subspan(question->span.offset + question->span.len));
  Addresses out;
  for (std::uint16_t i = 0; i < ancount; ++i) {
    if (r.empty()) return std::unexpected(WireErrorKind::kTruncatedAnswer);
    const auto record = read_record(r);
    if (!record) return std::unexpected(record.error());
    const std::size_t wanted_len = qtype == kTypeA ? kALen : qtype == kTypeAaaa ? kAaaaLen : 0;
    if (record->type == qtype && wanted_len != 0 && record->rdata.size() == wanted_len) {
      out.push_back(address_from(record->rdata));
    }
  }
  return out;
}

bool is_reply_to(Bytes query, Bytes reply) noexcept {
  if (query.size() < kHeaderLen + 1 + kQuestionFixedLen || reply.size() < query.size()) return false;
  ByteReader q(query);
  ByteReader r(reply);
  const std::uint16_t id = *q.u16be();
  if (*r.u16be() != id || (*r.u16be() & kFlagQr) == 0 || *r.u16be() != 1) return false;
  // Our query holds exactly one question, so its bytes after the header are that question.
  const Bytes ours = query.subspan(kHeaderLen);
  const Bytes theirs = reply.subspan(kHeaderLen, ours.size());
  const std::size_t name_len = ours.size() - kQuestionFixedLen;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const bool same = i < name_len
                          ? ascii_lower(static_cast<char>(ours[i])) == ascii_lower(static_cast<char>(theirs[i]))
                          : ours[i] == theirs[i];
    if (!same) return false;
  }
  return true;
}

std::expected<std::vector<IpAddress>, WireErrorKind> parse_a_reply(Bytes reply, std::uint16_t expected_id) {
  if (reply.size() < kHeaderLen) return std::unexpected(WireErrorKind::kShortResponse);
  ByteReader r(reply);
  const std::uint16_t id = *r.u16be();
  const std::uint16_t flags = *r.u16be();
  if (id != expected_id || (flags & kFlagQr) == 0) return std::unexpected(WireErrorKind::kMismatchedResponse);
  const std::uint16_t qdcount = *r.u16be();
  const std::uint16_t ancount = *r.u16be();
  (void)r.skip(4);  // NSCOUNT, ARCOUNT
  for (std::uint16_t i = 0; i < qdcount; ++i) {
    if (auto name = skip_name(r); !name) return std::unexpected(name.error());
    if (!r.skip(kQuestionFixedLen)) return std::unexpected(WireErrorKind::kTruncatedQuestion);
  }
  Addresses out;
  for (std::uint16_t i = 0; i < ancount; ++i) {
    const auto record = read_record(r);
    if (!record) return std::unexpected(record.error());
    if (record->type == kTypeA && record->rclass == kClassIn && record->rdata.size() == kALen) {
      out.push_back(address_from(record->rdata));
    }
  }
  return out;
}

}  // namespace ivek::dns
