// The cloak connection: what happens on a TCP connection between the camouflage handshake and the
// stream multiplexer.
//
//   errors            TransportError, RecordError, AuthFailure (with the server's check kinds)
//   auth record       the 26-byte client authentication record: build, mask, and the server's
//                     check of it (a pure function of the bytes, the users, `now` and the skew)
//   cloak records     [F u16 LE][P u16 LE][frame F bytes][padding P bytes]: the header, a decoder
//                     of whole records and CloakRecordReader, the socket-free incremental reader
//   drivers           connect_cloak (client), accept_cloak (server), read_cloak_frame and
//                     write_cloak_record over a TlsRecordStream
//
// Everything above the drivers is pure and thread-safe. The drivers run on the caller's executor.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ivek-base/byte_reader.h"
#include "ivek-base/io_error.h"
#include "ivek-base/socket_address.h"
#include "ivek-cloak/tls/orvane_tls.h"
#include "ivek-cloak/tls/orvane_tls_server.h"
#include "ivek-cloak/tls/tls_record_io.h"
#include "ivek-crypto/uuid.h"

namespace ivek {

// ---- errors -------------------------------------------------------------------------------

// A cloak record framing failure.
struct RecordError {
  enum class Kind : std::uint8_t {
    TooShort,        // "cloak record too short: <n> bytes" (fewer than the 4 header bytes)
    FrameTooLarge,   // "IVEK frame too large for cloak record: <n> bytes"
    LengthMismatch,  // "cloak record length mismatch: frame=<F> pad=<P> actual=<total>"
  };
  Kind kind = Kind::TooShort;
  std::size_t size = 0;  // TooShort, FrameTooLarge
  std::uint16_t declared_frame = 0;
  std::uint16_t declared_padding = 0;
  std::size_t actual_total = 0;

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const RecordError&, const RecordError&) = default;
};

// Why the server refused an authentication record. Debug forms: "EmptyRecord", "InvalidUuid",
// "MalformedRecord(TooShort)", "MalformedRecord(Padding { declared: 3, available: 1 })",
// "UnknownUuid", "TimestampOutOfWindow { record_ts: 10, server_ts: 500, max_skew: 120 }",
// "NoRealitySignal", "RealitySignalInvalid".
struct AuthFailure {
  enum class Kind : std::uint8_t {
    EmptyRecord,           // the peer sent no byte after the handshake
    InvalidUuid,           // a UUID that can never be a user's (never produced by accept_cloak)
    MalformedRecord,       // see `parse`
    UnknownUuid,           // not one of the allowed users
    TimestampOutOfWindow,  // further than max_skew seconds from the server's clock
    NoRealitySignal,       // REALITY checks happen in the handshake; kept for diagnostics
    RealitySignalInvalid,
  };
  enum class ParseKind : std::uint8_t {
    TooShort,        // ended before its 16-byte UUID was complete
    UnknownVersion,  // version byte other than 1
    Truncated,       // UUID complete, but ended before the timestamp and padding length
    Padding,         // ended before `declared` padding bytes (`available` arrived)
  };

  Kind kind = Kind::EmptyRecord;
  ParseKind parse = ParseKind::TooShort;  // MalformedRecord only
  std::size_t declared = 0;               // Padding only
  std::size_t available = 0;
  std::uint64_t record_ts = 0;  // TimestampOutOfWindow only
  std::uint64_t server_ts = 0;
  std::uint64_t max_skew = 0;

  [[nodiscard]] std::string debug_string() const;
  friend bool operator==(const AuthFailure&, const AuthFailure&) = default;
};

// The error of this layer. `detail` is the inner error's text for Io and Tls.
struct TransportError {
  enum class Kind : std::uint8_t {
    Io,          // "transport I/O: <error>"
    Tls,         // "TLS: <handshake error>"
    AuthFailed,  // "Quellan auth: <AuthFailure in debug form>"
    Record,      // "record framing: <RecordError>"
    NotIvek,     // "not an IVEK connection"
    Timeout,     // "auth deadline exceeded"
  };
  Kind kind = Kind::Io;
  std::string detail{};
  AuthFailure auth{};
  RecordError record{};

  [[nodiscard]] static TransportError io(std::string message) { return {Kind::Io, std::move(message)}; }
  [[nodiscard]] static TransportError of(AuthFailure f) { return {Kind::AuthFailed, {}, f}; }
  [[nodiscard]] static TransportError of(RecordError e) { return {Kind::Record, {}, {}, e}; }

  [[nodiscard]] std::string to_string() const;
  // "TransportError::<Kind>".
  [[nodiscard]] std::string_view debug_name() const noexcept;
};

// ---- authentication record ------------------------------------------------------------------

inline constexpr std::size_t kAuthRecordLen = 26;
inline constexpr std::uint8_t kAuthRecordVersion = 1;
using AuthMask = std::array<std::uint8_t, kTlsExporterLen>;
using AuthRecordBytes = std::array<std::uint8_t, kAuthRecordLen>;

// Whole seconds since 1970-01-01 00:00:00 UTC; a clock before 1970 gives 0.
[[nodiscard]] std::uint64_t auth_timestamp(std::chrono::system_clock::time_point now) noexcept;

// The masked record: version 1, the UUID bytes, `timestamp` little-endian, padding length 0, each
// byte XORed with the same byte of `mask` (mask bytes 26 to 31 are unused).
[[nodiscard]] AuthRecordBytes build_auth_record(const Uuid& user, std::uint64_t timestamp, const AuthMask& mask) noexcept;

// How many more bytes the record needs after `received` (the masked bytes so far): the rest of
// the 26 fixed bytes, then the padding its length byte declares; 0 once it is complete or can
// already be refused (a wrong version). The padding is never longer than 255 bytes.
[[nodiscard]] std::size_t auth_record_missing(Bytes received, const AuthMask& mask) noexcept;

// The server's check of a received record (`received` holds everything the peer sent for it,
// possibly less than a whole record when the peer stopped early). Checks, in order: some bytes at
// all, the length, the version, the padding bytes, the user (compared in constant time with every
// allowed UUID) and the timestamp (at most `max_skew_seconds` from `now_unix`, either side).
// Returns the user.
[[nodiscard]] std::expected<Uuid, AuthFailure> check_auth_record(Bytes received, const AuthMask& mask,
                                                                 std::span<const Uuid> allowed_users,
                                                                 std::int64_t now_unix,
                                                                 std::uint64_t max_skew_seconds);

// ---- cloak records --------------------------------------------------------------------------

inline constexpr std::size_t kCloakRecordHeaderLen = 4;
inline constexpr std::size_t kMaxCloakFrameLen = 65535;

// The header of a record that carries `frame_len` bytes of frame and no padding; FrameTooLarge
// above 65535 bytes.
[[nodiscard]] std::expected<std::array<std::uint8_t, kCloakRecordHeaderLen>, RecordError> cloak_record_header(
    std::size_t frame_len) noexcept;

// The frame of one complete record (header, frame, padding). TooShort below 4 bytes,
// FrameTooLarge when F + P exceeds 65535, LengthMismatch when the size is not 4 + F + P.
[[nodiscard]] std::expected<Bytes, RecordError> decode_cloak_record(Bytes record) noexcept;

// Incoming cloak records from the decrypted TLS byte stream, as a core without I/O: the driver
// writes into input_space() and reports the count with commit_input(); next_frame() hands out one
// frame at a time. A header whose F + P exceeds 65535 is refused as soon as it is complete, before
// its body is read. Errors are final. Not thread-safe.
class CloakRecordReader {
 public:
  // Room for two largest records, so reads stay large while one record is being taken.
  static constexpr std::size_t kBufferLen = 2 * (kCloakRecordHeaderLen + kMaxCloakFrameLen);

  CloakRecordReader();
  // Never empty after next_frame() returned nullopt. Invalidates frames returned earlier.
  [[nodiscard]] std::span<std::uint8_t> input_space() noexcept;
  void commit_input(std::size_t n) noexcept;
  // Copies as much as fits; returns the count (tests, fuzzing).
  std::size_t feed(Bytes bytes) noexcept;
  // The next frame (valid until the next call), or nullopt when more input is needed.
  [[nodiscard]] std::expected<std::optional<Bytes>, RecordError> next_frame() noexcept;

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::optional<RecordError> error_;
};

// ---- drivers --------------------------------------------------------------------------------

// The next frame from `stream` through `reader` (view valid until the next call). Errors:
// Record (framing), Io (TLS read errors, "early eof" when the peer closed).
[[nodiscard]] asio::awaitable<std::expected<Bytes, TransportError>> read_cloak_frame(TlsRecordStream& stream,
                                                                                     CloakRecordReader& reader);

// Writes `bytes` (whole cloak records) completely through the TLS layer. Io on failure; the write
// direction is then broken for good.
[[nodiscard]] asio::awaitable<std::expected<void, TransportError>> write_cloak_bytes(TlsRecordStream& stream, Bytes bytes);

// Writes several pieces of whole cloak records at once (each starts a TLS record of its own), in as
// few socket writes as the socket allows. Io on failure, as write_cloak_bytes.
[[nodiscard]] asio::awaitable<std::expected<void, TransportError>> write_cloak_batch(TlsRecordStream& stream,
                                                                                     std::span<const Bytes> records);

// One frame as one cloak record (no padding). FrameTooLarge above 65535 bytes, before anything is
// written.
[[nodiscard]] asio::awaitable<std::expected<void, TransportError>> write_cloak_record(TlsRecordStream& stream, Bytes frame);

// The TLS exporter request that both ends use for the authentication mask.
[[nodiscard]] ExporterRequest cloak_exporter_request();

// An authenticated connection: the TLS stream, ready for cloak records in both directions.
struct CloakConnection {
  TlsRecordStream stream;
  SocketAddress peer;
};

// The client's connect: TCP connect to `server`, TCP_NODELAY (its failure fails the connect), the
// peer address, then keep-alive (25 s idle), 4 MiB socket buffers (failures ignored); the
// camouflage handshake with the cloak exporter; the authentication record for `user` stamped with
// the system clock, written through the TLS layer. `deadline` bounds all of it. Errors: Io
// (connect, socket options, writes, "timed out", "missing exported keying material"; the exporter
// output is a 32-byte array by type, so a wrong length cannot arrive) and Tls (the handshake
// error's text).
[[nodiscard]] asio::awaitable<std::expected<CloakConnection, TransportError>> connect_cloak(
    SocketAddress server, HandshakeParams tls, Uuid user, std::chrono::steady_clock::time_point deadline);

// What the server needs to accept a connection.
struct CloakServerAuth {
  ServerHandshakeConfig handshake;   // its exporter is set by accept_cloak
  std::vector<Uuid> allowed_users{};
  std::uint64_t max_clock_skew_seconds = 120;
  // The server's clock in Unix seconds; tests move it.
  std::function<std::int64_t()> unix_now{};
};

// An authenticated peer on the server: the stream and the user it proved to be.
struct AcceptedCloak {
  TlsRecordStream stream;
  Uuid user{};
};

// The server's accept of one TCP connection: socket options as the client sets them, the server
// handshake, then the authentication record read (its bytes exactly, nothing after it) and checked.
// `deadline` bounds all of it. Errors: Tls (handshake), AuthFailed (the check), Timeout (the
// record did not arrive in time), Io. The socket is closed on every failure, without a word to
// the peer.
[[nodiscard]] asio::awaitable<std::expected<AcceptedCloak, TransportError>> accept_cloak(
    TcpSocket socket, const CloakServerAuth& auth, std::chrono::steady_clock::time_point deadline);

}  // namespace ivek
