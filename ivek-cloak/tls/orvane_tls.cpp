// The client handshake core. Map of this file:
//   error texts; message parsers (ServerHello fields, extension scan, Certificate,
//   CertificateVerify); the state handlers: read_server_hello (with the HelloRetryRequest branch),
//   read_encrypted_handshake, finish (server authentication, Finished, client Finished, REALITY
//   signal, application keys).
//
// Two deliberate departures from a stock RFC 8446 client, both required by the servers this
// client talks to: after a HelloRetryRequest the first ClientHello stays in the transcript as a
// whole message (no message_hash, §4.4.1), and the HelloRetryRequest key_share carries a group and
// an empty key_exchange (4 bytes) instead of the bare selected_group of §4.2.8.
#include "ivek-cloak/tls/orvane_tls.h"

#include <algorithm>
#include <cstdio>

#include "ivek-base/byte_reader.h"
#include "ivek-base/byte_writer.h"
#include "ivek-crypto/mlkem768.h"
#include "ivek-crypto/secure_memory.h"

namespace ivek {
namespace {

std::string hex4(std::uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", v);
  return buf;
}

HandshakeError alert_error(std::span<const std::uint8_t> body) {
  // A record too short to hold level and description is reported as 255/255.
  const std::uint16_t level = body.size() >= 2 ? body[0] : 255;
  const std::uint16_t description = body.size() >= 2 ? body[1] : 255;
  return {HandshakeErrorKind::kAlert, {}, static_cast<std::uint16_t>((level << 8) | description)};
}

HandshakeError group_error(std::uint16_t group) {
  return {HandshakeErrorKind::kUnsupportedNamedGroup, {}, group};
}

using Status = std::expected<void, HandshakeError>;

// Calls `f(type, data)` for each extension of a ServerHello / HelloRetryRequest list, stopping at
// the first error.
template <typename F>
Status for_each_extension(Bytes list, F&& f) {
  ByteReader r(list);
  while (!r.empty()) {
    auto type = r.u16be();
    std::optional<Bytes> data;
    if (type) data = r.u16_prefixed();
    if (!data) return std::unexpected(HandshakeError::parse("extension data overflow"));
    if (auto s = f(*type, *data); !s) return s;
  }
  return {};
}

bool confirms_tls13(Bytes supported_versions) {
  return supported_versions.size() >= 2 && supported_versions[0] == 0x03 && supported_versions[1] == 0x04;
}

// The fields of a ServerHello or HelloRetryRequest body after the random.
struct HelloFields {
  Bytes session_id;
  std::uint16_t cipher_suite = 0;
  Bytes extensions;
};

// Reads legacy_session_id_echo, cipher_suite, legacy_compression_method and the extension block.
// `check_suite` runs right after the suite is read, before the rest, so its error wins.
template <typename CheckSuite>
std::expected<HelloFields, HandshakeError> parse_hello_fields(Bytes body, CheckSuite&& check_suite) {
  ByteReader r(body);
  (void)r.skip(2 + tls::kRandomLen);
  HelloFields f;
  auto sid_len = r.u8();
  if (!sid_len) return std::unexpected(HandshakeError::parse("no session_id"));
  auto sid = r.bytes(*sid_len);
  if (!sid) return std::unexpected(HandshakeError::parse("session_id overflow"));
  f.session_id = *sid;
  auto suite = r.u16be();
  if (!suite) return std::unexpected(HandshakeError::parse("no cipher suite"));
  f.cipher_suite = *suite;
  if (auto s = check_suite(*suite); !s) return std::unexpected(std::move(s.error()));
  // The compression byte is not examined; a missing one is reported with the length after it.
  if (r.remaining() < 3) return std::unexpected(HandshakeError::parse("no extensions length"));
  (void)r.u8();
  auto ext = r.u16_prefixed();
  if (!ext) return std::unexpected(HandshakeError::parse("extensions overflow"));
  f.extensions = *ext;
  return f;
}

// The DER certificates of a Certificate message body (RFC 8446 §4.4.2), end-entity first.
std::expected<std::vector<std::vector<std::uint8_t>>, HandshakeError> parse_certificate(Bytes body) {
  if (body.empty()) return std::unexpected(HandshakeError::parse("Certificate handshake body is empty"));
  ByteReader r(body);
  auto context = r.u8_prefixed();
  std::optional<std::uint32_t> list_len;
  if (context) list_len = r.u24be();
  if (!list_len) return std::unexpected(HandshakeError::parse("Certificate handshake truncated (context/list length)"));
  auto list = r.bytes(*list_len);
  if (!list) return std::unexpected(HandshakeError::parse("Certificate list length overflow"));
  std::vector<std::vector<std::uint8_t>> chain;
  ByteReader lr(*list);
  while (!lr.empty()) {
    auto der_len = lr.u24be();
    if (!der_len) return std::unexpected(HandshakeError::parse("Certificate entry header truncated"));
    auto der = lr.bytes(*der_len);
    if (!der) return std::unexpected(HandshakeError::parse("Certificate entry length overflow"));
    auto ext_len = lr.u16be();
    if (!ext_len) return std::unexpected(HandshakeError::parse("Certificate extensions length truncated"));
    if (!lr.skip(*ext_len)) return std::unexpected(HandshakeError::parse("Certificate extensions overflow"));
    chain.emplace_back(der->begin(), der->end());
  }
  return chain;
}

// The message bytes of a handshake message: type, 3-byte length, body.
std::vector<std::uint8_t> handshake_message(std::uint8_t type, std::span<const std::uint8_t> body) {
  ByteWriter w(tls::kHandshakeHeaderLen + body.size());
  w.u8(type);
  w.u24be(static_cast<std::uint32_t>(body.size()));
  w.bytes(body);
  return std::move(w).take();
}

}  // namespace

std::string HandshakeError::to_string() const {
  switch (kind) {
    case HandshakeErrorKind::kIo:
      return "orvane TLS I/O: " + detail;
    case HandshakeErrorKind::kServerHelloParse:
      return "ServerHello parse: " + detail;
    case HandshakeErrorKind::kUnsupportedCipherSuite:
      return "unsupported cipher suite 0x" + hex4(value);
    case HandshakeErrorKind::kUnsupportedNamedGroup:
      return "unsupported named group 0x" + hex4(value);
    case HandshakeErrorKind::kDecryptFailed:
      return "AEAD decrypt failed";
    case HandshakeErrorKind::kServerFinishedInvalid:
      return "server Finished MAC invalid";
    case HandshakeErrorKind::kAlert:
      return "TLS alert " + std::to_string(value >> 8) + "/" + std::to_string(value & 0xff);
    case HandshakeErrorKind::kRealitySignalMissing:
      return "REALITY signal missing from session_id";
    case HandshakeErrorKind::kRealitySignalInvalid:
      return "REALITY signal HMAC verification failed";
    case HandshakeErrorKind::kCertificateVerification:
      return "certificate verification failed: " + detail;
  }
  return "handshake error";
}

std::string_view HandshakeError::debug_name() const noexcept {
  switch (kind) {
    case HandshakeErrorKind::kIo:
      return "HandshakeError::Io";
    case HandshakeErrorKind::kServerHelloParse:
      return "HandshakeError::ServerHelloParse";
    case HandshakeErrorKind::kUnsupportedCipherSuite:
      return "HandshakeError::UnsupportedCipherSuite";
    case HandshakeErrorKind::kUnsupportedNamedGroup:
      return "HandshakeError::UnsupportedNamedGroup";
    case HandshakeErrorKind::kDecryptFailed:
      return "HandshakeError::DecryptFailed";
    case HandshakeErrorKind::kServerFinishedInvalid:
      return "HandshakeError::ServerFinishedInvalid";
    case HandshakeErrorKind::kAlert:
      return "HandshakeError::Alert";
    case HandshakeErrorKind::kRealitySignalMissing:
      return "HandshakeError::RealitySignalMissing";
    case HandshakeErrorKind::kRealitySignalInvalid:
      return "HandshakeError::RealitySignalInvalid";
    case HandshakeErrorKind::kCertificateVerification:
      return "HandshakeError::CertificateVerification";
  }
  return "HandshakeError::?";
}

std::string_view to_string(ClientHandshakeState s) noexcept {
  switch (s) {
    case ClientHandshakeState::kReadServerHello:
      return "ReadServerHello";
    case ClientHandshakeState::kReadRetriedServerHello:
      return "ReadRetriedServerHello";
    case ClientHandshakeState::kReadEncryptedHandshake:
      return "ReadEncryptedHandshake";
    case ClientHandshakeState::kDone:
      return "Done";
    case ClientHandshakeState::kFailed:
      return "Failed";
  }
  return "?";
}

struct ClientHandshake::Impl {
  HandshakeParams params;
  RandomSource random;
  std::int64_t now_unix = 0;
  ClientHandshakeState state = ClientHandshakeState::kReadServerHello;
  std::vector<std::uint8_t> output;
  std::optional<std::expected<TlsSessionKeys, HandshakeError>> result;

  std::array<std::uint8_t, tls::kRandomLen> client_random{};
  std::array<std::uint8_t, tls::kMaxSessionIdLen> session_id{};
  X25519KeyPair x25519;
  std::vector<std::uint8_t> hybrid_share;  // empty, or the 1216-byte X25519MLKEM768 share

  // The hellos are kept as bytes until the ServerHello names the hash; a running hash after that.
  std::vector<std::uint8_t> hello_transcript;
  std::optional<TranscriptHash> transcript;
  std::optional<CipherSuite> suite;
  // As the server sent them, for the REALITY check: the session_id with its signal and binding, and
  // the ServerHello random and X25519 key the binding must name.
  std::vector<std::uint8_t> received_session_id;
  std::array<std::uint8_t, tls::kRandomLen> server_random{};
  X25519Key server_key_share{};
  HandshakeSecrets secrets;
  std::optional<RecordOpener> server_handshake_opener;

  // Server authentication, collected while the encrypted flight is read.
  bool certificate_seen = false;
  std::vector<std::vector<std::uint8_t>> chain;
  struct Signature {
    std::uint16_t scheme;
    std::vector<std::uint8_t> signature;
    SecretBytes transcript_hash;  // Hash(ClientHello..Certificate): what the server signed
  };
  std::optional<Signature> certificate_verify;

  [[nodiscard]] bool reality() const { return params.reality_key.has_value(); }
  [[nodiscard]] bool checks_certificate() const { return params.certificate_verifier != nullptr; }

  std::expected<void, HandshakeError> send_client_hello(std::optional<Bytes> cookie);
  void read_server_hello(const TlsRecordView& record);
  Status handle_hello_retry(Bytes message, Bytes body);
  Status handle_server_hello(Bytes message, Bytes body);
  void read_encrypted_handshake(const TlsRecordView& record);
  Status finish(Bytes verify_data, Bytes message);
  Status authenticate_server();
  void fail(HandshakeError e);
  void wipe();
};

std::expected<void, HandshakeError> ClientHandshake::Impl::send_client_hello(std::optional<Bytes> cookie) {
  ClientHelloInputs in{
      .client_random = client_random,
      .session_id = session_id,
      .x25519_public_key = x25519.public_key,
  };
  if (!hybrid_share.empty()) {
    in.hybrid_share = std::span<const std::uint8_t, tls::kX25519MlKem768ShareLen>(hybrid_share.data(),
                                                                                 tls::kX25519MlKem768ShareLen);
  }
  if (!params.server_name.empty()) in.server_name = params.server_name;
  in.cookie_extension = cookie;
  auto record = build_client_hello(params.profile, in, random);
  if (!record) return std::unexpected(HandshakeError::io(std::string(ivek::to_string(record.error()))));
  hello_transcript.insert(hello_transcript.end(), record->begin() + tls::kRecordHeaderLen, record->end());
  output.insert(output.end(), record->begin(), record->end());
  return {};
}

void ClientHandshake::Impl::fail(HandshakeError e) {
  state = ClientHandshakeState::kFailed;
  result = std::unexpected(std::move(e));
  wipe();
}

void ClientHandshake::Impl::wipe() {
  secure_zero(x25519.private_key);
  secrets = HandshakeSecrets{};
  server_handshake_opener.reset();
  transcript.reset();
  hello_transcript.clear();
}

// --- ServerHello ---------------------------------------------------------------------------------

void ClientHandshake::Impl::read_server_hello(const TlsRecordView& record) {
  if (record.content_type == tls::kContentChangeCipherSpec) return;  // middlebox compatibility, RFC 8446 §D.4
  if (record.content_type == tls::kContentAlert) return fail(alert_error(record.body));
  if (record.content_type != tls::kContentHandshake) {
    return fail(HandshakeError::parse("expected Handshake, got " + std::to_string(record.content_type)));
  }
  ByteReader r(record.body);
  auto type = r.u8();
  std::optional<std::uint32_t> len;
  if (type) len = r.u24be();
  if (!len) return fail(HandshakeError::parse("handshake too short"));
  if (*type != tls::kHandshakeServerHello) {
    return fail(HandshakeError::parse("expected ServerHello (2), got " + std::to_string(*type)));
  }
  auto body = r.bytes(*len);
  if (!body) return fail(HandshakeError::parse("ServerHello truncated"));
  if (body->size() < 2 + tls::kRandomLen) return fail(HandshakeError::parse("ServerHello body too short"));
  // Anything after the ServerHello in this record is ignored.
  const Bytes message = Bytes(record.body).first(tls::kHandshakeHeaderLen + *len);
  const Bytes random_field = body->subspan(2, tls::kRandomLen);
  const bool retry = std::ranges::equal(random_field, tls::kHelloRetryRequestRandom);
  Status s = retry ? handle_hello_retry(message, *body) : handle_server_hello(message, *body);
  if (!s) fail(std::move(s.error()));
}

Status ClientHandshake::Impl::handle_hello_retry(Bytes message, Bytes body) {
  if (state == ClientHandshakeState::kReadRetriedServerHello) {
    return std::unexpected(HandshakeError::parse("second HelloRetryRequest not allowed"));
  }
  auto fields = parse_hello_fields(body, [](std::uint16_t code) -> Status {
    if (cipher_suite_from_code(code)) return {};
    return std::unexpected(HandshakeError::parse("HelloRetryRequest cipher 0x" + hex4(code) + " not supported"));
  });
  if (!fields) return std::unexpected(std::move(fields.error()));
  bool tls13 = false;
  bool key_share = false;
  std::optional<Bytes> cookie;
  auto scanned = for_each_extension(fields->extensions, [&](std::uint16_t type, Bytes data) -> Status {
    switch (type) {
      case tls::kExtSupportedVersions:
        tls13 = tls13 || confirms_tls13(data);
        break;
      case tls::kExtCookie:
        cookie = data;
        break;
      case tls::kExtKeyShare: {
        if (data.size() != 4) return std::unexpected(HandshakeError::parse("HelloRetryRequest key_share must be 4 bytes"));
        ByteReader r(data);
        const std::uint16_t group = *r.u16be();
        if (group != tls::kGroupX25519) return std::unexpected(group_error(group));
        if (*r.u16be() != 0) {
          return std::unexpected(HandshakeError::parse("HelloRetryRequest key_share must have zero-length exchange"));
        }
        key_share = true;
        break;
      }
      default:
        break;
    }
    return {};
  });
  if (!scanned) return scanned;
  if (!tls13) return std::unexpected(HandshakeError::parse("HelloRetryRequest missing TLS 1.3 supported_versions"));
  if (!key_share) return std::unexpected(HandshakeError::parse("HelloRetryRequest missing key_share"));

  hello_transcript.insert(hello_transcript.end(), message.begin(), message.end());
  // The retried hello keeps client_random, session_id and the hybrid share; only the X25519 key is
  // new. The cookie is copied because the record it points into is about to be reused.
  const std::vector<std::uint8_t> cookie_copy = cookie ? std::vector<std::uint8_t>(cookie->begin(), cookie->end())
                                                       : std::vector<std::uint8_t>{};
  X25519Key priv{};
  random(priv);
  x25519 = x25519_from_private(priv);
  secure_zero(priv);
  if (auto sent = send_client_hello(cookie ? std::optional<Bytes>(cookie_copy) : std::nullopt); !sent) return sent;
  state = ClientHandshakeState::kReadRetriedServerHello;
  return {};
}

Status ClientHandshake::Impl::handle_server_hello(Bytes message, Bytes body) {
  auto fields = parse_hello_fields(body, [](std::uint16_t code) -> Status {
    if (cipher_suite_from_code(code)) return {};
    return std::unexpected(HandshakeError{HandshakeErrorKind::kUnsupportedCipherSuite, {}, code});
  });
  if (!fields) return std::unexpected(std::move(fields.error()));
  bool tls13 = false;
  std::optional<Bytes> server_key;
  auto scanned = for_each_extension(fields->extensions, [&](std::uint16_t type, Bytes data) -> Status {
    if (type == tls::kExtSupportedVersions) {
      tls13 = tls13 || confirms_tls13(data);
    } else if (type == tls::kExtKeyShare) {
      ByteReader r(data);
      if (data.size() < 4) return std::unexpected(HandshakeError::parse("key_share too short"));
      const std::uint16_t group = *r.u16be();
      // The hybrid share is offered for the fingerprint only; its decapsulation key is never kept,
      // so a server that picks it is refused like any other group.
      if (group != tls::kGroupX25519) return std::unexpected(group_error(group));
      const std::uint16_t key_len = *r.u16be();
      auto key = r.bytes(tls::kX25519KeyLen);
      if (key_len != tls::kX25519KeyLen || !key) return std::unexpected(HandshakeError::parse("X25519 key not 32 bytes"));
      server_key = *key;
    }
    return {};
  });
  if (!scanned) return scanned;
  if (!tls13) return std::unexpected(HandshakeError::parse("no supported_versions extension confirming TLS 1.3"));
  if (!server_key) return std::unexpected(HandshakeError::parse("no key_share"));

  suite = *cipher_suite_from_code(fields->cipher_suite);
  received_session_id.assign(fields->session_id.begin(), fields->session_id.end());
  std::ranges::copy(body.subspan(2, tls::kRandomLen), server_random.begin());
  std::ranges::copy(*server_key, server_key_share.begin());

  // In "reality" mode the server replaced the session_id echo with its signal, but hashes the hello
  // as if it had echoed the client's session_id; the transcript must use that form too.
  transcript.emplace(suite->hash);
  transcript->update(hello_transcript);
  hello_transcript.clear();
  if (reality()) {
    constexpr std::size_t kSessionIdAt = tls::kHandshakeHeaderLen + 2 + tls::kRandomLen;  // length byte
    if (body.size() <= 2 + tls::kRandomLen + 1 + tls::kMaxSessionIdLen || message[kSessionIdAt] != tls::kMaxSessionIdLen) {
      return std::unexpected(HandshakeError::parse("failed to normalize ServerHello session_id for transcript"));
    }
    transcript->update(message.first(kSessionIdAt + 1));
    transcript->update(session_id);
    transcript->update(message.subspan(kSessionIdAt + 1 + tls::kMaxSessionIdLen));
  } else {
    transcript->update(message);
  }

  auto shared = x25519_agree(x25519.private_key, server_key_share);
  // A small-order server key gives an all-zero secret that an observer could compute too
  // (RFC 8446 §7.4.2: abort).
  if (!shared) return std::unexpected(HandshakeError::parse(std::string(ivek::to_string(shared.error()))));
  secrets = derive_handshake_secrets(suite->hash, *shared, transcript->current());
  secure_zero(*shared);
  server_handshake_opener.emplace(derive_traffic_keys(*suite, secrets.server_traffic));
  state = ClientHandshakeState::kReadEncryptedHandshake;
  return {};
}

// --- encrypted handshake ---------------------------------------------------------------------

void ClientHandshake::Impl::read_encrypted_handshake(const TlsRecordView& record) {
  if (record.content_type == tls::kContentChangeCipherSpec) return;
  if (record.content_type == tls::kContentAlert) return fail(alert_error(record.body));
  if (record.content_type != tls::kContentApplicationData) {
    return fail(HandshakeError::parse("expected app_data for encrypted HS, got " + std::to_string(record.content_type)));
  }
  auto inner = server_handshake_opener->open_record(record.header, record.body);
  if (!inner) return fail({HandshakeErrorKind::kDecryptFailed, {}});
  if (inner->content_type == 0) return fail(HandshakeError::parse("empty inner plaintext"));
  // Handshake messages never span records here: each must lie whole inside this one.
  ByteReader r(inner->data);
  while (!r.empty()) {
    const Bytes rest = r.rest();
    if (r.remaining() < tls::kHandshakeHeaderLen) {
      return fail(HandshakeError::parse("truncated HS message header in encrypted record"));
    }
    const std::uint8_t type = *r.u8();
    const std::uint32_t len = *r.u24be();
    auto body = r.bytes(len);
    if (!body) return fail(HandshakeError::parse("HS message length overflows record payload"));
    const Bytes message = rest.first(tls::kHandshakeHeaderLen + len);
    Status s;
    switch (type) {
      case tls::kHandshakeFinished:
        if (s = finish(*body, message); !s) fail(std::move(s.error()));
        return;  // the Finished ends the server's flight; nothing after it is read
      case tls::kHandshakeCertificate:
        if (checks_certificate()) {
          auto chain_or = parse_certificate(*body);
          if (!chain_or) return fail(std::move(chain_or.error()));
          chain = std::move(*chain_or);
          certificate_seen = true;
        }
        break;
      case tls::kHandshakeCertificateVerify:
        if (checks_certificate()) {
          ByteReader cv(*body);
          auto scheme = cv.u16be();
          std::optional<Bytes> sig;
          if (scheme) sig = cv.u16_prefixed();
          if (!sig || !cv.empty()) return fail(HandshakeError::certificate("malformed CertificateVerify message"));
          certificate_verify = Signature{*scheme, {sig->begin(), sig->end()}, transcript->current()};
        }
        break;
      default:
        break;
    }
    transcript->update(message);
  }
}

Status ClientHandshake::Impl::authenticate_server() {
  if (!certificate_seen) return std::unexpected(HandshakeError::certificate("missing Certificate message in TLS handshake"));
  if (chain.empty()) return std::unexpected(HandshakeError::certificate("server sent empty certificate chain"));
  std::vector<std::span<const std::uint8_t>> ders(chain.begin(), chain.end());
  auto leaf_key = params.certificate_verifier->verify_chain(ders, params.server_name, now_unix);
  if (!leaf_key) return std::unexpected(HandshakeError::certificate(std::move(leaf_key.error())));
  // A chain proves nothing unless the server also signed this handshake with the leaf's key.
  if (!certificate_verify) return std::unexpected(HandshakeError::certificate("missing CertificateVerify message"));
  if (auto ok = leaf_key->verify_certificate_verify(certificate_verify->scheme, certificate_verify->signature,
                                                    certificate_verify->transcript_hash);
      !ok) {
    return std::unexpected(HandshakeError::certificate("CertificateVerify: " + ok.error()));
  }
  return {};
}

Status ClientHandshake::Impl::finish(Bytes verify_data, Bytes message) {
  const HashKind kind = suite->hash;
  const SecretBytes before_finished = transcript->current();
  if (checks_certificate()) {
    if (auto s = authenticate_server(); !s) return s;
  }
  const SecretBytes expected = finished_verify_data(kind, secrets.server_traffic, before_finished);
  if (!constant_time_equal(verify_data, expected)) {
    return std::unexpected(HandshakeError{HandshakeErrorKind::kServerFinishedInvalid, {}});
  }
  transcript->update(message);
  const SecretBytes finished_hash = transcript->current();
  const ApplicationSecrets app = derive_application_secrets(kind, secrets.handshake_secret, finished_hash);

  // The client Finished is the only record sent under the client handshake key (sequence 0). No
  // ChangeCipherSpec goes before it.
  const SecretBytes client_verify = finished_verify_data(kind, secrets.client_traffic, finished_hash);
  const std::vector<std::uint8_t> finished = handshake_message(tls::kHandshakeFinished, client_verify);
  RecordSealer sealer(derive_traffic_keys(*suite, secrets.client_traffic));
  const std::size_t at = output.size();
  output.resize(at + sealed_record_len(finished.size()));
  if (auto sealed = sealer.seal_record(tls::kContentHandshake, finished, std::span(output).subspan(at)); !sealed) {
    return std::unexpected(HandshakeError::io(sealed.error().to_string()));
  }

  // The REALITY signal is checked with the key of the ClientHello the server answered. A valid
  // signal alone proves only that the real server saw this ClientHello: an on-path relay could pass
  // the hello on and answer with the real server's session_id over a key share of its own. So the
  // signal must also cover, in session_id bytes 16 to 31, the random and key share received here.
  if (reality()) {
    if (received_session_id.size() < kRealitySignalLen) {
      return std::unexpected(HandshakeError{HandshakeErrorKind::kRealitySignalMissing, {}});
    }
    auto shared = x25519_agree(x25519.private_key, *params.reality_key);
    bool valid = false;
    if (shared && received_session_id.size() == kRealitySignalLen + kRealityBindingLen) {
      const auto signal = reality_signal(client_random, *shared, received_session_id);
      const auto binding = reality_key_share_binding(server_random, tls::kGroupX25519, server_key_share);
      const Bytes received(received_session_id);
      // Both compared in full before deciding, so the time taken says nothing about which failed.
      const bool signal_ok = constant_time_equal(signal, received.first(kRealitySignalLen));
      const bool binding_ok = constant_time_equal(binding, received.subspan(kRealitySignalLen));
      valid = signal_ok & binding_ok;
    }
    if (shared) secure_zero(*shared);
    if (!valid) return std::unexpected(HandshakeError{HandshakeErrorKind::kRealitySignalInvalid, {}});
  }

  TlsSessionKeys keys{
      .suite = *suite,
      .client_write = derive_traffic_keys(*suite, app.client_traffic),
      .server_write = derive_traffic_keys(*suite, app.server_traffic),
      .client_sequence = 0,
      .server_sequence = 0,
      .exporter = std::nullopt,
  };
  if (params.exporter) {
    keys.exporter = tls_exporter(kind, app.exporter_master, params.exporter->label, params.exporter->context);
  }
  result = std::move(keys);
  state = ClientHandshakeState::kDone;
  wipe();
  return {};
}

// --- public surface --------------------------------------------------------------------------

std::expected<ClientHandshake, HandshakeError> ClientHandshake::start(HandshakeParams params, RandomSource random,
                                                                      std::int64_t now_unix) {
  // HkdfLabel holds "tls13 " + label in 255 bytes (RFC 8446 §7.1).
  if (params.exporter && params.exporter->label.size() > 249) {
    return std::unexpected(HandshakeError::io("exporter label longer than 249 bytes"));
  }
  auto impl = std::make_unique<Impl>();
  Impl& s = *impl;
  s.params = std::move(params);
  s.random = std::move(random);
  s.now_unix = now_unix;
  s.random(s.client_random);
  X25519Key priv{};
  s.random(priv);
  s.x25519 = x25519_from_private(priv);
  secure_zero(priv);
  // "reality" servers recognise their clients by an all-zero session_id; a "standard" client looks
  // like a browser in middlebox compatibility mode (RFC 8446 §D.4).
  if (!s.reality()) s.random(s.session_id);
  if (std::ranges::find(s.params.profile.supported_groups, tls::kGroupX25519MlKem768) !=
      s.params.profile.supported_groups.end()) {
    MlKemSeed d{};
    MlKemSeed z{};
    s.random(d);
    s.random(z);
    const MlKem768KeyPair kem = mlkem768_keygen_internal(d, z);
    secure_zero(d);
    secure_zero(z);
    s.hybrid_share.assign(kem.encapsulation_key.begin(), kem.encapsulation_key.end());
    s.hybrid_share.insert(s.hybrid_share.end(), s.x25519.public_key.begin(), s.x25519.public_key.end());
  }
  if (auto sent = s.send_client_hello(std::nullopt); !sent) return std::unexpected(std::move(sent.error()));
  return ClientHandshake(std::move(impl));
}

ClientHandshake::ClientHandshake(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
ClientHandshake::ClientHandshake(ClientHandshake&&) noexcept = default;
ClientHandshake& ClientHandshake::operator=(ClientHandshake&&) noexcept = default;
ClientHandshake::~ClientHandshake() = default;

ClientHandshakeState ClientHandshake::state() const noexcept { return impl_->state; }

std::vector<std::uint8_t> ClientHandshake::take_output() { return std::exchange(impl_->output, {}); }

void ClientHandshake::on_record(const TlsRecordView& record) {
  switch (impl_->state) {
    case ClientHandshakeState::kReadServerHello:
    case ClientHandshakeState::kReadRetriedServerHello:
      return impl_->read_server_hello(record);
    case ClientHandshakeState::kReadEncryptedHandshake:
      return impl_->read_encrypted_handshake(record);
    case ClientHandshakeState::kDone:
    case ClientHandshakeState::kFailed:
      return;
  }
}

std::expected<TlsSessionKeys, HandshakeError> ClientHandshake::take_result() {
  if (!impl_->result) return std::unexpected(HandshakeError::io("handshake not finished"));
  auto r = std::move(*impl_->result);
  impl_->result.reset();
  return r;
}

}  // namespace ivek
