// The server handshake core. Map of this file: error texts; message builders (hellos, the
// encrypted flight, NewSessionTicket); the state handlers read_client_hello (with the
// HelloRetryRequest branch and the server flight) and read_client_finished.
#include "ivek-cloak/tls/orvane_tls_server.h"

#include <algorithm>

#include "ivek-base/byte_reader.h"
#include "ivek-base/byte_writer.h"
#include "ivek-cloak/tls/client_hello_parser.h"
#include "ivek-crypto/secure_memory.h"

namespace ivek {
namespace {

constexpr std::uint16_t kRecordVersion = tls::kVersionTls12;
constexpr std::size_t kRetryCookieLen = 16;
constexpr std::size_t kShortSessionIdLen = 8;
// handshake_failure (RFC 8446 §6.2) at level fatal.
constexpr std::uint8_t kAlertFatal = 2;
constexpr std::uint8_t kAlertHandshakeFailure = 40;

// One handshake message: type, 3-byte length, the body written by `body(w)`.
template <typename F>
std::vector<std::uint8_t> handshake_message(std::uint8_t type, F&& body) {
  ByteWriter w;
  w.u8(type);
  const auto len = w.begin_prefixed(3);
  body(w);
  (void)w.end_prefixed(len);  // every message built here is far below 2^24 bytes
  return std::move(w).take();
}

template <typename F>
void extension(ByteWriter& w, std::uint16_t type, F&& data) {
  w.u16be(type);
  const auto len = w.begin_prefixed(2);
  data();
  (void)w.end_prefixed(len);
}

void append_plaintext_record(std::vector<std::uint8_t>& out, std::uint8_t type, std::span<const std::uint8_t> body) {
  ByteWriter w(tls::kRecordHeaderLen + body.size());
  w.u8(type);
  w.u16be(kRecordVersion);
  w.u16be(static_cast<std::uint16_t>(body.size()));
  w.bytes(body);
  const auto& v = w.view();
  out.insert(out.end(), v.begin(), v.end());
}

struct HelloContents {
  std::span<const std::uint8_t> random;
  std::span<const std::uint8_t> session_id;
  std::uint16_t cipher_suite;
  std::uint16_t group;
  std::span<const std::uint8_t> key_exchange;  // ServerHello only
  bool retry = false;
  // HelloRetryRequest: key_share as RFC 8446's bare selected_group instead of group + empty key.
  bool selected_group_form = false;
  std::span<const std::uint8_t> cookie;  // HelloRetryRequest only; empty: no cookie extension
};

// A ServerHello or HelloRetryRequest (RFC 8446 §4.1.3, §4.1.4).
std::vector<std::uint8_t> server_hello(const HelloContents& c) {
  return handshake_message(tls::kHandshakeServerHello, [&](ByteWriter& w) {
    w.u16be(tls::kVersionTls12);
    w.bytes(c.random);
    w.u8(static_cast<std::uint8_t>(c.session_id.size()));
    w.bytes(c.session_id);
    w.u16be(c.cipher_suite);
    w.u8(0);  // legacy_compression_method
    const auto exts = w.begin_prefixed(2);
    extension(w, tls::kExtSupportedVersions, [&] { w.u16be(tls::kVersionTls13); });
    extension(w, tls::kExtKeyShare, [&] {
      w.u16be(c.group);
      if (c.retry && c.selected_group_form) return;
      w.u16be(static_cast<std::uint16_t>(c.key_exchange.size()));
      w.bytes(c.key_exchange);
    });
    if (!c.cookie.empty()) {
      extension(w, tls::kExtCookie, [&] {
        w.u16be(static_cast<std::uint16_t>(c.cookie.size()));
        w.bytes(c.cookie);
      });
    }
    (void)w.end_prefixed(exts);
  });
}

}  // namespace

std::string ServerHandshakeError::to_string() const {
  switch (kind) {
    case ServerHandshakeErrorKind::kIo:
      return "orvane TLS server I/O: " + detail;
    case ServerHandshakeErrorKind::kBadClientHello:
      return "bad ClientHello: " + detail;
    case ServerHandshakeErrorKind::kUnexpectedRecord:
      return "unexpected record type " + std::to_string(value);
    case ServerHandshakeErrorKind::kNotTls13:
      return "client does not offer TLS 1.3";
    case ServerHandshakeErrorKind::kNoCommonCipherSuite:
      return "no common cipher suite";
    case ServerHandshakeErrorKind::kNoX25519KeyShare:
      return "client offers no X25519 key share";
    case ServerHandshakeErrorKind::kCookieMismatch:
      return "second ClientHello does not echo the cookie";
    case ServerHandshakeErrorKind::kDecryptFailed:
      return "AEAD decrypt failed";
    case ServerHandshakeErrorKind::kBadClientFinished:
      return "client Finished invalid";
    case ServerHandshakeErrorKind::kAlert:
      return "TLS alert " + std::to_string(value >> 8) + "/" + std::to_string(value & 0xff);
    case ServerHandshakeErrorKind::kSigningFailed:
      return "CertificateVerify signing failed: " + detail;
    case ServerHandshakeErrorKind::kAborted:
      return "handshake aborted with an alert";
  }
  return "server handshake error";
}

std::string_view ServerHandshakeError::debug_name() const noexcept {
  switch (kind) {
    case ServerHandshakeErrorKind::kIo:
      return "ServerHandshakeError::Io";
    case ServerHandshakeErrorKind::kBadClientHello:
      return "ServerHandshakeError::BadClientHello";
    case ServerHandshakeErrorKind::kUnexpectedRecord:
      return "ServerHandshakeError::UnexpectedRecord";
    case ServerHandshakeErrorKind::kNotTls13:
      return "ServerHandshakeError::NotTls13";
    case ServerHandshakeErrorKind::kNoCommonCipherSuite:
      return "ServerHandshakeError::NoCommonCipherSuite";
    case ServerHandshakeErrorKind::kNoX25519KeyShare:
      return "ServerHandshakeError::NoX25519KeyShare";
    case ServerHandshakeErrorKind::kCookieMismatch:
      return "ServerHandshakeError::CookieMismatch";
    case ServerHandshakeErrorKind::kDecryptFailed:
      return "ServerHandshakeError::DecryptFailed";
    case ServerHandshakeErrorKind::kBadClientFinished:
      return "ServerHandshakeError::BadClientFinished";
    case ServerHandshakeErrorKind::kAlert:
      return "ServerHandshakeError::Alert";
    case ServerHandshakeErrorKind::kSigningFailed:
      return "ServerHandshakeError::SigningFailed";
    case ServerHandshakeErrorKind::kAborted:
      return "ServerHandshakeError::Aborted";
  }
  return "ServerHandshakeError::?";
}

std::string_view to_string(ServerMisbehaviour m) noexcept {
  switch (m) {
    case ServerMisbehaviour::kNone:
      return "None";
    case ServerMisbehaviour::kRetryKeyShareSelectedGroup:
      return "RetryKeyShareSelectedGroup";
    case ServerMisbehaviour::kSecondHelloRetry:
      return "SecondHelloRetry";
    case ServerMisbehaviour::kCipherSuite1304:
      return "CipherSuite1304";
    case ServerMisbehaviour::kHybridGroup:
      return "HybridGroup";
    case ServerMisbehaviour::kChangeCipherSpec:
      return "ChangeCipherSpec";
    case ServerMisbehaviour::kSplitFinished:
      return "SplitFinished";
    case ServerMisbehaviour::kBadFinished:
      return "BadFinished";
    case ServerMisbehaviour::kPlaintextAlert:
      return "PlaintextAlert";
    case ServerMisbehaviour::kShortSessionId:
      return "ShortSessionId";
  }
  return "?";
}

std::string_view to_string(ServerHandshakeState s) noexcept {
  switch (s) {
    case ServerHandshakeState::kReadClientHello:
      return "ReadClientHello";
    case ServerHandshakeState::kReadRetriedClientHello:
      return "ReadRetriedClientHello";
    case ServerHandshakeState::kReadClientFinished:
      return "ReadClientFinished";
    case ServerHandshakeState::kDone:
      return "Done";
    case ServerHandshakeState::kFailed:
      return "Failed";
  }
  return "?";
}

struct ServerHandshake::Impl {
  explicit Impl(ServerHandshakeConfig c) : config(std::move(c)) {}

  ServerHandshakeConfig config;
  RandomSource random;
  ServerHandshakeState state = ServerHandshakeState::kReadClientHello;
  std::vector<std::uint8_t> output;
  std::optional<std::expected<ServerSessionKeys, ServerHandshakeError>> result;

  std::vector<std::uint8_t> hello_transcript;  // until the suite of the ServerHello is known
  std::optional<TranscriptHash> transcript;
  std::optional<CipherSuite> suite;
  std::vector<std::uint8_t> cookie;
  std::string server_name;
  HandshakeSecrets secrets;
  ApplicationSecrets application;
  SecretBytes client_finished;  // the verify_data the client must send
  std::optional<RecordOpener> client_handshake_opener;

  void fail(ServerHandshakeErrorKind kind, std::string detail = {}, std::uint16_t value = 0) {
    state = ServerHandshakeState::kFailed;
    result = std::unexpected(ServerHandshakeError{kind, std::move(detail), value});
    secrets = HandshakeSecrets{};
    application = ApplicationSecrets{};
    client_handshake_opener.reset();
  }
  void fail_alert(std::span<const std::uint8_t> body) {
    const std::uint16_t level = body.size() >= 2 ? body[0] : 255;
    const std::uint16_t description = body.size() >= 2 ? body[1] : 255;
    fail(ServerHandshakeErrorKind::kAlert, {}, static_cast<std::uint16_t>((level << 8) | description));
  }

  void read_client_hello(const TlsRecordView& record);
  void send_hello_retry(const ClientHello& hello, std::uint16_t suite_code);
  void send_server_flight(const ClientHello& hello, const CipherSuite& chosen, Bytes client_key);
  void read_client_finished(const TlsRecordView& record);
};

void ServerHandshake::Impl::read_client_hello(const TlsRecordView& record) {
  if (record.content_type == tls::kContentChangeCipherSpec) return;
  if (record.content_type == tls::kContentAlert) return fail_alert(record.body);
  if (record.content_type != tls::kContentHandshake) {
    return fail(ServerHandshakeErrorKind::kUnexpectedRecord, {}, record.content_type);
  }
  auto hello = parse_client_hello(record.body);
  if (!hello) return fail(ServerHandshakeErrorKind::kBadClientHello, std::string(to_string(hello.error())));
  const bool first = state == ServerHandshakeState::kReadClientHello;
  if (first && config.test.misbehaviour == ServerMisbehaviour::kPlaintextAlert) {
    const std::array<std::uint8_t, 2> alert{kAlertFatal, kAlertHandshakeFailure};
    append_plaintext_record(output, tls::kContentAlert, alert);
    return fail(ServerHandshakeErrorKind::kAborted);
  }
  if (!hello->offers_tls13()) return fail(ServerHandshakeErrorKind::kNotTls13);
  std::optional<CipherSuite> chosen;
  for (std::uint16_t code : config.cipher_suites) {
    if (std::ranges::find(hello->cipher_suites, code) == hello->cipher_suites.end()) continue;
    if (auto s = cipher_suite_from_code(code)) {
      chosen = *s;
      break;
    }
  }
  if (!chosen) return fail(ServerHandshakeErrorKind::kNoCommonCipherSuite);
  const KeyShareEntry* share = hello->key_share_for(tls::kGroupX25519);
  const bool usable_share = share != nullptr && share->key_exchange.size() == tls::kX25519KeyLen;
  const bool offers_x25519 =
      std::ranges::find(hello->supported_groups, tls::kGroupX25519) != hello->supported_groups.end();

  if (first) {
    server_name = std::string(hello->server_name.value_or(std::string_view{}));
    if (config.test.hello_retry || (!usable_share && offers_x25519)) {
      send_hello_retry(*hello, chosen->code);
      state = ServerHandshakeState::kReadRetriedClientHello;
      return;
    }
  } else {
    if (config.test.misbehaviour == ServerMisbehaviour::kSecondHelloRetry) {
      return send_hello_retry(*hello, chosen->code);
    }
    if (!hello->cookie || !std::ranges::equal(*hello->cookie, cookie)) {
      return fail(ServerHandshakeErrorKind::kCookieMismatch);
    }
  }
  if (!usable_share) return fail(ServerHandshakeErrorKind::kNoX25519KeyShare);
  send_server_flight(*hello, *chosen, share->key_exchange);
}

void ServerHandshake::Impl::send_hello_retry(const ClientHello& hello, std::uint16_t suite_code) {
  if (cookie.empty()) {
    cookie.resize(kRetryCookieLen);
    random(cookie);
  }
  const std::vector<std::uint8_t> retry = server_hello({
      .random = tls::kHelloRetryRequestRandom,
      .session_id = hello.session_id,
      .cipher_suite = suite_code,
      .group = tls::kGroupX25519,
      .key_exchange = {},
      .retry = true,
      .selected_group_form = config.test.misbehaviour == ServerMisbehaviour::kRetryKeyShareSelectedGroup,
      .cookie = cookie,
  });
  // The first ClientHello stays in the transcript whole, as the client keeps it.
  hello_transcript.insert(hello_transcript.end(), hello.message.begin(), hello.message.end());
  hello_transcript.insert(hello_transcript.end(), retry.begin(), retry.end());
  append_plaintext_record(output, tls::kContentHandshake, retry);
}

void ServerHandshake::Impl::send_server_flight(const ClientHello& hello, const CipherSuite& chosen, Bytes client_key) {
  const ServerMisbehaviour misbehaviour = config.test.misbehaviour;
  X25519Key client_public{};
  std::ranges::copy(client_key, client_public.begin());

  std::array<std::uint8_t, tls::kRandomLen> server_random{};
  random(server_random);
  X25519Key priv{};
  random(priv);
  const X25519KeyPair ephemeral = x25519_from_private(priv);
  secure_zero(priv);
  auto shared = x25519_agree(ephemeral.private_key, client_public);
  if (!shared) return fail(ServerHandshakeErrorKind::kBadClientHello, std::string(to_string(shared.error())));
  const std::uint16_t group =
      misbehaviour == ServerMisbehaviour::kHybridGroup ? tls::kGroupX25519MlKem768 : tls::kGroupX25519;

  std::vector<std::uint8_t> session_id(hello.session_id.begin(), hello.session_id.end());
  if (config.reality_private_key && session_id.size() == tls::kMaxSessionIdLen) {
    // Bytes 16 to 31 tie the signal to this hello's random and key share; they are filled first so
    // the HMAC covers them.
    const auto binding = reality_key_share_binding(server_random, group, ephemeral.public_key);
    std::ranges::copy(binding, session_id.begin() + kRealitySignalLen);
    auto reality_shared = x25519_agree(*config.reality_private_key, client_public);
    if (!reality_shared) {
      return fail(ServerHandshakeErrorKind::kBadClientHello, std::string(to_string(reality_shared.error())));
    }
    const auto signal = reality_signal(hello.random, *reality_shared, session_id);
    secure_zero(*reality_shared);
    std::ranges::copy(signal, session_id.begin());
  }
  if (!config.test.relayed_session_id.empty()) session_id = config.test.relayed_session_id;
  if (misbehaviour == ServerMisbehaviour::kShortSessionId) session_id.resize(kShortSessionIdLen);

  HelloContents contents{
      .random = server_random,
      .session_id = session_id,
      .cipher_suite = misbehaviour == ServerMisbehaviour::kCipherSuite1304 ? std::uint16_t{0x1304} : chosen.code,
      .group = group,
      .key_exchange = ephemeral.public_key,
      .retry = false,
      .selected_group_form = false,
      .cookie = {},
  };
  const std::vector<std::uint8_t> hello_sent = server_hello(contents);
  // Both sides hash the ServerHello as if the client's session_id had been echoed.
  std::vector<std::uint8_t> hello_hashed = hello_sent;
  if (session_id.size() == hello.session_id.size()) {
    contents.session_id = hello.session_id;
    hello_hashed = server_hello(contents);
  }

  suite = chosen;
  const HashKind kind = chosen.hash;
  transcript.emplace(kind);
  transcript->update(hello_transcript);
  hello_transcript.clear();
  transcript->update(hello.message);
  transcript->update(hello_hashed);
  secrets = derive_handshake_secrets(kind, *shared, transcript->current());
  secure_zero(*shared);

  append_plaintext_record(output, tls::kContentHandshake, hello_sent);
  if (misbehaviour == ServerMisbehaviour::kChangeCipherSpec) {
    const std::array<std::uint8_t, 1> ccs{1};
    append_plaintext_record(output, tls::kContentChangeCipherSpec, ccs);
  }

  std::vector<std::vector<std::uint8_t>> flight;
  flight.push_back(handshake_message(tls::kHandshakeEncryptedExtensions, [](ByteWriter& w) { w.u16be(0); }));
  flight.push_back(handshake_message(tls::kHandshakeCertificate, [&](ByteWriter& w) {
    w.u8(0);  // certificate_request_context
    const auto list = w.begin_prefixed(3);
    for (const auto& der : config.certificate_chain) {
      const auto entry = w.begin_prefixed(3);
      w.bytes(der);
      (void)w.end_prefixed(entry);
      w.u16be(0);  // no per-certificate extensions
    }
    (void)w.end_prefixed(list);
  }));
  for (const auto& m : flight) transcript->update(m);
  auto signature = config.signing_key.sign_certificate_verify(transcript->current());
  if (!signature) return fail(ServerHandshakeErrorKind::kSigningFailed, std::move(signature.error()));
  flight.push_back(handshake_message(tls::kHandshakeCertificateVerify, [&](ByteWriter& w) {
    w.u16be(config.signing_key.scheme());
    const auto sig = w.begin_prefixed(2);
    w.bytes(*signature);
    (void)w.end_prefixed(sig);
  }));
  transcript->update(flight.back());
  SecretBytes verify_data = finished_verify_data(kind, secrets.server_traffic, transcript->current());
  if (misbehaviour == ServerMisbehaviour::kBadFinished) verify_data.data()[0] ^= 1;
  flight.push_back(handshake_message(tls::kHandshakeFinished, [&](ByteWriter& w) { w.bytes(verify_data); }));
  transcript->update(flight.back());

  const SecretBytes finished_hash = transcript->current();
  application = derive_application_secrets(kind, secrets.handshake_secret, finished_hash);
  client_finished = finished_verify_data(kind, secrets.client_traffic, finished_hash);

  // The records of the encrypted flight: one per message, all in one, or with the Finished cut in
  // two, as the test options ask.
  std::vector<std::vector<std::uint8_t>> records;
  if (config.test.single_record_flight) {
    records.emplace_back();
    for (const auto& m : flight) records.back().insert(records.back().end(), m.begin(), m.end());
  } else {
    records = flight;
    if (misbehaviour == ServerMisbehaviour::kSplitFinished) {
      std::vector<std::uint8_t> tail(records.back().begin() + 6, records.back().end());
      records.back().resize(6);
      records.push_back(std::move(tail));
    }
  }
  RecordSealer sealer(derive_traffic_keys(chosen, secrets.server_traffic));
  for (const auto& plain : records) {
    const std::size_t at = output.size();
    output.resize(at + sealed_record_len(plain.size()));
    if (auto sealed = sealer.seal_record(tls::kContentHandshake, plain, std::span(output).subspan(at)); !sealed) {
      return fail(ServerHandshakeErrorKind::kIo, sealed.error().to_string());
    }
  }
  client_handshake_opener.emplace(derive_traffic_keys(chosen, secrets.client_traffic));
  state = ServerHandshakeState::kReadClientFinished;
}

void ServerHandshake::Impl::read_client_finished(const TlsRecordView& record) {
  // Clients in middlebox compatibility mode send a ChangeCipherSpec first (RFC 8446 §D.4).
  if (record.content_type == tls::kContentChangeCipherSpec) return;
  if (record.content_type == tls::kContentAlert) return fail_alert(record.body);
  if (record.content_type != tls::kContentApplicationData) {
    return fail(ServerHandshakeErrorKind::kUnexpectedRecord, {}, record.content_type);
  }
  auto inner = client_handshake_opener->open_record(record.header, record.body);
  if (!inner) return fail(ServerHandshakeErrorKind::kDecryptFailed);
  if (inner->content_type == tls::kContentAlert) return fail_alert(inner->data);
  ByteReader r(inner->data);
  const auto type = r.u8();
  const auto body = r.u24_prefixed();
  if (inner->content_type != tls::kContentHandshake || type != tls::kHandshakeFinished || !body || !r.empty() ||
      !constant_time_equal(*body, client_finished)) {
    return fail(ServerHandshakeErrorKind::kBadClientFinished);
  }
  TlsSessionKeys keys{
      .suite = *suite,
      .client_write = derive_traffic_keys(*suite, application.client_traffic),
      .server_write = derive_traffic_keys(*suite, application.server_traffic),
      .client_sequence = 0,
      .server_sequence = 0,
      .exporter = std::nullopt,
  };
  if (config.exporter) {
    keys.exporter = tls_exporter(suite->hash, application.exporter_master, config.exporter->label,
                                 config.exporter->context);
  }
  if (config.test.new_session_ticket) {
    // RFC 8446 §4.6.1: lifetime, age_add, nonce, ticket, no extensions. The ticket is random
    // bytes: nothing here resumes a session.
    std::array<std::uint8_t, 32> ticket{};
    random(ticket);
    const std::vector<std::uint8_t> nst = handshake_message(tls::kHandshakeNewSessionTicket, [&](ByteWriter& w) {
      w.u32be(7200);
      w.u32be(0);
      w.u8(1);
      w.u8(0);
      w.u16be(static_cast<std::uint16_t>(ticket.size()));
      w.bytes(ticket);
      w.u16be(0);
    });
    RecordSealer sealer(keys.server_write, keys.server_sequence);
    const std::size_t at = output.size();
    output.resize(at + sealed_record_len(nst.size()));
    (void)sealer.seal_record(tls::kContentHandshake, nst, std::span(output).subspan(at));
    keys.server_sequence = sealer.sequence();
  }
  result = ServerSessionKeys{std::move(keys), std::move(server_name)};
  state = ServerHandshakeState::kDone;
  secrets = HandshakeSecrets{};
  application = ApplicationSecrets{};
  client_handshake_opener.reset();
}

ServerHandshake ServerHandshake::start(ServerHandshakeConfig config, RandomSource random) {
  auto impl = std::make_unique<Impl>(std::move(config));
  impl->random = std::move(random);
  return ServerHandshake(std::move(impl));
}

ServerHandshake::ServerHandshake(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
ServerHandshake::ServerHandshake(ServerHandshake&&) noexcept = default;
ServerHandshake& ServerHandshake::operator=(ServerHandshake&&) noexcept = default;
ServerHandshake::~ServerHandshake() = default;

ServerHandshakeState ServerHandshake::state() const noexcept { return impl_->state; }

std::vector<std::uint8_t> ServerHandshake::take_output() { return std::exchange(impl_->output, {}); }

void ServerHandshake::on_record(const TlsRecordView& record) {
  switch (impl_->state) {
    case ServerHandshakeState::kReadClientHello:
    case ServerHandshakeState::kReadRetriedClientHello:
      return impl_->read_client_hello(record);
    case ServerHandshakeState::kReadClientFinished:
      return impl_->read_client_finished(record);
    case ServerHandshakeState::kDone:
    case ServerHandshakeState::kFailed:
      return;
  }
}

std::expected<ServerSessionKeys, ServerHandshakeError> ServerHandshake::take_result() {
  if (!impl_->result) {
    return std::unexpected(ServerHandshakeError{ServerHandshakeErrorKind::kIo, "handshake not finished"});
  }
  auto r = std::move(*impl_->result);
  impl_->result.reset();
  return r;
}

}  // namespace ivek
