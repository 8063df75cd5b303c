// The handshake cores in memory, without sockets:
//   - client core against the server core: every suite in both modes, keys, exporter and data
//     both ways; the server's named misbehaviours, each with the client's exact error;
//   - REALITY: the right key, a wrong key, a short session_id, a relay that reuses the real
//     server's signal, and known answers for the signal and the key-share binding;
//   - certificate checks with a test PKI (pinned CA, wrong name, unknown issuer, expiry,
//     self-signed, a CertificateVerify by the wrong key);
//   - hand-made ServerHello / HelloRetryRequest records and a scripted encrypted flight for every
//     malformed-message text.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>

#include "ivek-base/byte_writer.h"
#include "ivek-base/hex.h"
#include "ivek-base/protocol_labels.h"
#include "ivek-cloak/tls/client_hello_parser.h"
#include "ivek-cloak/tls/orvane_tls.h"
#include "ivek-cloak/tls/orvane_tls_server.h"
#include "ivek-cloak/testing/test_pki.h"
#include "ivek-crypto/random.h"

namespace ivek {
namespace {

using testing::LeafOptions;
using testing::TestCa;
using testing::TestCertificate;
using testing::TestKeyType;

const std::int64_t kNow = static_cast<std::int64_t>(std::time(nullptr));

RandomSource os_random() {
  return [](std::span<std::uint8_t> out) { random_bytes(out); };
}

ExporterRequest cloak_exporter() {
  return {std::string(kTlsExporterLabel), std::vector<std::uint8_t>(kTlsExporterContext.begin(), kTlsExporterContext.end())};
}

bool finished(ClientHandshakeState s) { return s == ClientHandshakeState::kDone || s == ClientHandshakeState::kFailed; }
bool finished(ServerHandshakeState s) { return s == ServerHandshakeState::kDone || s == ServerHandshakeState::kFailed; }

// Feeds bytes through a record reader into a core, record by record, until the core needs more
// or has finished. What is left stays in the reader (the next phase reads it).
template <typename Core>
void deliver(TlsRecordReader& reader, std::span<const std::uint8_t> bytes, Core& core) {
  ASSERT_EQ(reader.feed(bytes), bytes.size());
  while (!finished(core.state())) {
    auto r = reader.next_record();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    if (!*r) return;
    core.on_record(**r);
  }
}

// One in-memory connection, run until both cores stop.
struct Run {
  std::optional<std::expected<TlsSessionKeys, HandshakeError>> client;
  std::optional<std::expected<ServerSessionKeys, ServerHandshakeError>> server;
  TlsRecordReader to_client;
  TlsRecordReader to_server;
  std::vector<std::uint8_t> client_last_output;  // what the client sent in its final step
  // Content type of every record the server wrote, in order, read from the raw bytes (the record
  // reader drops ChangeCipherSpec records before a core could see them).
  std::vector<std::uint8_t> server_record_types;
};

void note_record_types(std::span<const std::uint8_t> records, std::vector<std::uint8_t>& types) {
  ByteReader r(records);
  while (!r.empty()) {
    auto type = r.u8();
    if (!type || !r.skip(2) || !r.u16_prefixed()) {
      ADD_FAILURE() << "server wrote a partial record";
      return;
    }
    types.push_back(*type);
  }
}

// Runs a started client against a started server, `from_client` being the client's first flight.
std::unique_ptr<Run> run_cores(ClientHandshake& client, ServerHandshake& server, std::vector<std::uint8_t> from_client) {
  auto run = std::make_unique<Run>();
  for (int step = 0; step < 10; ++step) {
    deliver(run->to_server, from_client, server);
    const std::vector<std::uint8_t> from_server = server.take_output();
    note_record_types(from_server, run->server_record_types);
    deliver(run->to_client, from_server, client);
    from_client = client.take_output();
    if (!from_client.empty()) run->client_last_output = from_client;
    if (finished(client.state())) {
      deliver(run->to_server, from_client, server);
      // Whatever the server sends after its handshake (a ticket) waits in the client's reader.
      const std::vector<std::uint8_t> after = server.take_output();
      EXPECT_EQ(run->to_client.feed(after), after.size());
      break;
    }
    if (from_client.empty() && from_server.empty()) break;
  }
  if (finished(client.state())) run->client = client.take_result();
  if (finished(server.state())) run->server = server.take_result();
  return run;
}

std::unique_ptr<Run> run_handshake(HandshakeParams params, ServerHandshakeConfig config) {
  auto client = ClientHandshake::start(std::move(params), os_random(), kNow);
  EXPECT_TRUE(client.has_value());
  if (!client) return std::make_unique<Run>();
  ServerHandshake server = ServerHandshake::start(std::move(config), os_random());
  std::vector<std::uint8_t> first = client->take_output();
  return run_cores(*client, server, std::move(first));
}

// The server's certificate material, made once: a CA, a leaf for "localhost" and a second CA.
struct Pki {
  TestCa ca{"orvane test CA", kNow};
  TestCa other_ca{"orvane other CA", kNow};
  TestCertificate leaf = ca.issue_leaf({.dns_name = "localhost"}, kNow);
  TestCertificate foreign_leaf = other_ca.issue_leaf({.dns_name = "localhost"}, kNow);
  TestCertificate expired = ca.issue_leaf({.dns_name = "localhost", .not_before_offset = -10 * 86400,
                                           .not_after_offset = -86400},
                                          kNow);
  TestCertificate rsa_leaf = ca.issue_leaf({.dns_name = "localhost", .key_type = TestKeyType::kRsa2048}, kNow);
  TestCertificate self_signed = testing::make_self_signed_leaf({.dns_name = "localhost"}, kNow);
};
const Pki& pki() {
  static const Pki p;
  return p;
}

ServerHandshakeConfig server_config(const TestCertificate& cert, std::vector<std::vector<std::uint8_t>> extra = {}) {
  auto key = ServerSigningKey::load(cert.key_bytes());
  EXPECT_TRUE(key.has_value());
  ServerHandshakeConfig c{.certificate_chain = {cert.der}, .signing_key = *key};
  for (auto& der : extra) c.certificate_chain.push_back(std::move(der));
  return c;
}

HandshakeParams unchecked_params() {
  HandshakeParams p;
  p.server_name = "localhost";  // no certificate verifier: no check
  return p;
}

// Application data both ways through the record layer with the negotiated keys.
void expect_data_flows(Run& run) {
  const TlsSessionKeys& keys = run.client->value();
  const TlsSessionKeys& skeys = run.server->value().keys;
  const std::string up = "client to server";
  const std::string down = "server to client";

  TlsRecordWriter client_writer;
  client_writer.start_application(keys.client_writer());
  ASSERT_EQ(client_writer.seal(as_bytes(up)).value(), up.size());
  run.to_server.start_application(skeys.server_reader());
  ASSERT_EQ(run.to_server.feed(client_writer.pending()), client_writer.pending().size());
  std::array<std::uint8_t, 64> buf{};
  auto n = run.to_server.read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().to_string();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), up);

  TlsRecordWriter server_writer;
  server_writer.start_application(skeys.server_writer());
  ASSERT_EQ(server_writer.seal(as_bytes(down)).value(), down.size());
  run.to_client.start_application(keys.client_reader());
  ASSERT_EQ(run.to_client.feed(server_writer.pending()), server_writer.pending().size());
  n = run.to_client.read(buf);
  ASSERT_TRUE(n.has_value()) << n.error().to_string();
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), down);
}

// ---- full handshakes ------------------------------------------------------------------------

struct ModeCase {
  std::uint16_t suite;
  bool reality;
  bool hybrid;  // the profile offers the 0x11ec share
};

class FullHandshake : public ::testing::TestWithParam<ModeCase> {};

TEST_P(FullHandshake, BothSidesAgreeOnKeysExporterAndData) {
  const ModeCase c = GetParam();
  HandshakeParams params = unchecked_params();
  params.exporter = cloak_exporter();
  ServerHandshakeConfig config = server_config(pki().leaf);
  config.cipher_suites = {c.suite};
  config.exporter = cloak_exporter();
  if (c.reality) {
    const X25519KeyPair server_key = x25519_generate();
    params.reality_key = server_key.public_key;
    config.reality_private_key = server_key.private_key;
  }
  if (!c.hybrid) std::erase(params.profile.supported_groups, tls::kGroupX25519MlKem768);

  auto run = run_handshake(std::move(params), std::move(config));
  ASSERT_TRUE(run->client && run->server);
  ASSERT_TRUE(run->client->has_value()) << run->client->error().to_string();
  ASSERT_TRUE(run->server->has_value()) << run->server->error().to_string();
  const TlsSessionKeys& keys = run->client->value();
  const TlsSessionKeys& skeys = run->server->value().keys;
  EXPECT_EQ(keys.suite.code, c.suite);
  EXPECT_EQ(run->server->value().server_name, "localhost");
  ASSERT_TRUE(keys.exporter && skeys.exporter);
  EXPECT_EQ(*keys.exporter, *skeys.exporter);
  EXPECT_EQ(keys.client_sequence, 0u);
  EXPECT_EQ(keys.server_sequence, 0u);
  expect_data_flows(*run);
}

INSTANTIATE_TEST_SUITE_P(SuitesAndModes, FullHandshake,
                         ::testing::Values(ModeCase{0x1301, false, true}, ModeCase{0x1302, false, true},
                                           ModeCase{0x1303, false, true}, ModeCase{0x1301, true, true},
                                           ModeCase{0x1302, true, false}, ModeCase{0x1303, true, false}),
                         [](const ::testing::TestParamInfo<ModeCase>& p) {
                           return "suite" + to_hex(std::array<std::uint8_t, 2>{static_cast<std::uint8_t>(p.param.suite >> 8), static_cast<std::uint8_t>(p.param.suite)}) +
                                  (p.param.reality ? "_reality" : "_standard") +
                                  (p.param.hybrid ? "_hybrid" : "");
                         });

// ---- a server that misbehaves on purpose ----------------------------------------------------

TEST(ScriptedServer, EachMisbehaviourGivesItsError) {
  struct Case {
    const char* what;
    ServerTestOptions options;
    const char* expected;  // nullptr: the handshake succeeds
  };
  using M = ServerMisbehaviour;
  const Case cases[] = {
      // The 4-byte HelloRetryRequest key_share, answered with a second hello carrying the cookie.
      {"retry", {.hello_retry = true}, nullptr},
      // RFC 8446's own 2-byte selected_group form is not what these servers send.
      {"retry 2-byte key_share", {.hello_retry = true, .misbehaviour = M::kRetryKeyShareSelectedGroup},
       "ServerHello parse: HelloRetryRequest key_share must be 4 bytes"},
      {"second retry", {.hello_retry = true, .misbehaviour = M::kSecondHelloRetry},
       "ServerHello parse: second HelloRetryRequest not allowed"},
      {"suite 0x1304", {.misbehaviour = M::kCipherSuite1304}, "unsupported cipher suite 0x1304"},
      // Offered for the fingerprint, never accepted.
      {"hybrid group chosen", {.misbehaviour = M::kHybridGroup}, "unsupported named group 0x11ec"},
      {"ChangeCipherSpec before the flight", {.misbehaviour = M::kChangeCipherSpec}, nullptr},
      {"whole flight in one record", {.single_record_flight = true}, nullptr},
      {"Finished split across records", {.misbehaviour = M::kSplitFinished},
       "ServerHello parse: HS message length overflows record payload"},
      {"bad Finished", {.misbehaviour = M::kBadFinished}, "server Finished MAC invalid"},
      {"plaintext alert", {.misbehaviour = M::kPlaintextAlert}, "TLS alert 2/40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerHandshakeConfig config = server_config(pki().leaf);
    config.test = c.options;
    auto run = run_handshake(unchecked_params(), std::move(config));
    ASSERT_TRUE(run->client.has_value());
    if (c.expected == nullptr) {
      ASSERT_TRUE(run->client->has_value()) << run->client->error().to_string();
      ASSERT_TRUE(run->server && run->server->has_value()) << run->server->error().to_string();
      EXPECT_EQ(run->client->value().client_write.key().size(), 16u);
      // Passing proves nothing unless the record really went out: ServerHello, ChangeCipherSpec,
      // then the encrypted flight.
      if (c.options.misbehaviour == M::kChangeCipherSpec) {
        ASSERT_GE(run->server_record_types.size(), 3u);
        EXPECT_EQ(run->server_record_types[0], tls::kContentHandshake);
        EXPECT_EQ(run->server_record_types[1], tls::kContentChangeCipherSpec);
        EXPECT_EQ(run->server_record_types[2], tls::kContentApplicationData);
      }
    } else {
      ASSERT_FALSE(run->client->has_value());
      EXPECT_EQ(run->client->error().to_string(), c.expected);
    }
  }
}

TEST(ScriptedServer, NewSessionTicketAfterHandshakeIsSkipped) {
  ServerHandshakeConfig config = server_config(pki().leaf);
  config.test.new_session_ticket = true;
  auto run = run_handshake(unchecked_params(), std::move(config));
  ASSERT_TRUE(run->client && run->client->has_value());
  ASSERT_TRUE(run->server && run->server->has_value());
  EXPECT_EQ(run->server->value().keys.server_sequence, 1u);
  // The ticket is already in the client's reader; the data record after it must still arrive.
  expect_data_flows(*run);
}

// ---- REALITY --------------------------------------------------------------------------------

TEST(Reality, SignalChecksTheServerKey) {
  const X25519KeyPair server_key = x25519_generate();
  const X25519KeyPair impostor = x25519_generate();
  struct Case {
    const char* what;
    const X25519Key& server_private;
    ServerMisbehaviour misbehaviour;
    const char* expected;
  };
  const Case cases[] = {
      {"right key", server_key.private_key, ServerMisbehaviour::kNone, nullptr},
      {"wrong key", impostor.private_key, ServerMisbehaviour::kNone, "REALITY signal HMAC verification failed"},
      // Normalising the transcript needs a 32-byte session_id, so that check comes first.
      {"8-byte session_id", server_key.private_key, ServerMisbehaviour::kShortSessionId,
       "ServerHello parse: failed to normalize ServerHello session_id for transcript"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandshakeParams params = unchecked_params();
    params.server_name = "www.masquerade.example";
    params.reality_key = server_key.public_key;
    ServerHandshakeConfig config = server_config(pki().leaf);
    config.reality_private_key = c.server_private;
    config.test.misbehaviour = c.misbehaviour;
    auto run = run_handshake(std::move(params), std::move(config));
    ASSERT_TRUE(run->client.has_value());
    if (c.expected == nullptr) {
      EXPECT_TRUE(run->client->has_value()) << run->client->error().to_string();
      continue;
    }
    ASSERT_FALSE(run->client->has_value());
    EXPECT_EQ(run->client->error().to_string(), c.expected);
  }
}

// An on-path relay passes the ClientHello to the real server, keeps the real server's session_id
// (a valid signal for this client_random) and finishes the handshake itself with a key share of
// its own. Without the key-share binding the client would accept it, and the relay would hold
// the exporter and every tunnelled byte.
TEST(Reality, RelayReusingTheRealSignalIsRefused) {
  const X25519KeyPair server_key = x25519_generate();
  HandshakeParams params = unchecked_params();
  params.server_name = "www.masquerade.example";
  params.reality_key = server_key.public_key;
  params.exporter = cloak_exporter();
  auto client = ClientHandshake::start(std::move(params), os_random(), kNow);
  ASSERT_TRUE(client.has_value());
  const std::vector<std::uint8_t> hello = client->take_output();

  ServerHandshakeConfig real_config = server_config(pki().leaf);
  real_config.reality_private_key = server_key.private_key;
  ServerHandshake real = ServerHandshake::start(std::move(real_config), os_random());
  TlsRecordReader to_real;
  deliver(to_real, hello, real);
  const std::vector<std::uint8_t> real_flight = real.take_output();
  // The session_id of the real ServerHello: record header, message header, version, random.
  ByteReader r(real_flight);
  ASSERT_TRUE(r.skip(tls::kRecordHeaderLen + tls::kHandshakeHeaderLen + 2 + tls::kRandomLen));
  auto real_session_id = r.u8_prefixed();
  ASSERT_TRUE(real_session_id && real_session_id->size() == 32);

  ServerHandshakeConfig relay_config = server_config(pki().leaf);
  relay_config.exporter = cloak_exporter();
  relay_config.test.relayed_session_id.assign(real_session_id->begin(), real_session_id->end());
  ServerHandshake relay = ServerHandshake::start(std::move(relay_config), os_random());
  auto run = run_cores(*client, relay, hello);
  ASSERT_TRUE(run->client.has_value());
  ASSERT_FALSE(run->client->has_value()) << "the client accepted a relay that holds the session keys";
  EXPECT_EQ(run->client->error().to_string(), "REALITY signal HMAC verification failed");
  // Everything else agreed: the binding is the only thing that stopped it.
  ASSERT_TRUE(run->server && run->server->has_value());
}

// Values computed outside this code base (Python's hashlib and hmac), so a mistake that client
// and server share cannot pass unseen. client_random = 00 01 .. 1f; the shared secret is the
// RFC 7748 §6.1 X25519 result.
TEST(Reality, SignalAndBindingKnownAnswers) {
  std::array<std::uint8_t, 32> client_random{};
  std::array<std::uint8_t, 32> server_random{};
  for (std::size_t i = 0; i < 32; ++i) {
    client_random[i] = static_cast<std::uint8_t>(i);
    server_random[i] = static_cast<std::uint8_t>(0x20 + i);
  }
  const auto shared = *from_hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Bob's public key of RFC 7748 §6.1 as the server's key share.
  const auto server_share = *from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");

  EXPECT_EQ(to_hex(reality_signal_key(client_random, shared).span()),
            "661a3abf5c2904d2169999eb834099d4b6afec8022f8489e7b8267c15c5f0af8");
  const std::vector<std::uint8_t> zero_session_id(32, 0);
  EXPECT_EQ(to_hex(reality_signal(client_random, shared, zero_session_id)), "932953bdee9211cefec1d852c82a84f8");

  // SHA-256("ivek-reality-server-key-share-v1" || server_random || 00 1d 00 20 || key)[0..16].
  const auto binding = reality_key_share_binding(server_random, tls::kGroupX25519, server_share);
  EXPECT_EQ(to_hex(binding), "b600aabac8a62440bfbd37b7dc2db3d4");
  // The signal over a session_id of 16 zero bytes followed by the binding.
  std::vector<std::uint8_t> session_id(16, 0);
  session_id.insert(session_id.end(), binding.begin(), binding.end());
  EXPECT_EQ(to_hex(reality_signal(client_random, shared, session_id)), "c33f7587cefe2e0c2d689bc63405f5df");
}

TEST(Reality, ClientFinishedIsSentBeforeTheSignalFails) {
  HandshakeParams params = unchecked_params();
  params.reality_key = x25519_generate().public_key;
  ServerHandshakeConfig config = server_config(pki().leaf);
  config.reality_private_key = x25519_generate().private_key;
  auto run = run_handshake(std::move(params), std::move(config));
  ASSERT_TRUE(run->client && !run->client->has_value());
  EXPECT_EQ(run->client->error().kind, HandshakeErrorKind::kRealitySignalInvalid);
  // The server accepted the client's Finished: the key schedule itself agreed.
  ASSERT_TRUE(run->server && run->server->has_value()) << run->server->error().to_string();
  EXPECT_EQ(run->client_last_output.size(), sealed_record_len(4 + 32));
}

TEST(Reality, ClientSendsAllZeroSessionId) {
  HandshakeParams params = unchecked_params();
  params.reality_key = x25519_generate().public_key;
  auto client = ClientHandshake::start(std::move(params), os_random(), kNow);
  ASSERT_TRUE(client.has_value());
  const std::vector<std::uint8_t> hello = client->take_output();
  auto parsed = parse_client_hello_record(hello);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->session_id.size(), 32u);
  EXPECT_TRUE(std::ranges::all_of(parsed->session_id, [](std::uint8_t b) { return b == 0; }));
}

// ---- certificates ---------------------------------------------------------------------------

TEST(Certificates, ChainAndSignatureChecks) {
  const Pki& p = pki();
  struct Case {
    const char* what;
    CertificateTrust trust;
    const std::vector<std::uint8_t>* pinned;
    const TestCertificate& served;
    const TestCertificate* signer;  // the key that signs CertificateVerify; nullptr: the served one
    std::string server_name;
    bool ok;
  };
  const Case cases[] = {
      {"CA-issued leaf, CA pinned", CertificateTrust::kPinned, &p.ca.certificate().der, p.leaf, nullptr, "localhost", true},
      {"RSA leaf (rsa_pss_rsae)", CertificateTrust::kPinned, &p.ca.certificate().der, p.rsa_leaf, nullptr, "localhost", true},
      {"wrong host name", CertificateTrust::kPinned, &p.ca.certificate().der, p.leaf, nullptr, "example.org", false},
      {"unknown issuer", CertificateTrust::kPinned, &p.ca.certificate().der, p.foreign_leaf, nullptr, "localhost", false},
      {"expired", CertificateTrust::kPinned, &p.ca.certificate().der, p.expired, nullptr, "localhost", false},
      {"pinned self-signed", CertificateTrust::kPinned, &p.self_signed.der, p.self_signed, nullptr, "localhost", true},
      {"self-signed, checks off", CertificateTrust::kNone, nullptr, p.self_signed, nullptr, "localhost", true},
      {"self-signed against public roots", CertificateTrust::kPublicRoots, nullptr, p.self_signed, nullptr, "localhost", false},
      // A valid chain replayed by a server without its key: the signature gives it away.
      {"CertificateVerify by another key", CertificateTrust::kPinned, &p.ca.certificate().der, p.leaf, &p.foreign_leaf,
       "localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandshakeParams params;
    params.server_name = c.server_name;
    CertificateCheck check{.trust = c.trust, .pinned_der = {}};
    if (c.pinned) check.pinned_der = *c.pinned;
    params.certificate_verifier = CertificateVerifier::create(check);
    ServerHandshakeConfig config = server_config(c.served);
    if (c.signer) config.signing_key = *ServerSigningKey::load(c.signer->key_bytes());
    auto run = run_handshake(std::move(params), std::move(config));
    ASSERT_TRUE(run->client.has_value());
    if (c.ok) {
      EXPECT_TRUE(run->client->has_value()) << run->client->error().to_string();
      continue;
    }
    ASSERT_FALSE(run->client->has_value());
    EXPECT_EQ(run->client->error().kind, HandshakeErrorKind::kCertificateVerification) << run->client->error().to_string();
    EXPECT_TRUE(run->client->error().to_string().starts_with("certificate verification failed: "));
    if (c.signer) {
      EXPECT_TRUE(run->client->error().detail.starts_with("CertificateVerify: "));
    }
  }
}

// ---- hand-made server messages --------------------------------------------------------------

std::vector<std::uint8_t> ext(std::uint16_t type, std::vector<std::uint8_t> data) {
  ByteWriter w;
  w.u16be(type);
  w.u16be(static_cast<std::uint16_t>(data.size()));
  w.bytes(data);
  return std::move(w).take();
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::vector<std::uint8_t> kTls13 = ext(tls::kExtSupportedVersions, {0x03, 0x04});

std::vector<std::uint8_t> x25519_share(std::span<const std::uint8_t> key) {
  std::vector<std::uint8_t> data{0x00, 0x1d, 0x00, static_cast<std::uint8_t>(key.size())};
  data.insert(data.end(), key.begin(), key.end());
  return ext(tls::kExtKeyShare, data);
}

// A ServerHello body: version, random, session_id, suite, compression, extensions.
std::vector<std::uint8_t> hello_body(std::vector<std::uint8_t> extensions, std::uint16_t suite = 0x1301,
                                     bool retry = false, std::size_t sid_len = 32) {
  ByteWriter w;
  w.u16be(0x0303);
  if (retry) {
    w.bytes(tls::kHelloRetryRequestRandom);
  } else {
    w.zeros(31);
    w.u8(1);
  }
  w.u8(static_cast<std::uint8_t>(sid_len));
  w.zeros(sid_len);
  w.u16be(suite);
  w.u8(0);
  w.u16be(static_cast<std::uint16_t>(extensions.size()));
  w.bytes(extensions);
  return std::move(w).take();
}

std::vector<std::uint8_t> message(std::uint8_t type, std::span<const std::uint8_t> body) {
  ByteWriter w;
  w.u8(type);
  w.u24be(static_cast<std::uint32_t>(body.size()));
  w.bytes(body);
  return std::move(w).take();
}

std::vector<std::uint8_t> record(std::uint8_t type, std::span<const std::uint8_t> body) {
  ByteWriter w;
  w.u8(type);
  w.u16be(0x0303);
  w.u16be(static_cast<std::uint16_t>(body.size()));
  w.bytes(body);
  return std::move(w).take();
}

HandshakeError feed_client(ClientHandshake& client, std::span<const std::uint8_t> bytes) {
  TlsRecordReader reader;
  deliver(reader, bytes, client);
  auto r = client.take_result();
  EXPECT_FALSE(r.has_value());
  return r ? HandshakeError{HandshakeErrorKind::kIo, "no error"} : r.error();
}

TEST(ServerHelloParse, MalformedHellosGiveTheirTexts) {
  const std::vector<std::uint8_t> key(32, 9);
  const std::vector<std::uint8_t> good_exts = concat({kTls13, x25519_share(key)});
  const std::vector<std::uint8_t> retry_exts = concat({kTls13, ext(tls::kExtKeyShare, {0x00, 0x1d, 0x00, 0x00})});
  auto sh = [](std::span<const std::uint8_t> body) { return record(22, message(2, body)); };
  auto cut = [](std::vector<std::uint8_t> v, std::size_t n) {
    v.resize(n);
    return v;
  };
  const std::vector<std::uint8_t> body = hello_body(good_exts);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* expected;
  };
  const Case cases[] = {
      {"alert", record(21, std::vector<std::uint8_t>{2, 80}), "TLS alert 2/80"},
      {"one-byte alert", record(21, std::vector<std::uint8_t>{2}), "TLS alert 255/255"},
      {"application data first", record(23, body), "ServerHello parse: expected Handshake, got 23"},
      {"three bytes", record(22, std::vector<std::uint8_t>{2, 0, 0}), "ServerHello parse: handshake too short"},
      {"not a ServerHello", record(22, message(11, body)), "ServerHello parse: expected ServerHello (2), got 11"},
      {"declared length beyond record", record(22, cut(message(2, body), 20)), "ServerHello parse: ServerHello truncated"},
      {"body of 33 bytes", sh(cut(body, 33)), "ServerHello parse: ServerHello body too short"},
      {"body of exactly 34 bytes", sh(cut(body, 34)), "ServerHello parse: no session_id"},
      {"session_id past the body", sh(cut(body, 40)), "ServerHello parse: session_id overflow"},
      {"no suite", sh(cut(body, 2 + 32 + 1 + 32 + 1)), "ServerHello parse: no cipher suite"},
      {"suite 0x1304", sh(hello_body(good_exts, 0x1304)), "unsupported cipher suite 0x1304"},
      {"TLS 1.2 suite", sh(hello_body(good_exts, 0xc02f)), "unsupported cipher suite 0xc02f"},
      {"no extensions length", sh(cut(body, 2 + 32 + 1 + 32 + 2 + 1)), "ServerHello parse: no extensions length"},
      {"extensions past the body", sh(cut(body, body.size() - 1)), "ServerHello parse: extensions overflow"},
      {"extension data past the list", sh(hello_body(concat({kTls13, std::vector<std::uint8_t>{0x00, 0x33, 0x00, 0x40, 1}}))),
       "ServerHello parse: extension data overflow"},
      {"key_share of 3 bytes", sh(hello_body(concat({kTls13, ext(0x0033, {0x00, 0x1d, 0x00})}))),
       "ServerHello parse: key_share too short"},
      {"group secp256r1", sh(hello_body(concat({kTls13, ext(0x0033, {0x00, 0x17, 0x00, 0x00})}))),
       "unsupported named group 0x0017"},
      {"31-byte X25519 key", sh(hello_body(concat({kTls13, x25519_share(std::vector<std::uint8_t>(31, 9))}))),
       "ServerHello parse: X25519 key not 32 bytes"},
      {"no extensions", sh(hello_body({})), "ServerHello parse: no supported_versions extension confirming TLS 1.3"},
      {"TLS 1.2 supported_versions", sh(hello_body(concat({ext(0x002b, {0x03, 0x03}), x25519_share(key)}))),
       "ServerHello parse: no supported_versions extension confirming TLS 1.3"},
      {"no key_share", sh(hello_body(kTls13)), "ServerHello parse: no key_share"},
      {"retry with TLS 1.2 suite", sh(hello_body(retry_exts, 0x009c, true)),
       "ServerHello parse: HelloRetryRequest cipher 0x009c not supported"},
      {"retry key_share with a key", sh(hello_body(concat({kTls13, x25519_share(key)}), 0x1301, true)),
       "ServerHello parse: HelloRetryRequest key_share must be 4 bytes"},
      {"retry key_share with length", sh(hello_body(concat({kTls13, ext(0x0033, {0x00, 0x1d, 0x00, 0x20})}), 0x1301, true)),
       "ServerHello parse: HelloRetryRequest key_share must have zero-length exchange"},
      {"retry for secp384r1", sh(hello_body(concat({kTls13, ext(0x0033, {0x00, 0x18, 0x00, 0x00})}), 0x1301, true)),
       "unsupported named group 0x0018"},
      {"retry without key_share", sh(hello_body(kTls13, 0x1301, true)), "ServerHello parse: HelloRetryRequest missing key_share"},
      {"retry without supported_versions", sh(hello_body(ext(0x0033, {0x00, 0x1d, 0x00, 0x00}), 0x1301, true)),
       "ServerHello parse: HelloRetryRequest missing TLS 1.3 supported_versions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = ClientHandshake::start(unchecked_params(), os_random(), kNow);
    ASSERT_TRUE(client.has_value());
    (void)client->take_output();
    EXPECT_EQ(feed_client(*client, c.bytes).to_string(), c.expected);
  }
}

TEST(ServerHelloParse, TrailingBytesAfterServerHelloAreIgnoredAndSmallOrderKeyRefused) {
  // A ServerHello followed by junk in the same record, with an all-zero (small-order) X25519 key:
  // parsing succeeds, so the failure is the key agreement, not the junk.
  const std::vector<std::uint8_t> zero_key(32, 0);
  auto bytes = message(2, hello_body(concat({kTls13, x25519_share(zero_key)})));
  bytes.insert(bytes.end(), {0xde, 0xad});
  auto client = ClientHandshake::start(unchecked_params(), os_random(), kNow);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(feed_client(*client, record(22, bytes)).to_string(), "ServerHello parse: X25519 shared secret is zero");
}

// A server written out step by step so each encrypted record can be shaped by hand: it answers
// the client's first hello with an X25519 ServerHello for 0x1301 and derives the same handshake
// keys, then seals whatever a test asks for.
class HandMadeServer {
 public:
  explicit HandMadeServer(ClientHandshake& client) {
    const std::vector<std::uint8_t> hello_record = client.take_output();
    auto hello = parse_client_hello_record(hello_record);
    EXPECT_TRUE(hello.has_value());
    const KeyShareEntry* share = hello->key_share_for(tls::kGroupX25519);
    X25519Key client_key{};
    std::ranges::copy(share->key_exchange, client_key.begin());
    const X25519KeyPair mine = x25519_generate();
    server_hello_ = message(2, hello_body(concat({kTls13, x25519_share(mine.public_key)})));
    std::vector<std::uint8_t> sh_body(server_hello_.begin() + 4, server_hello_.end());
    std::ranges::copy(hello->session_id, sh_body.begin() + 35);  // echo the client's session_id
    server_hello_ = message(2, sh_body);
    transcript_.update(hello->message);
    transcript_.update(server_hello_);
    secrets_ = derive_handshake_secrets(HashKind::kSha256, *x25519_agree(mine.private_key, client_key),
                                        transcript_.current());
    sealer_.emplace(derive_traffic_keys(*cipher_suite_from_code(0x1301), secrets_.server_traffic));
  }

  std::vector<std::uint8_t> server_hello_record() const { return record(22, server_hello_); }

  // A handshake message that also goes into the transcript.
  std::vector<std::uint8_t> msg(std::uint8_t type, std::span<const std::uint8_t> body) {
    auto m = message(type, body);
    transcript_.update(m);
    return m;
  }
  std::vector<std::uint8_t> finished() {
    const SecretBytes vd = finished_verify_data(HashKind::kSha256, secrets_.server_traffic, transcript_.current());
    return msg(20, vd.span());
  }
  std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plaintext, std::uint8_t inner_type = 22) {
    std::vector<std::uint8_t> out(sealed_record_len(plaintext.size()));
    EXPECT_TRUE(sealer_->seal_record(inner_type, plaintext, out).has_value());
    return out;
  }

 private:
  std::vector<std::uint8_t> server_hello_;
  TranscriptHash transcript_{HashKind::kSha256};
  HandshakeSecrets secrets_;
  std::optional<RecordSealer> sealer_;
};

TEST(EncryptedFlight, MalformedRecordsAndMessagesGiveTheirTexts) {
  using Flight = std::function<std::vector<std::uint8_t>(HandMadeServer&)>;
  const std::vector<std::uint8_t> ee_body{0, 0};
  const std::vector<std::uint8_t> self_signed_entry = [] {
    ByteWriter w;
    w.u8(0);
    const auto list = w.begin_prefixed(3);
    w.u24be(static_cast<std::uint32_t>(pki().self_signed.der.size()));
    w.bytes(pki().self_signed.der);
    w.u16be(0);
    (void)w.end_prefixed(list);
    return std::move(w).take();
  }();
  // Certificate body, then Finished, in one record.
  auto cert_flight = [&](std::vector<std::uint8_t> cert_body) -> Flight {
    return [cert_body](HandMadeServer& s) {
      return s.seal(concat({s.msg(8, std::vector<std::uint8_t>{0, 0}), s.msg(11, cert_body), s.finished()}));
    };
  };
  struct Case {
    const char* what;
    bool check;  // a pinned certificate check is configured
    Flight flight;
    const char* expected;
  };
  const Case cases[] = {
      {"plaintext handshake record", false,
       [&](HandMadeServer& s) { return record(22, s.msg(8, ee_body)); },
       "ServerHello parse: expected app_data for encrypted HS, got 22"},
      {"plaintext alert", false, [](HandMadeServer&) { return record(21, std::vector<std::uint8_t>{2, 80}); },
       "TLS alert 2/80"},
      {"bad tag", false,
       [&](HandMadeServer& s) {
         auto r = s.seal(s.msg(8, ee_body));
         r.back() ^= 1;
         return r;
       },
       "AEAD decrypt failed"},
      {"only padding", false, [](HandMadeServer& s) { return s.seal({}, 0); }, "ServerHello parse: empty inner plaintext"},
      {"3-byte message header", false, [](HandMadeServer& s) { return s.seal(std::vector<std::uint8_t>{8, 0, 0}); },
       "ServerHello parse: truncated HS message header in encrypted record"},
      {"message longer than record", false,
       [](HandMadeServer& s) { return s.seal(std::vector<std::uint8_t>{8, 0, 0, 10, 0, 0}); },
       "ServerHello parse: HS message length overflows record payload"},
      {"short Finished", false,
       [](HandMadeServer& s) { return s.seal(s.msg(20, std::vector<std::uint8_t>(31, 0))); },
       "server Finished MAC invalid"},
      {"empty Certificate body", true, cert_flight({}), "ServerHello parse: Certificate handshake body is empty"},
      {"context only", true, cert_flight({0}), "ServerHello parse: Certificate handshake truncated (context/list length)"},
      {"list past body", true, cert_flight({0, 0, 0, 5}), "ServerHello parse: Certificate list length overflow"},
      {"entry header cut", true, cert_flight({0, 0, 0, 2, 0, 0}), "ServerHello parse: Certificate entry header truncated"},
      {"entry past list", true, cert_flight({0, 0, 0, 3, 0, 0, 5}), "ServerHello parse: Certificate entry length overflow"},
      {"no extensions length", true, cert_flight({0, 0, 0, 4, 0, 0, 1, 0xaa}),
       "ServerHello parse: Certificate extensions length truncated"},
      {"extensions past list", true, cert_flight({0, 0, 0, 6, 0, 0, 1, 0xaa, 0, 5}),
       "ServerHello parse: Certificate extensions overflow"},
      {"empty chain", true, cert_flight({0, 0, 0, 0}),
       "certificate verification failed: server sent empty certificate chain"},
      {"no Certificate", true,
       [&](HandMadeServer& s) { return s.seal(concat({s.msg(8, ee_body), s.finished()})); },
       "certificate verification failed: missing Certificate message in TLS handshake"},
      // A valid pinned chain is not enough without the server's signature over the handshake.
      {"no CertificateVerify", true, cert_flight(self_signed_entry),
       "certificate verification failed: missing CertificateVerify message"},
      {"garbled CertificateVerify", true,
       [&](HandMadeServer& s) {
         return s.seal(concat({s.msg(8, ee_body), s.msg(11, self_signed_entry),
                               s.msg(15, std::vector<std::uint8_t>{4, 3, 0, 9}), s.finished()}));
       },
       "certificate verification failed: malformed CertificateVerify message"},
      // Without a check the chain is never looked at, however broken.
      {"broken Certificate, checks off", false, cert_flight({0, 0, 0, 5}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandshakeParams params = unchecked_params();
    if (c.check) params.certificate_verifier = CertificateVerifier::create({CertificateTrust::kPinned, pki().self_signed.der});
    auto client = ClientHandshake::start(std::move(params), os_random(), kNow);
    ASSERT_TRUE(client.has_value());
    HandMadeServer server(*client);
    TlsRecordReader reader;
    deliver(reader, server.server_hello_record(), *client);
    ASSERT_EQ(client->state(), ClientHandshakeState::kReadEncryptedHandshake);
    deliver(reader, c.flight(server), *client);
    auto result = client->take_result();
    if (c.expected == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error().to_string();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().to_string(), c.expected);
    }
  }
}

TEST(EncryptedFlight, MessagesMaySpreadOverRecordsAndPaddingIsStripped) {
  auto client = ClientHandshake::start(unchecked_params(), os_random(), kNow);
  ASSERT_TRUE(client.has_value());
  HandMadeServer server(*client);
  TlsRecordReader reader;
  deliver(reader, server.server_hello_record(), *client);
  // EncryptedExtensions alone, then a padded record with the Finished.
  deliver(reader, server.seal(server.msg(8, std::vector<std::uint8_t>{0, 0})), *client);
  EXPECT_EQ(client->state(), ClientHandshakeState::kReadEncryptedHandshake);
  std::vector<std::uint8_t> padded = concat({server.finished(), std::vector<std::uint8_t>{22, 0, 0, 0}});
  deliver(reader, server.seal(padded, 0), *client);
  EXPECT_EQ(client->state(), ClientHandshakeState::kDone);
  EXPECT_TRUE(client->take_result().has_value());
}

// ChangeCipherSpec records handed to the core itself (the record reader would drop them first)
// before the ServerHello and between it and the encrypted flight.
TEST(EncryptedFlight, ChangeCipherSpecGivenToTheCoreIsSkipped) {
  auto client = ClientHandshake::start(unchecked_params(), os_random(), kNow);
  ASSERT_TRUE(client.has_value());
  HandMadeServer server(*client);
  const std::vector<std::uint8_t> ccs = record(tls::kContentChangeCipherSpec, std::vector<std::uint8_t>{1});
  auto give_ccs = [&] {
    std::vector<std::uint8_t> copy = ccs;
    client->on_record({tls::kContentChangeCipherSpec, 0x0303, std::span(copy).first(5), std::span(copy).subspan(5)});
  };
  give_ccs();
  EXPECT_EQ(client->state(), ClientHandshakeState::kReadServerHello);
  TlsRecordReader reader;
  deliver(reader, server.server_hello_record(), *client);
  give_ccs();
  EXPECT_EQ(client->state(), ClientHandshakeState::kReadEncryptedHandshake);
  deliver(reader, server.seal(concat({server.msg(8, std::vector<std::uint8_t>{0, 0}), server.finished()})), *client);
  EXPECT_EQ(client->state(), ClientHandshakeState::kDone);
  EXPECT_TRUE(client->take_result().has_value());
}

TEST(ClientHandshakeStart, RefusesInputsItCannotEncode) {
  HandshakeParams long_name = unchecked_params();
  long_name.server_name = std::string(300, 'a');
  auto r = ClientHandshake::start(std::move(long_name), os_random(), kNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HandshakeErrorKind::kIo);

  HandshakeParams long_label = unchecked_params();
  long_label.exporter = ExporterRequest{std::string(250, 'x'), {}};
  EXPECT_FALSE(ClientHandshake::start(std::move(long_label), os_random(), kNow).has_value());
}

TEST(HandshakeErrorText, FixedTexts) {
  struct Case {
    HandshakeError error;
    const char* text;
  };
  const Case cases[] = {
      {HandshakeError::io("early eof"), "orvane TLS I/O: early eof"},
      {{HandshakeErrorKind::kUnsupportedNamedGroup, {}, 0x17}, "unsupported named group 0x0017"},
      {{HandshakeErrorKind::kAlert, {}, 0x0100}, "TLS alert 1/0"},
      {{HandshakeErrorKind::kRealitySignalMissing, {}}, "REALITY signal missing from session_id"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

}  // namespace
}  // namespace ivek
