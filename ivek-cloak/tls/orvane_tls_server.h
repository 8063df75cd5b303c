// The server side of the camouflage TLS 1.3 handshake, for the companion server and for tests:
//
//   ServerHandshake   the socket-free core: client records in, server flights and a result out.
//   server_handshake  the asynchronous driver over a TCP socket.
//
// It answers the client of orvane_tls.h: X25519 only, one of 0x1301/0x1302/0x1303 by the
// configured preference, EncryptedExtensions, Certificate, CertificateVerify and Finished, and in
// "reality" mode the 16-byte signal in the ServerHello session_id computed with the server's
// long-term X25519 key over session_id bytes 16 to 31, which bind this ServerHello's random and key
// share. It follows the same transcript rules as the client: after a
// HelloRetryRequest the first ClientHello stays in the transcript whole, and in "reality" mode the
// ServerHello is hashed with the client's session_id in place of the signal.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ivek-cloak/tls/orvane_tls.h"
#include "ivek-cloak/tls/tls_certificate.h"
#include "ivek-cloak/tls/tls_fingerprint.h"
#include "ivek-cloak/tls/tls_record.h"
#include "ivek-cloak/tls/tls_record_io.h"
#include "ivek-crypto/x25519.h"

namespace ivek {

enum class ServerHandshakeErrorKind : std::uint8_t {
  kIo,                   // "orvane TLS server I/O: <error>"
  kBadClientHello,       // "bad ClientHello: <reason>"
  kUnexpectedRecord,     // "unexpected record type <t>"
  kNotTls13,             // "client does not offer TLS 1.3"
  kNoCommonCipherSuite,  // "no common cipher suite"
  kNoX25519KeyShare,     // "client offers no X25519 key share"
  kCookieMismatch,       // "second ClientHello does not echo the cookie"
  kDecryptFailed,        // "AEAD decrypt failed"
  kBadClientFinished,    // "client Finished invalid"
  kAlert,                // "TLS alert <level>/<description>"
  kSigningFailed,        // "CertificateVerify signing failed: <reason>"
  kAborted,              // "handshake aborted with an alert" (test misbehaviour)
};

struct ServerHandshakeError {
  ServerHandshakeErrorKind kind;
  std::string detail;
  std::uint16_t value = 0;  // record type, or (level << 8) | description of an alert

  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string_view debug_name() const noexcept;
  friend bool operator==(const ServerHandshakeError&, const ServerHandshakeError&) = default;
};

// Ways to break the protocol on purpose, so client tests can meet a server that does. Never set
// outside tests.
enum class ServerMisbehaviour : std::uint8_t {
  kNone,
  kRetryKeyShareSelectedGroup,  // HelloRetryRequest key_share in RFC 8446's 2-byte form
  kSecondHelloRetry,            // answers the second ClientHello with another HelloRetryRequest
  kCipherSuite1304,             // ServerHello names suite 0x1304
  kHybridGroup,                 // ServerHello key_share names group 0x11ec
  kChangeCipherSpec,            // a ChangeCipherSpec record between ServerHello and the flight
  kSplitFinished,               // the Finished message split across two records
  kBadFinished,                 // Finished verify_data with one bit flipped
  kPlaintextAlert,              // answers the ClientHello with a plaintext handshake_failure alert
  kShortSessionId,              // an 8-byte session_id in the ServerHello
};
[[nodiscard]] std::string_view to_string(ServerMisbehaviour m) noexcept;

struct ServerTestOptions {
  bool hello_retry = false;         // answer the first ClientHello with a HelloRetryRequest (with a cookie)
  bool new_session_ticket = false;  // send one NewSessionTicket right after the handshake
  bool single_record_flight = false;  // EncryptedExtensions..Finished in one record (else one record each)
  ServerMisbehaviour misbehaviour = ServerMisbehaviour::kNone;
  // Non-empty: sent as the ServerHello session_id in place of the echo or signal, as an on-path
  // relay does that replays a real server's signal over a key share of its own.
  std::vector<std::uint8_t> relayed_session_id{};
};

struct ServerHandshakeConfig {
  // DER certificates, end-entity first, and the key of the first one.
  std::vector<std::vector<std::uint8_t>> certificate_chain{};
  ServerSigningKey signing_key;
  // Suites in order of preference; the first one the client offers is chosen.
  std::vector<std::uint16_t> cipher_suites{tls::kAes128GcmSha256, tls::kAes256GcmSha384, tls::kChacha20Poly1305Sha256};
  // The long-term key of "reality" mode; absent: the session_id is echoed unchanged.
  std::optional<X25519Key> reality_private_key{};
  std::optional<ExporterRequest> exporter{};
  ServerTestOptions test{};
};

//   kReadClientHello ── ClientHello without an X25519 share (or test option) / HelloRetryRequest
//                       ──> kReadRetriedClientHello
//   kReadClientHello, kReadRetriedClientHello ── ClientHello / ServerHello .. Finished
//                       ──> kReadClientFinished
//   kReadClientFinished ── client Finished / [NewSessionTicket] ──> kDone
//   any state ── error ──> kFailed
enum class ServerHandshakeState : std::uint8_t {
  kReadClientHello,
  kReadRetriedClientHello,
  kReadClientFinished,
  kDone,
  kFailed,
};
[[nodiscard]] std::string_view to_string(ServerHandshakeState s) noexcept;

// The result of a server handshake: the keys (use server_reader() / server_writer()) and the name
// the client asked for.
struct ServerSessionKeys {
  TlsSessionKeys keys;
  std::string server_name;
};

// The server handshake as a core without I/O: feed each client record to on_record, send
// take_output() after each call, until kDone or kFailed; then take_result(). Movable; not
// thread-safe.
class ServerHandshake {
 public:
  // `random` supplies the server random, the ephemeral X25519 key and the cookie. The config is
  // copied.
  [[nodiscard]] static ServerHandshake start(ServerHandshakeConfig config, RandomSource random);

  ServerHandshake(ServerHandshake&&) noexcept;
  ServerHandshake& operator=(ServerHandshake&&) noexcept;
  ~ServerHandshake();

  [[nodiscard]] ServerHandshakeState state() const noexcept;
  [[nodiscard]] std::vector<std::uint8_t> take_output();
  // One record from the client; a protected record is decrypted in place. Ignored after the end.
  void on_record(const TlsRecordView& record);
  // The outcome once kDone or kFailed; can be taken once.
  [[nodiscard]] std::expected<ServerSessionKeys, ServerHandshakeError> take_result();

 private:
  struct Impl;
  explicit ServerHandshake(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

struct ServerTlsSession {
  TlsRecordStream stream;  // switched to application keys
  std::uint16_t cipher_suite = 0;
  std::optional<std::array<std::uint8_t, kTlsExporterLen>> exporter;
  std::string server_name;
};

// Runs the server handshake over an accepted socket, every read and write bounded by `deadline`
// ("orvane TLS server I/O: timed out"). The socket is closed when the handshake fails.
[[nodiscard]] asio::awaitable<std::expected<ServerTlsSession, ServerHandshakeError>> server_handshake(
    TcpSocket socket, ServerHandshakeConfig config, std::chrono::steady_clock::time_point deadline);

}  // namespace ivek
