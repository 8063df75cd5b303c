// Record sealing and opening, then the reader core (buffer management, handshake-phase records,
// application-phase data), then the writer core.
#include "ivek-cloak/tls/tls_record.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace ivek {
namespace {

constexpr std::uint16_t kRecordVersion = tls::kVersionTls12;  // legacy_record_version 03 03

class TlsRecordCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tls_record"; }
  std::string message(int ev) const override {
    return TlsRecordError{static_cast<TlsRecordErrorKind>(ev), 0}.to_string();
  }
};

}  // namespace

std::string TlsRecordError::to_string() const {
  switch (kind) {
    case TlsRecordErrorKind::kEarlyEof:
      return "early eof";
    case TlsRecordErrorKind::kRecordTooLarge:
      return "TLS record too large: " + std::to_string(value);
    case TlsRecordErrorKind::kAppRecordTooLarge:
      return "TLS record too large";
    case TlsRecordErrorKind::kRecordTruncated:
      return "TLS record truncated";
    case TlsRecordErrorKind::kAlertReceived:
      return "TLS Alert received";
    case TlsRecordErrorKind::kDecryptFailed:
      return "AEAD decrypt failed";
    case TlsRecordErrorKind::kUnexpectedContentType:
      return "unexpected TLS content type " + std::to_string(value) + " in application phase";
    case TlsRecordErrorKind::kWriteZero:
      return "write zero bytes";
    case TlsRecordErrorKind::kSequenceExhausted:
      return "TLS record sequence number exhausted";
    case TlsRecordErrorKind::kPlaintextTooLarge:
      return "TLS record plaintext above 16384 bytes";
    case TlsRecordErrorKind::kConcurrentUse:
      return "TLS stream direction already in use";
    case TlsRecordErrorKind::kNotReady:
      return "TLS application keys not installed";
  }
  return "TLS record error";
}

std::string_view TlsRecordError::debug_name() const noexcept {
  switch (kind) {
    case TlsRecordErrorKind::kEarlyEof:
      return "TlsRecordError::EarlyEof";
    case TlsRecordErrorKind::kRecordTooLarge:
      return "TlsRecordError::RecordTooLarge";
    case TlsRecordErrorKind::kAppRecordTooLarge:
      return "TlsRecordError::AppRecordTooLarge";
    case TlsRecordErrorKind::kRecordTruncated:
      return "TlsRecordError::RecordTruncated";
    case TlsRecordErrorKind::kAlertReceived:
      return "TlsRecordError::AlertReceived";
    case TlsRecordErrorKind::kDecryptFailed:
      return "TlsRecordError::DecryptFailed";
    case TlsRecordErrorKind::kUnexpectedContentType:
      return "TlsRecordError::UnexpectedContentType";
    case TlsRecordErrorKind::kWriteZero:
      return "TlsRecordError::WriteZero";
    case TlsRecordErrorKind::kSequenceExhausted:
      return "TlsRecordError::SequenceExhausted";
    case TlsRecordErrorKind::kPlaintextTooLarge:
      return "TlsRecordError::PlaintextTooLarge";
    case TlsRecordErrorKind::kConcurrentUse:
      return "TlsRecordError::ConcurrentUse";
    case TlsRecordErrorKind::kNotReady:
      return "TlsRecordError::NotReady";
  }
  return "TlsRecordError::?";
}

const std::error_category& tls_record_category() noexcept {
  static const TlsRecordCategory category;
  return category;
}

IoError TlsRecordError::to_io_error() const {
  if (kind == TlsRecordErrorKind::kAlertReceived) {
    return {std::make_error_code(std::errc::connection_reset), to_string()};
  }
  return {std::error_code(static_cast<int>(kind), tls_record_category()), to_string()};
}

// --- sealing and opening ---------------------------------------------------------------------

RecordSealer::RecordSealer(const TrafficKeys& keys, std::uint64_t first_sequence) noexcept
    : aead_(make_sealer(keys)), iv_(keys.iv()), seq_(first_sequence) {}

std::expected<std::size_t, TlsRecordError> RecordSealer::seal_record(std::uint8_t inner_type,
                                                                     std::span<const std::uint8_t> plaintext,
                                                                     std::span<std::uint8_t> out) noexcept {
  const std::size_t total = sealed_record_len(plaintext.size());
  if (plaintext.size() > tls::kMaxPlaintextLen || out.size() < total) {
    return std::unexpected(TlsRecordError{TlsRecordErrorKind::kPlaintextTooLarge});
  }
  if (exhausted_) return std::unexpected(TlsRecordError{TlsRecordErrorKind::kSequenceExhausted});
  const std::size_t body_len = total - tls::kRecordHeaderLen;
  out[0] = tls::kContentApplicationData;  // opaque_type: always 23 for a protected record
  out[1] = static_cast<std::uint8_t>(kRecordVersion >> 8);
  out[2] = static_cast<std::uint8_t>(kRecordVersion);
  out[3] = static_cast<std::uint8_t>(body_len >> 8);
  out[4] = static_cast<std::uint8_t>(body_len);
  const std::array<std::uint8_t, 1> type{inner_type};
  auto n = aead_.seal(make_nonce(iv_, seq_), out.first(tls::kRecordHeaderLen), plaintext, type,
                      out.subspan(tls::kRecordHeaderLen, body_len));
  if (!n) return std::unexpected(TlsRecordError{TlsRecordErrorKind::kPlaintextTooLarge});
  if (seq_ == std::numeric_limits<std::uint64_t>::max()) {
    exhausted_ = true;
  } else {
    ++seq_;
  }
  return total;
}

RecordOpener::RecordOpener(const TrafficKeys& keys, std::uint64_t first_sequence) noexcept
    : aead_(make_opener(keys)), iv_(keys.iv()), seq_(first_sequence) {}

std::expected<TlsInnerPlaintext, TlsRecordError> RecordOpener::open_record(std::span<const std::uint8_t> header,
                                                                          std::span<std::uint8_t> body) noexcept {
  if (exhausted_) return std::unexpected(TlsRecordError{TlsRecordErrorKind::kSequenceExhausted});
  auto n = aead_.open(make_nonce(iv_, seq_), header, body, body);
  if (!n) return std::unexpected(TlsRecordError{TlsRecordErrorKind::kDecryptFailed});
  if (seq_ == std::numeric_limits<std::uint64_t>::max()) {
    exhausted_ = true;
  } else {
    ++seq_;
  }
  // The content type is the last non-zero byte; zeros after it are padding (RFC 8446 §5.4).
  std::size_t len = *n;
  while (len > 0 && body[len - 1] == 0) --len;
  if (len == 0) return TlsInnerPlaintext{0, body.first(0)};
  return TlsInnerPlaintext{body[len - 1], body.first(len - 1)};
}

// --- reader ----------------------------------------------------------------------------------

TlsRecordReader::TlsRecordReader() : buf_(kBufferLen) {}

std::span<std::uint8_t> TlsRecordReader::input_space() noexcept {
  // Application data not yet read lies before start_ and must stay where it is.
  if (plain_begin_ == plain_end_) {
    if (start_ == end_) {
      // Everything received has been taken: start again at the front.
      start_ = end_ = 0;
    } else if (start_ > 0) {
      // Move the incomplete record to the front only when its remaining bytes cannot fit behind
      // it; with room for several records this happens about once per buffer length of input.
      std::size_t needed = tls::kRecordHeaderLen + tls::kMaxCiphertextLen;
      if (end_ - start_ >= tls::kRecordHeaderLen) {
        needed = tls::kRecordHeaderLen + ((std::size_t{buf_[start_ + 3]} << 8) | buf_[start_ + 4]);
      }
      if (start_ + needed > buf_.size() || end_ == buf_.size()) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
    }
  }
  return std::span<std::uint8_t>(buf_).subspan(end_);
}

void TlsRecordReader::commit_input(std::size_t n) noexcept { end_ = std::min(end_ + n, buf_.size()); }

std::size_t TlsRecordReader::feed(std::span<const std::uint8_t> bytes) noexcept {
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    auto space = input_space();
    if (space.empty()) break;
    const std::size_t n = std::min(space.size(), bytes.size() - taken);
    std::memcpy(space.data(), bytes.data() + taken, n);
    commit_input(n);
    taken += n;
  }
  return taken;
}

std::expected<std::optional<TlsRecordView>, TlsRecordError> TlsRecordReader::take_record(bool application) noexcept {
  const std::size_t avail = end_ - start_;
  if (avail < tls::kRecordHeaderLen) {
    if (eof_) return fail({TlsRecordErrorKind::kEarlyEof});
    return std::nullopt;
  }
  ByteReader header(std::span<const std::uint8_t>(buf_).subspan(start_, tls::kRecordHeaderLen));
  const std::uint8_t type = *header.u8();
  const std::uint16_t version = *header.u16be();
  const std::uint16_t len = *header.u16be();
  // The limit is enforced from the header alone, before waiting for a body that may never fit.
  if (len > tls::kMaxCiphertextLen) {
    return fail(application ? TlsRecordError{TlsRecordErrorKind::kAppRecordTooLarge}
                            : TlsRecordError{TlsRecordErrorKind::kRecordTooLarge, len});
  }
  if (avail < tls::kRecordHeaderLen + len) {
    if (eof_) return fail({application ? TlsRecordErrorKind::kRecordTruncated : TlsRecordErrorKind::kEarlyEof});
    return std::nullopt;
  }
  TlsRecordView view{type, version, std::span<const std::uint8_t>(buf_).subspan(start_, tls::kRecordHeaderLen),
                     std::span<std::uint8_t>(buf_).subspan(start_ + tls::kRecordHeaderLen, len)};
  start_ += tls::kRecordHeaderLen + len;
  return view;
}

std::expected<std::optional<TlsRecordView>, TlsRecordError> TlsRecordReader::next_record() noexcept {
  if (error_) return std::unexpected(*error_);
  for (;;) {
    auto r = take_record(false);
    if (!r || !*r) return r;
    if ((*r)->content_type != tls::kContentChangeCipherSpec) return r;
  }
}

std::expected<std::size_t, TlsRecordError> TlsRecordReader::read(std::span<std::uint8_t> dest) noexcept {
  if (dest.empty()) return 0;
  if (error_) return std::unexpected(*error_);
  if (!opener_) return fail({TlsRecordErrorKind::kNotReady});
  for (;;) {
    if (plain_begin_ < plain_end_) {
      const std::size_t n = std::min(dest.size(), plain_end_ - plain_begin_);
      std::memcpy(dest.data(), buf_.data() + plain_begin_, n);
      plain_begin_ += n;
      return n;
    }
    auto r = take_record(true);
    if (!r) return std::unexpected(r.error());
    if (!*r) return 0;
    TlsRecordView& rec = **r;
    switch (rec.content_type) {
      case tls::kContentChangeCipherSpec:
        continue;
      case tls::kContentAlert:
        return fail({TlsRecordErrorKind::kAlertReceived});
      case tls::kContentApplicationData:
        break;
      default:
        return fail({TlsRecordErrorKind::kUnexpectedContentType, rec.content_type});
    }
    auto inner = opener_->open_record(rec.header, rec.body);
    if (!inner) return fail(inner.error());
    // Post-handshake messages (NewSessionTicket, KeyUpdate), encrypted alerts and all-zero
    // plaintexts carry nothing for the stream above.
    if (inner->content_type != tls::kContentApplicationData) continue;
    plain_begin_ = static_cast<std::size_t>(inner->data.data() - buf_.data());
    plain_end_ = plain_begin_ + inner->data.size();
  }
}

// --- writer ----------------------------------------------------------------------------------

TlsRecordWriter::TlsRecordWriter() { buf_.reserve(sealed_record_len(tls::kMaxPlaintextLen)); }

void TlsRecordWriter::consume(std::size_t n) noexcept {
  sent_ = std::min(sent_ + n, buf_.size());
  if (sent_ == buf_.size()) {
    buf_.clear();
    sent_ = 0;
  }
}

bool TlsRecordWriter::queue_record(std::span<const std::uint8_t> record) {
  if (!pending().empty()) return false;
  buf_.assign(record.begin(), record.end());
  sent_ = 0;
  return true;
}

std::expected<std::size_t, TlsRecordError> TlsRecordWriter::seal(std::span<const std::uint8_t> data) noexcept {
  if (!sealer_) return std::unexpected(TlsRecordError{TlsRecordErrorKind::kNotReady});
  if (!pending().empty() || data.empty()) return 0;
  const std::size_t n = std::min(data.size(), tls::kMaxPlaintextLen);
  // Capacity was reserved for the largest record, so this never reallocates.
  buf_.resize(sealed_record_len(n));
  auto sealed = sealer_->seal_record(tls::kContentApplicationData, data.first(n), buf_);
  if (!sealed) {
    buf_.clear();
    return std::unexpected(sealed.error());
  }
  sent_ = 0;
  return n;
}

std::expected<void, TlsRecordError> TlsRecordWriter::seal_all(std::span<const std::uint8_t> data) {
  if (!sealer_) return std::unexpected(TlsRecordError{TlsRecordErrorKind::kNotReady});
  const std::size_t old_size = buf_.size();
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), tls::kMaxPlaintextLen);
    const std::size_t at = buf_.size();
    buf_.resize(at + sealed_record_len(n));
    auto sealed = sealer_->seal_record(tls::kContentApplicationData, data.first(n),
                                       std::span<std::uint8_t>(buf_).subspan(at));
    if (!sealed) {
      buf_.resize(old_size);
      return std::unexpected(sealed.error());
    }
    data = data.subspan(n);
  }
  return {};
}

}  // namespace ivek
