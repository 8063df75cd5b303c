// Hashes, HKDF and the TLS 1.3 key schedule against RFC 5869 and the RFC 8448 "Simple 1-RTT
// Handshake" trace.
#include <gtest/gtest.h>

#include "ivek-base/byte_reader.h"
#include "ivek-base/hex.h"
#include "ivek-crypto/hkdf.h"
#include "ivek-crypto/test_vectors.h"
#include "ivek-crypto/traffic_keys.h"

namespace ivek {
namespace {

using testing::hex_member;

// Decodes a literal hex string for the RFC 5869 table below. The result is unwrapped without a
// check, so each literal must be valid hex.
std::vector<std::uint8_t> hx(std::string_view s) { return from_hex(s).value(); }

// Fixture that loads one JSON document of named values from the RFC 8448 trace before each test. h
// returns a member as hex text to compare against to_hex output, and b decodes a member to bytes
// to use as input.
class Rfc8448 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto j = testing::load_test_json("ivek-crypto/testdata/rfc8448_simple_1rtt.json");
    // A fatal assertion in SetUp stops the test before its body runs, so no body reads an empty
    // v_.
    ASSERT_TRUE(j.has_value()) << "IVEK_SOURCE_DIR must point at the repository root";
    v_ = std::move(*j);
  }
  std::string h(const std::string& key) const { return v_.at(key).get<std::string>(); }
  std::vector<std::uint8_t> b(const std::string& key) const { return hex_member(v_, key); }

  nlohmann::json v_;
};

// Each example checks both the serialised HkdfLabel and the expanded output, so a mismatch shows
// whether the info encoding or the expansion differs.
TEST_F(Rfc8448, HkdfExpandLabelInfoBytesAndOutputs) {
  for (const auto& ex : v_.at("hkdf_expand_label_examples")) {
    SCOPED_TRACE(ex.at("rfc_step").get<std::string>());
    const auto secret = hex_member(ex, "secret");
    const auto context = hex_member(ex, "context");
    const auto label = ex.at("label").get<std::string>();
    // The length is read as uint16_t, the same value hkdf_label writes big-endian into its first
    // two bytes.
    const auto length = ex.at("length").get<std::uint16_t>();
    EXPECT_EQ(to_hex(hkdf_label(length, label, context)), ex.at("hkdf_label_info").get<std::string>());
    EXPECT_EQ(to_hex(hkdf_expand_label(HashKind::kSha256, secret, label, context, length)),
              ex.at("output").get<std::string>());
  }
}

// Walks the SHA-256 key schedule in handshake order, with each secret feeding the next, so the
// first failing EXPECT points at the step that diverged.
TEST_F(Rfc8448, KeyScheduleSecrets) {
  constexpr auto k = HashKind::kSha256;
  // Hash.length zero bytes serve as both salt and IKM of the early extract and as the IKM of the
  // master extract, as RFC 8446 §7.1 uses them when there is no PSK.
  const std::vector<std::uint8_t> zeros(32, 0);

  TranscriptHash transcript(k);
  // A fresh TranscriptHash must already yield the hash of the empty string, which both "derived"
  // steps use as their context.
  EXPECT_EQ(to_hex(transcript.current()), h("empty_hash"));
  const SecretBytes empty_hash = transcript.current();

  // hkdf_extract takes the salt first, so the later extracts pass derived_hs and derived_ms as
  // salt and the new secret as IKM.
  const SecretBytes early = hkdf_extract(k, zeros, zeros);
  EXPECT_EQ(to_hex(early), h("early_secret"));
  const SecretBytes derived_hs = derive_secret(k, early, "derived", empty_hash);
  EXPECT_EQ(to_hex(derived_hs), h("derived_secret_for_handshake"));
  const SecretBytes handshake = hkdf_extract(k, derived_hs, b("x25519_shared_secret"));
  EXPECT_EQ(to_hex(handshake), h("handshake_secret"));

  // Each handshake message goes in as its own update, and the digest covers their concatenation.
  transcript.update(b("client_hello"));
  transcript.update(b("server_hello"));
  const SecretBytes th_sh = transcript.current();
  EXPECT_EQ(to_hex(th_sh), h("transcript_hash_client_hello_server_hello"));
  EXPECT_EQ(to_hex(derive_secret(k, handshake, "c hs traffic", th_sh)), h("client_handshake_traffic_secret"));
  EXPECT_EQ(to_hex(derive_secret(k, handshake, "s hs traffic", th_sh)), h("server_handshake_traffic_secret"));

  // Reading the running hash must not disturb it: take it again after more messages.
  for (const char* m : {"encrypted_extensions", "certificate", "certificate_verify"}) transcript.update(b(m));
  // This read comes between updates and more data follows it, which shows that current() does not
  // finalise the running context.
  EXPECT_EQ(to_hex(transcript.current()), h("transcript_hash_through_certificate_verify"));
  transcript.update(b("server_finished"));
  const SecretBytes th_sf = transcript.current();
  EXPECT_EQ(to_hex(th_sf), h("transcript_hash_through_server_finished"));

  // Reuses empty_hash, taken before any update, because Derive-Secret for "derived" hashes no
  // messages.
  const SecretBytes derived_ms = derive_secret(k, handshake, "derived", empty_hash);
  EXPECT_EQ(to_hex(derived_ms), h("derived_secret_for_master"));
  const SecretBytes master = hkdf_extract(k, derived_ms, zeros);
  EXPECT_EQ(to_hex(master), h("master_secret"));
  EXPECT_EQ(to_hex(derive_secret(k, master, "c ap traffic", th_sf)), h("client_application_traffic_secret_0"));
  EXPECT_EQ(to_hex(derive_secret(k, master, "s ap traffic", th_sf)), h("server_application_traffic_secret_0"));
  EXPECT_EQ(to_hex(derive_secret(k, master, "exp master", th_sf)), h("exporter_master_secret"));

  // Only the resumption secret uses the transcript through the client Finished; every other
  // application secret stops at the server Finished.
  transcript.update(b("client_finished"));
  const SecretBytes th_cf = transcript.current();
  EXPECT_EQ(to_hex(th_cf), h("transcript_hash_through_client_finished"));
  EXPECT_EQ(to_hex(derive_secret(k, master, "res master", th_cf)), h("resumption_master_secret"));
}

// Checks key and IV derivation from the four traffic secrets under suite 0x1301, then the Finished
// keys and verify_data for each side.
TEST_F(Rfc8448, TrafficKeysAndFinished) {
  struct Case {
    const char* secret;
    const char* key;
    const char* iv;
  };
  const Case cases[] = {
      {"server_handshake_traffic_secret", "server_handshake_write_key", "server_handshake_write_iv"},
      {"client_handshake_traffic_secret", "client_handshake_write_key", "client_handshake_write_iv"},
      {"server_application_traffic_secret_0", "server_application_write_key", "server_application_write_iv"},
      {"client_application_traffic_secret_0", "client_application_write_key", "client_application_write_iv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    // Under 0x1301 the secret is a 32-byte SHA-256 value and the derived key is 16 bytes.
    auto keys = derive_traffic_keys(0x1301, b(c.secret));
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(keys->kind(), AeadKind::kAes128Gcm);
    EXPECT_EQ(to_hex(keys->key()), h(c.key));
    EXPECT_EQ(to_hex(keys->iv()), h(c.iv));
  }

  // finished_key = HKDF-Expand-Label(hs traffic, "finished", "", 32); verify_data = HMAC over the
  // transcript hash before the Finished (RFC 8446 §4.4.4).
  constexpr auto k = HashKind::kSha256;
  // The empty context {} encodes as a single zero length byte in the HkdfLabel.
  const SecretBytes s_fk = hkdf_expand_label(k, b("server_handshake_traffic_secret"), "finished", {}, 32);
  EXPECT_EQ(to_hex(s_fk), h("server_finished_key"));
  // The server's verify_data covers the transcript through CertificateVerify, and the client's
  // covers it through the server Finished, matching where each Finished message falls.
  EXPECT_EQ(to_hex(hmac(k, s_fk, b("transcript_hash_through_certificate_verify"))), h("server_finished_verify_data"));
  const SecretBytes c_fk = hkdf_expand_label(k, b("client_handshake_traffic_secret"), "finished", {}, 32);
  EXPECT_EQ(to_hex(c_fk), h("client_finished_key"));
  EXPECT_EQ(to_hex(hmac(k, c_fk, b("transcript_hash_through_server_finished"))), h("client_finished_verify_data"));
}

// Maps each supported suite code to its AEAD and hash and checks the derived key length. It then
// checks that four other codes are refused, with the code echoed both in the error and in its
// text.
TEST(CipherSuites, TheThreeSuitesAndTheRejectText) {
  struct Case {
    std::uint16_t code;
    AeadKind aead;
    HashKind hash;
    std::size_t key_len;
  };
  const Case known[] = {
      {0x1301, AeadKind::kAes128Gcm, HashKind::kSha256, 16},
      {0x1302, AeadKind::kAes256Gcm, HashKind::kSha384, 32},
      {0x1303, AeadKind::kChaCha20Poly1305, HashKind::kSha256, 32},
  };
  // Forty-eight bytes covers the SHA-384 suite, and first(hash_len) trims it to 32 for the SHA-256
  // suites, so each call receives a secret of its suite's hash length.
  const std::vector<std::uint8_t> secret(48, 0x42);
  for (const auto& c : known) {
    SCOPED_TRACE(c.code);
    auto s = cipher_suite_from_code(c.code);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->aead, c.aead);
    EXPECT_EQ(s->hash, c.hash);
    auto keys = derive_traffic_keys(c.code, std::span(secret).first(hash_len(c.hash)));
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(keys->key().size(), c.key_len);
  }
  for (std::uint16_t code : std::initializer_list<std::uint16_t>{0x1304, 0x0000, 0xc02b, 0x00ff}) {
    auto s = cipher_suite_from_code(code);
    ASSERT_FALSE(s.has_value());
    // The error carries back exactly the code that was requested.
    EXPECT_EQ(derive_traffic_keys(code, secret).error().code, code);
  }
  // The text prints the code as four lower-case hex digits with leading zeros, so 0x00ff does not
  // appear as 0xff.
  EXPECT_EQ(UnsupportedCipherSuite{0x1304}.to_string(), "unsupported cipher suite 0x1304");
  EXPECT_EQ(UnsupportedCipherSuite{0x00ff}.to_string(), "unsupported cipher suite 0x00ff");
}

// Each RFC 5869 SHA-256 vector is checked three ways (Extract alone, Expand from that PRK, and the
// combined hkdf), and all three must agree.
TEST(Hkdf, Rfc5869Sha256Cases) {
  struct Case {
    const char* why;
    const char* ikm;
    const char* salt;
    const char* info;
    const char* prk;
    const char* okm;
  };
  const Case cases[] = {
      {"A.1: basic, 42 bytes (two blocks)", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"A.3: empty salt and info", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const SecretBytes prk = hkdf_extract(HashKind::kSha256, hx(c.salt), hx(c.ikm));
    EXPECT_EQ(to_hex(prk), c.prk);
    std::vector<std::uint8_t> okm(42);
    // Forty-two bytes with SHA-256 takes two blocks, the second truncated to 10 bytes.
    ASSERT_TRUE(hkdf_expand(HashKind::kSha256, prk, hx(c.info), okm));
    EXPECT_EQ(to_hex(okm), c.okm);
    EXPECT_EQ(to_hex(hkdf(HashKind::kSha256, hx(c.salt), hx(c.ikm), hx(c.info), 42)), c.okm);
  }
}

TEST(Hkdf, RefusesMoreThan255Blocks) {
  const std::vector<std::uint8_t> prk(48, 1);
  // 255 * 48 + 1 = 12241 bytes is one byte over the SHA-384 limit of 12240.
  std::vector<std::uint8_t> out(255 * 48 + 1, 0xee);
  EXPECT_FALSE(hkdf_expand(HashKind::kSha384, prk, {}, out));
  // The 0xee fill in the last slot is still there, so the refused call wrote nothing.
  EXPECT_EQ(out.back(), 0xee);
  out.pop_back();
  // Exactly 12240 bytes, 255 full blocks, is accepted, so the bound is inclusive.
  EXPECT_TRUE(hkdf_expand(HashKind::kSha384, prk, {}, out));
}

// Known answers for what the SHA-256 TLS trace leaves untested: SHA-384 hashing and HMAC, plus
// HMAC-SHA-256 with a four-byte key, far shorter than a block.
TEST(Hash, Sha384AndHmacKnownAnswers) {
  // FIPS 180-2 "abc" and RFC 4231 test case 2 ("Jefe").
  EXPECT_EQ(to_hex(hash(HashKind::kSha384, as_bytes("abc"))),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  EXPECT_EQ(to_hex(hmac(HashKind::kSha384, as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649");
  EXPECT_EQ(to_hex(hmac(HashKind::kSha256, as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace ivek
