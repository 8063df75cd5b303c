// The TLS 1.3 record layer (RFC 8446 §5) of a cloak connection, as socket-free cores:
//
//   RecordSealer / RecordOpener   one direction's AEAD, IV and sequence number; seal or open one
//                                 record (RFC 8446 §5.2-5.4). The handshake uses them for its
//                                 encrypted flight, the application phase for everything after.
//   TlsRecordReader               bytes in; records (handshake phase) or application data out.
//   TlsRecordWriter               application data in; sealed records out, at most 2^14 bytes
//                                 of data each, one record pending until the socket took it.
//
// A driver (tls_record_io.h) only moves bytes between these cores and a socket. The reader keeps
// one buffer for the whole connection, so records that arrive with the end of the handshake are
// not lost when the application phase starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ivek-base/byte_reader.h"
#include "ivek-base/io_error.h"
#include "ivek-cloak/tls/tls_wire.h"
#include "ivek-crypto/aead.h"
#include "ivek-crypto/traffic_keys.h"

namespace ivek {

enum class TlsRecordErrorKind : std::uint8_t {
  kEarlyEof,                // "early eof"
  kRecordTooLarge,          // "TLS record too large: <n>" (handshake phase)
  kAppRecordTooLarge,       // "TLS record too large" (application phase)
  kRecordTruncated,         // "TLS record truncated"
  kAlertReceived,           // "TLS Alert received"
  kDecryptFailed,           // "AEAD decrypt failed"
  kUnexpectedContentType,   // "unexpected TLS content type <t> in application phase"
  kWriteZero,               // "write zero bytes"
  kSequenceExhausted,       // "TLS record sequence number exhausted"
  kPlaintextTooLarge,       // "TLS record plaintext above 16384 bytes"
  kConcurrentUse,           // "TLS stream direction already in use"
  kNotReady,                // "TLS application keys not installed"
};

// A record-layer failure: the kind and, where its text shows one, the record length or content type.
struct TlsRecordError {
  TlsRecordErrorKind kind;
  std::uint32_t value = 0;

  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string_view debug_name() const noexcept;
  // The error as a connection-level error: an alert is a connection reset (the peer ended the
  // connection); everything else carries a code of the "tls_record" category.
  [[nodiscard]] IoError to_io_error() const;
  friend bool operator==(const TlsRecordError&, const TlsRecordError&) = default;
};

[[nodiscard]] const std::error_category& tls_record_category() noexcept;

// One record as it arrived. `header` is the 5 header bytes (the additional data of a protected
// record); `body` is writable so a protected record can be opened in place.
struct TlsRecordView {
  std::uint8_t content_type;
  std::uint16_t legacy_version;
  std::span<const std::uint8_t> header;
  std::span<std::uint8_t> body;
};

// The decrypted TLSInnerPlaintext with its zero padding removed (RFC 8446 §5.4). `content_type` is
// 0 when the plaintext held zeros only (no type byte at all).
struct TlsInnerPlaintext {
  std::uint8_t content_type;
  std::span<std::uint8_t> data;
};

// Bytes of a sealed record carrying `plaintext_len` bytes of data: header, data, type byte, tag.
[[nodiscard]] constexpr std::size_t sealed_record_len(std::size_t plaintext_len) noexcept {
  return tls::kRecordHeaderLen + plaintext_len + 1 + kAeadTagLen;
}

// The write half of one direction: AEAD under the traffic key, nonce = IV XOR sequence number.
// Not thread-safe; movable.
class RecordSealer {
 public:
  explicit RecordSealer(const TrafficKeys& keys, std::uint64_t first_sequence = 0) noexcept;

  // Sequence number the next record will use.
  [[nodiscard]] std::uint64_t sequence() const noexcept { return seq_; }

  // Writes one TLSCiphertext (RFC 8446 §5.2) to the start of `out`: header 17 03 03 and the length,
  // then AEAD(plaintext || inner_type) with the header as additional data, no padding. Returns
  // sealed_record_len(plaintext.size()). Fails with kPlaintextTooLarge above 16384 bytes, with
  // kSequenceExhausted once 2^64 records were sealed (RFC 8446 §5.3: never wrap); `out` must hold
  // sealed_record_len(plaintext.size()) bytes, else kPlaintextTooLarge too.
  [[nodiscard]] std::expected<std::size_t, TlsRecordError> seal_record(std::uint8_t inner_type,
                                                                       std::span<const std::uint8_t> plaintext,
                                                                       std::span<std::uint8_t> out) noexcept;

 private:
  AeadSealer aead_;
  AeadNonce iv_;
  std::uint64_t seq_;
  bool exhausted_ = false;
};

// The read half of one direction. Not thread-safe; movable.
class RecordOpener {
 public:
  explicit RecordOpener(const TrafficKeys& keys, std::uint64_t first_sequence = 0) noexcept;

  [[nodiscard]] std::uint64_t sequence() const noexcept { return seq_; }

  // Opens a protected record in place (`body` is overwritten) under the next sequence number, with
  // `header` as additional data, and strips the padding. kDecryptFailed when authentication fails
  // (the sequence number does not advance); kSequenceExhausted after 2^64 records.
  [[nodiscard]] std::expected<TlsInnerPlaintext, TlsRecordError> open_record(std::span<const std::uint8_t> header,
                                                                            std::span<std::uint8_t> body) noexcept;

 private:
  AeadOpener aead_;
  AeadNonce iv_;
  std::uint64_t seq_;
  bool exhausted_ = false;
};

// Incoming bytes of one connection, from the first server record to the end.
//
// Handshake phase: `next_record` returns each record except ChangeCipherSpec.
// Application phase (after `start_application`): `read` returns the data of application-data
// records, skipping ChangeCipherSpec records and protected records of any other inner type
// (NewSessionTicket, KeyUpdate, encrypted alerts).
//
// The driver asks for `input_space`, receives socket bytes into it and reports them with
// `commit_input`, or reports the end of the stream with `set_eof`. Errors are final: once a call
// failed, every later call returns the same error. Not thread-safe.
class TlsRecordReader {
 public:
  // Room for several full records, so one socket read can take many at a time.
  static constexpr std::size_t kBufferLen = 64 * 1024;

  TlsRecordReader();

  // Free space at the end of the buffer; never empty after `next_record` or `read` reported that
  // it needs input (at other times it may be). Invalidates views returned earlier.
  [[nodiscard]] std::span<std::uint8_t> input_space() noexcept;
  // `n` bytes (at most input_space().size()) were written into input_space().
  void commit_input(std::size_t n) noexcept;
  // The peer closed its side; no more input follows.
  void set_eof() noexcept { eof_ = true; }
  // Copies as much of `bytes` as there is room for; returns the count (tests, fuzzing).
  std::size_t feed(std::span<const std::uint8_t> bytes) noexcept;

  // Handshake phase. The next record that is not ChangeCipherSpec, or nullopt when more input is
  // needed. The view is valid until the next call on this reader. Errors: "TLS record too large:
  // <n>" for a body above 16640 bytes (known from the header, before the body arrives), "early
  // eof" when the stream ends before a whole record.
  [[nodiscard]] std::expected<std::optional<TlsRecordView>, TlsRecordError> next_record() noexcept;

  // Installs the server's application traffic keys; bytes already buffered are read under them.
  void start_application(RecordOpener opener) noexcept { opener_.emplace(std::move(opener)); }
  [[nodiscard]] bool in_application() const noexcept { return opener_.has_value(); }

  // Application phase. Copies up to dest.size() bytes of application data into `dest` and returns
  // the count; 0 with a non-empty `dest` means more input is needed. Errors: "TLS record too large",
  // "TLS record truncated" (stream ended inside a record), "TLS Alert received" (plaintext alert),
  // "AEAD decrypt failed", "unexpected TLS content type <t> in application phase", "early eof"
  // (stream ended between records).
  [[nodiscard]] std::expected<std::size_t, TlsRecordError> read(std::span<std::uint8_t> dest) noexcept;

 private:
  // The next whole record, nullopt if incomplete; applies the length limit and end-of-stream rules.
  std::expected<std::optional<TlsRecordView>, TlsRecordError> take_record(bool application) noexcept;
  std::unexpected<TlsRecordError> fail(TlsRecordError e) noexcept {
    error_ = e;
    return std::unexpected(e);
  }

  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;        // first byte not yet taken as part of a record
  std::size_t end_ = 0;          // end of received bytes
  std::size_t plain_begin_ = 0;  // unread application data of the current record
  std::size_t plain_end_ = 0;
  bool eof_ = false;
  std::optional<TlsRecordError> error_;
  std::optional<RecordOpener> opener_;
};

// Outgoing records of one connection. Holds the records not yet taken by the socket, oldest first:
// one record for seal() and queue_record(), any number for seal_all(). Not thread-safe.
class TlsRecordWriter {
 public:
  TlsRecordWriter();

  // Installs the client's application traffic keys.
  void start_application(RecordSealer sealer) noexcept { sealer_.emplace(std::move(sealer)); }
  [[nodiscard]] bool in_application() const noexcept { return sealer_.has_value(); }

  // Bytes of the current record that the socket has not taken yet.
  [[nodiscard]] std::span<const std::uint8_t> pending() const noexcept {
    return std::span<const std::uint8_t>(buf_).subspan(sent_);
  }
  // The socket took the first `n` bytes of pending().
  void consume(std::size_t n) noexcept;

  // Makes a complete record built elsewhere (a ClientHello, the client Finished) the pending
  // record. Returns false, changing nothing, while another record is pending.
  [[nodiscard]] bool queue_record(std::span<const std::uint8_t> record);

  // Seals the first min(data.size(), 16384) bytes of `data` into one application-data record, makes
  // it pending and returns that count. Returns 0, sealing nothing, while a record is pending or
  // when `data` is empty. kNotReady before start_application; sealer errors as RecordSealer.
  [[nodiscard]] std::expected<std::size_t, TlsRecordError> seal(std::span<const std::uint8_t> data) noexcept;

  // Seals all of `data` behind whatever is pending, in records of at most 16384 bytes (the records
  // one seal() call after another would make), so many records can leave in one socket write. On a
  // sealer error nothing of `data` stays pending. kNotReady before start_application.
  [[nodiscard]] std::expected<void, TlsRecordError> seal_all(std::span<const std::uint8_t> data);

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t sent_ = 0;
  std::optional<RecordSealer> sealer_;
};

}  // namespace ivek
