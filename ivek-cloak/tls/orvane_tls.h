// The client side of the camouflage TLS 1.3 handshake (RFC 8446, one key exchange: X25519; no
// resumption, no 0-RTT, no client certificates):
//
//   ClientHandshake   the socket-free core: records in, bytes to send and a result out.
//   client_handshake  the asynchronous driver that runs the core over a TCP socket and hands the
//                     finished session to the record layer.
//
// The server is authenticated either by its certificate chain ("standard" mode: public roots, one
// pinned certificate, or no check) or by a 16-byte HMAC signal in its ServerHello session_id
// computed with the server's long-term X25519 key ("reality" mode); the signal also covers session_id
// bytes 16 to 31, which must bind the ServerHello's own random and key share.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ivek-cloak/tls/orvane_tls_key_schedule.h"
#include "ivek-cloak/tls/tls_certificate.h"
#include "ivek-cloak/tls/tls_fingerprint.h"
#include "ivek-cloak/tls/tls_record.h"
#include "ivek-cloak/tls/tls_record_io.h"
#include "ivek-crypto/traffic_keys.h"
#include "ivek-crypto/x25519.h"

namespace ivek {

enum class HandshakeErrorKind : std::uint8_t {
  kIo,                       // "orvane TLS I/O: <error>"
  kServerHelloParse,         // "ServerHello parse: <message>"
  kUnsupportedCipherSuite,   // "unsupported cipher suite 0x<hhhh>"
  kUnsupportedNamedGroup,    // "unsupported named group 0x<hhhh>"
  kDecryptFailed,            // "AEAD decrypt failed"
  kServerFinishedInvalid,    // "server Finished MAC invalid"
  kAlert,                    // "TLS alert <level>/<description>"
  kRealitySignalMissing,     // "REALITY signal missing from session_id"
  kRealitySignalInvalid,     // "REALITY signal HMAC verification failed"
  kCertificateVerification,  // "certificate verification failed: <reason>"
};

// A failed handshake. `detail` carries the I/O message, the parse message or the certificate
// reason; `value` the suite or group code, or for an alert (level << 8) | description.
struct HandshakeError {
  HandshakeErrorKind kind;
  std::string detail;
  std::uint16_t value = 0;

  [[nodiscard]] static HandshakeError io(std::string message) { return {HandshakeErrorKind::kIo, std::move(message)}; }
  [[nodiscard]] static HandshakeError parse(std::string message) {
    return {HandshakeErrorKind::kServerHelloParse, std::move(message)};
  }
  [[nodiscard]] static HandshakeError certificate(std::string reason) {
    return {HandshakeErrorKind::kCertificateVerification, std::move(reason)};
  }

  // The display text, e.g. "unsupported cipher suite 0x1304".
  [[nodiscard]] std::string to_string() const;
  // "HandshakeError::<Kind>", for diagnostics and test output.
  [[nodiscard]] std::string_view debug_name() const noexcept;
  friend bool operator==(const HandshakeError&, const HandshakeError&) = default;
};

// TLS exporter input (RFC 8446 §7.5); the output is always kTlsExporterLen (32) bytes.
struct ExporterRequest {
  std::string label;  // at most 249 bytes
  std::vector<std::uint8_t> context;
};

// What one handshake needs to know.
struct HandshakeParams {
  // server_name for the ClientHello and for certificate checks: the upstream's host name in
  // "standard" mode, the masquerade domain in "reality" mode. May be empty (no extension).
  std::string server_name;
  // How the chain is checked, shared by every handshake to the same upstream (see
  // CertificateVerifier::create); null means no check, and the Certificate message is skipped
  // entirely. Whenever a check is configured the CertificateVerify signature is verified too.
  std::shared_ptr<const CertificateVerifier> certificate_verifier;
  // The server's long-term X25519 public key: present exactly in "reality" mode.
  std::optional<X25519Key> reality_key;
  FingerprintProfile profile = browser_profile();
  std::optional<ExporterRequest> exporter;
};

// What the record layer needs after the handshake: both directions' application keys with the
// sequence numbers of their next records, the suite and the exporter output.
struct TlsSessionKeys {
  CipherSuite suite;
  TrafficKeys client_write;
  TrafficKeys server_write;
  std::uint64_t client_sequence = 0;
  std::uint64_t server_sequence = 0;
  std::optional<std::array<std::uint8_t, kTlsExporterLen>> exporter{};

  // The client's halves for TlsRecordStream::start_application / TlsRecordReader / Writer.
  [[nodiscard]] RecordOpener client_reader() const { return RecordOpener(server_write, server_sequence); }
  [[nodiscard]] RecordSealer client_writer() const { return RecordSealer(client_write, client_sequence); }
  // The server's halves.
  [[nodiscard]] RecordOpener server_reader() const { return RecordOpener(client_write, client_sequence); }
  [[nodiscard]] RecordSealer server_writer() const { return RecordSealer(server_write, server_sequence); }
};

//   start ── ClientHello 1 ──> kReadServerHello
//   kReadServerHello ── HelloRetryRequest / ClientHello 2 ──> kReadRetriedServerHello
//   kReadServerHello, kReadRetriedServerHello ── ServerHello ──> kReadEncryptedHandshake
//   kReadEncryptedHandshake ── EncryptedExtensions, Certificate, CertificateVerify, ... ──> itself
//   kReadEncryptedHandshake ── Finished / client Finished ──> kDone
//   any state ── error ──> kFailed
enum class ClientHandshakeState : std::uint8_t {
  kReadServerHello,
  kReadRetriedServerHello,
  kReadEncryptedHandshake,
  kDone,
  kFailed,
};
[[nodiscard]] std::string_view to_string(ClientHandshakeState s) noexcept;

// The handshake as a core without I/O. Usage: `start`, send take_output(), then for each server
// record (ChangeCipherSpec records may be passed or dropped) call on_record and send take_output()
// again, until the state is kDone or kFailed; then take_result(). The client Finished may be
// pending output together with a final error (a REALITY check fails only after it was sent).
// Movable; not thread-safe. Secrets are wiped when they are no longer needed.
class ClientHandshake {
 public:
  // Draws client_random, the X25519 key, the session_id (zeros in "reality" mode) and, when the
  // profile offers group 0x11ec, an ML-KEM-768 key for the hybrid share, all from `random`; builds
  // ClientHello 1. `now_unix` is the time at which certificates are checked. Fails only when the
  // hello cannot be built (a server name above 255 bytes) or the exporter label is too long, as
  // kIo with the reason.
  [[nodiscard]] static std::expected<ClientHandshake, HandshakeError> start(HandshakeParams params,
                                                                           RandomSource random,
                                                                           std::int64_t now_unix);

  ClientHandshake(ClientHandshake&&) noexcept;
  ClientHandshake& operator=(ClientHandshake&&) noexcept;
  ~ClientHandshake();

  [[nodiscard]] ClientHandshakeState state() const noexcept;

  // Bytes to write to the server before reading more; empties the buffer.
  [[nodiscard]] std::vector<std::uint8_t> take_output();

  // One record from the server. `record.body` is decrypted in place. Ignored after kDone/kFailed.
  void on_record(const TlsRecordView& record);

  // The outcome once the state is kDone or kFailed (otherwise a kIo "handshake not finished"
  // error). Can be taken once.
  [[nodiscard]] std::expected<TlsSessionKeys, HandshakeError> take_result();

 private:
  struct Impl;
  explicit ClientHandshake(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

// A finished client session: the record stream, switched to application keys, that now carries
// application data (tls_read / tls_write), the negotiated suite and the exporter output.
struct TlsSession {
  TlsRecordStream stream;
  std::uint16_t cipher_suite = 0;
  std::optional<std::array<std::uint8_t, kTlsExporterLen>> exporter;
};

// Runs the handshake over a connected socket: writes every flight completely, reads each record
// with `deadline` as the limit, and returns the session or the error. On a timeout or socket error
// the error is kIo ("orvane TLS I/O: timed out", "... early eof", ...). The socket is closed when
// the handshake fails. Certificates are checked at the system clock's current time.
[[nodiscard]] asio::awaitable<std::expected<TlsSession, HandshakeError>> client_handshake(
    TcpSocket socket, HandshakeParams params, std::chrono::steady_clock::time_point deadline);

}  // namespace ivek
