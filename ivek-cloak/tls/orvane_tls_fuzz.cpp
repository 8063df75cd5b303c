// Arbitrary server flights into the client handshake core, and arbitrary client bytes into the
// server core. The first byte picks the scenario:
//   0  raw bytes as everything the server sends (records, hellos, alerts, garbage);
//   1  a valid ServerHello from a fixed server key, then the rest cut into chunks (2-byte length
//      each) that are sealed under the real server handshake key, so the encrypted-flight parser,
//      the Certificate parser and the chain validator see arbitrary plaintext; a pinned
//      certificate check is configured;
//   2  as 1 with no certificate check and in "reality" mode;
//   3  raw bytes as everything a client sends to the server core.
// Nothing may crash, and every run must end: each record either advances the core or ends it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "ivek-base/byte_reader.h"
#include "ivek-base/byte_writer.h"
#include "ivek-cloak/tls/client_hello_parser.h"
#include "ivek-cloak/tls/orvane_tls.h"
#include "ivek-cloak/tls/orvane_tls_server.h"
#include "ivek-cloak/testing/test_pki.h"

namespace {

using namespace ivek;

// A fixed-seed generator, so a crash reproduces from its input alone.
RandomSource fixed_random() {
  return [state = std::uint64_t{0x9e3779b97f4a7c15}](std::span<std::uint8_t> out) mutable {
    for (auto& b : out) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      b = static_cast<std::uint8_t>(state);
    }
  };
}

void feed(ClientHandshake& client, TlsRecordReader& reader, std::span<const std::uint8_t> bytes) {
  reader.feed(bytes);
  for (;;) {
    const auto s = client.state();
    if (s == ClientHandshakeState::kDone || s == ClientHandshakeState::kFailed) return;
    auto r = reader.next_record();
    if (!r || !*r) return;
    client.on_record(**r);
  }
}

std::vector<std::uint8_t> with_header(std::uint8_t type, std::span<const std::uint8_t> body) {
  ByteWriter w;
  w.u8(type);
  w.u24be(static_cast<std::uint32_t>(body.size()));
  w.bytes(body);
  return std::move(w).take();
}

// The ServerHello record for `hello` from a fixed X25519 key, and the server handshake sealer.
std::optional<RecordSealer> answer(const ClientHello& hello, std::vector<std::uint8_t>& record) {
  const KeyShareEntry* share = hello.key_share_for(tls::kGroupX25519);
  if (share == nullptr) return std::nullopt;
  X25519Key client_key{};
  std::ranges::copy(share->key_exchange, client_key.begin());
  X25519Key priv{};
  priv.fill(0x42);
  const X25519KeyPair mine = x25519_from_private(priv);
  ByteWriter body;
  body.u16be(tls::kVersionTls12);
  body.zeros(tls::kRandomLen);
  body.u8(static_cast<std::uint8_t>(hello.session_id.size()));
  body.bytes(hello.session_id);
  body.u16be(tls::kAes128GcmSha256);
  body.u8(0);
  const auto extensions = body.begin_prefixed(2);
  body.u16be(tls::kExtSupportedVersions);
  body.u16be(2);
  body.u16be(tls::kVersionTls13);
  body.u16be(tls::kExtKeyShare);
  body.u16be(36);
  body.u16be(tls::kGroupX25519);
  body.u16be(32);
  body.bytes(mine.public_key);
  if (!body.end_prefixed(extensions)) std::abort();
  const std::vector<std::uint8_t> message = with_header(tls::kHandshakeServerHello, body.view());
  TranscriptHash transcript(HashKind::kSha256);
  transcript.update(hello.message);
  transcript.update(message);
  auto shared = x25519_agree(mine.private_key, client_key);
  if (!shared) return std::nullopt;
  const HandshakeSecrets secrets = derive_handshake_secrets(HashKind::kSha256, *shared, transcript.current());
  record = {tls::kContentHandshake, 0x03, 0x03, static_cast<std::uint8_t>(message.size() >> 8),
            static_cast<std::uint8_t>(message.size())};
  record.insert(record.end(), message.begin(), message.end());
  return RecordSealer(derive_traffic_keys(*cipher_suite_from_code(tls::kAes128GcmSha256), secrets.server_traffic));
}

// One self-signed certificate for the whole run: the server's, and the client's pinned anchor.
const testing::TestCertificate& certificate() {
  static const testing::TestCertificate cert = testing::make_self_signed_leaf({.dns_name = "fuzz.example"}, 1'700'000'000);
  return cert;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 4;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);

  if (mode == 3) {
    static const ServerSigningKey key = *ServerSigningKey::load(certificate().key_bytes());
    ServerHandshake server = ServerHandshake::start(
        ServerHandshakeConfig{.certificate_chain = {certificate().der}, .signing_key = key},
        fixed_random());
    TlsRecordReader reader;
    reader.feed(rest);
    for (;;) {
      const auto s = server.state();
      if (s == ServerHandshakeState::kDone || s == ServerHandshakeState::kFailed) break;
      auto r = reader.next_record();
      if (!r || !*r) break;
      server.on_record(**r);
    }
    (void)server.take_output();
    return 0;
  }

  HandshakeParams params;
  params.server_name = "fuzz.example";
  static const auto verifier = CertificateVerifier::create({CertificateTrust::kPinned, certificate().der});
  if (mode == 1) params.certificate_verifier = verifier;
  // A fixed hybrid-free profile keeps each run cheap; the hybrid share only changes the hello.
  std::erase(params.profile.supported_groups, tls::kGroupX25519MlKem768);
  if (mode == 2) params.reality_key = X25519Key{9};
  auto client = ClientHandshake::start(std::move(params), fixed_random(), 1'700'000'000);
  if (!client) std::abort();
  const std::vector<std::uint8_t> hello_record = client->take_output();
  TlsRecordReader reader;

  if (mode == 0) {
    feed(*client, reader, rest);
  } else {
    auto hello = parse_client_hello_record(hello_record);
    if (!hello) std::abort();
    std::vector<std::uint8_t> server_hello;
    auto sealer = answer(*hello, server_hello);
    if (!sealer) std::abort();
    feed(*client, reader, server_hello);
    if (client->state() != ClientHandshakeState::kReadEncryptedHandshake) std::abort();
    ByteReader chunks(rest);
    while (!chunks.empty()) {
      auto len = chunks.u16be();
      if (!len) break;
      auto chunk = chunks.bytes(std::min<std::size_t>(*len, std::min(chunks.remaining(), tls::kMaxPlaintextLen)));
      std::vector<std::uint8_t> sealed(sealed_record_len(chunk->size()));
      if (!sealer->seal_record(tls::kContentHandshake, *chunk, sealed)) std::abort();
      feed(*client, reader, sealed);
    }
  }
  (void)client->take_output();
  (void)client->take_result();
  return 0;
}
