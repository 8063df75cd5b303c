// AEAD seal/open: the RFC 8448 protected records byte for byte, the RFC 8439 §2.8.2 example, and
// round trips with tampering for each of the three ciphers.
#include <gtest/gtest.h>

#include <numeric>

#include "ivek-base/byte_reader.h"
#include "ivek-base/hex.h"
#include "ivek-crypto/aead.h"
#include "ivek-crypto/test_vectors.h"
#include "ivek-crypto/traffic_keys.h"

namespace ivek {
namespace {

using testing::hex_member;

// value() is called without a check, so every hex literal passed here must be well formed.
std::vector<std::uint8_t> hx(std::string_view s) { return from_hex(s).value(); }

// Copies at most 12 bytes. Shorter input leaves the remaining bytes zero, and longer input is cut
// off.
AeadNonce nonce_of(std::span<const std::uint8_t> b) {
  AeadNonce n{};
  std::copy_n(b.begin(), std::min(b.size(), n.size()), n.begin());
  return n;
}

// Each record in the file is a 5-byte header followed by the body: ciphertext, the sealed
// content-type byte, then the 16-byte tag. The header doubles as the additional data.
TEST(Aead, Rfc8448ProtectedRecordsByteForByte) {
  auto v = testing::load_test_json("ivek-crypto/testdata/rfc8448_simple_1rtt.json");
  ASSERT_TRUE(v.has_value());
  for (const auto& r : v->at("protected_records")) {
    SCOPED_TRACE(r.at("name").get<std::string>());
    const auto key = hex_member(r, "key");
    const AeadNonce iv = nonce_of(hex_member(r, "iv"));
    const auto seq = r.at("sequence_number").get<std::uint64_t>();
    const auto record = hex_member(r, "record");
    const auto plaintext = hex_member(r, "plaintext");
    const std::uint8_t inner_type = r.at("inner_content_type").get<std::uint8_t>();
    ASSERT_GT(record.size(), 5u);
    const std::span<const std::uint8_t> header(record.data(), 5);
    const std::span<const std::uint8_t> body(record.data() + 5, record.size() - 5);

    const AeadNonce nonce = make_nonce(iv, seq);
    EXPECT_EQ(to_hex(nonce), r.at("nonce").get<std::string>());
    EXPECT_EQ(to_hex(header), r.at("additional_data").get<std::string>());

    // Seal the data with the content type as a separate suffix, as the record layer does.
    AeadSealer sealer(AeadKind::kAes128Gcm, key);
    std::vector<std::uint8_t> sealed(plaintext.size() + 1 + kAeadTagLen);
    const std::array<std::uint8_t, 1> type{inner_type};
    auto n = sealer.seal(nonce, header, plaintext, type, sealed);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, sealed.size());
    EXPECT_EQ(to_hex(sealed), to_hex(body));

    // Open in place.
    AeadOpener opener(AeadKind::kAes128Gcm, key);
    std::vector<std::uint8_t> buf(body.begin(), body.end());
    auto m = opener.open(nonce, header, buf, buf);
    ASSERT_TRUE(m.has_value());
    // The opened bytes include the trailing content type, which is why they are compared with
    // inner_plaintext and not with plaintext.
    buf.resize(*m);
    EXPECT_EQ(to_hex(buf), r.at("inner_plaintext").get<std::string>());
  }
}

// The expected hex is the ciphertext followed by the 16-byte tag, so out is the text length plus
// kAeadTagLen.
TEST(Aead, Rfc8439ChaCha20Poly1305Example) {
  // RFC 8439 §2.8.2.
  const std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  const auto key = hx("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const AeadNonce nonce = nonce_of(hx("070000004041424344454647"));
  const auto aad = hx("50515253c0c1c2c3c4c5c6c7");
  const std::string want =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b29"
      "05d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec6"
      "4b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  AeadSealer sealer(AeadKind::kChaCha20Poly1305, key);
  std::vector<std::uint8_t> out(text.size() + kAeadTagLen);
  ASSERT_TRUE(sealer.seal(nonce, aad, as_bytes(text), out).has_value());
  EXPECT_EQ(to_hex(out), want);
}

class AeadEachKind : public ::testing::TestWithParam<AeadKind> {};

TEST_P(AeadEachKind, RoundTripsInPlaceAndRefusesTampering) {
  const AeadKind kind = GetParam();
  std::vector<std::uint8_t> key(aead_key_len(kind));
  std::iota(key.begin(), key.end(), std::uint8_t{1});
  const AeadNonce iv = nonce_of(hx("000102030405060708090a0b"));
  const auto aad = hx("1703030000");
  AeadSealer sealer(kind, key);
  AeadOpener opener(kind, key);

  // Lengths around the 16-byte block size, 0 for a tag-only seal, and 16385, one past 16384.
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 1000u, 16385u}) {
    SCOPED_TRACE(len);
    // Reusing the same objects across sizes and sequence numbers is the point: no per-record setup.
    const AeadNonce nonce = make_nonce(iv, len);
    std::vector<std::uint8_t> plain(len);
    for (std::size_t i = 0; i < len; ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint8_t> buf = plain;
    buf.resize(len + kAeadTagLen);
    auto n = sealer.seal(nonce, aad, std::span(buf).first(len), buf);  // in place
    ASSERT_TRUE(n.has_value());
    ASSERT_EQ(*n, len + kAeadTagLen);
    if (len > 0) {
      // For non-empty input, this checks that the sealed bytes no longer equal the plaintext.
      EXPECT_NE(std::vector(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len)), plain);
    }

    std::vector<std::uint8_t> opened(len);
    auto m = opener.open(nonce, aad, buf, opened);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(opened, plain);

    struct Tamper {
      const char* why;
      std::size_t flip_at;  // index into the sealed bytes; SIZE_MAX: none
      bool wrong_aad;
      bool wrong_nonce;
    };
    // At len 0, the sealed buffer is only the 16-byte tag, so both bit flips land in the tag.
    const Tamper tampers[] = {
        {"last tag byte", buf.size() - 1, false, false},
        {"first byte", 0, false, false},
        {"additional data", SIZE_MAX, true, false},
        {"nonce (next sequence number)", SIZE_MAX, false, true},
    };
    for (const auto& t : tampers) {
      SCOPED_TRACE(t.why);
      std::vector<std::uint8_t> bad = buf;
      if (t.flip_at != SIZE_MAX) bad[t.flip_at] ^= 0x01;
      auto bad_aad = aad;
      // The additional data "1703030000" has five bytes, and index 4 changes from 00 to 80.
      if (t.wrong_aad) bad_aad[4] ^= 0x80;
      const AeadNonce bad_nonce = t.wrong_nonce ? make_nonce(iv, len + 1) : nonce;
      // Opens a tampered copy in place, so buf stays intact for the final successful open.
      auto r = opener.open(bad_nonce, bad_aad, bad, bad);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), AeadError::kAuthenticationFailed);
      EXPECT_EQ(to_string(r.error()), "AEAD decrypt failed");
    }
    // The opener is still usable after a failure.
    EXPECT_TRUE(opener.open(nonce, aad, buf, opened).has_value());
  }

  std::array<std::uint8_t, 15> short_input{};
  // 15 bytes are one short of a tag, so the result is an authentication failure.
  EXPECT_EQ(opener.open(iv, aad, short_input, short_input).error(), AeadError::kAuthenticationFailed);
  std::array<std::uint8_t, 20> small{};
  // Sealing 5 bytes needs 5 + 16 = 21 bytes of output, one more than the 20 available.
  EXPECT_EQ(sealer.seal(iv, aad, std::span(small).first(5), small).error(), AeadError::kOutputTooSmall);
}

// Googletest parameter names allow only letters, digits and underscores, so the hyphenated names
// from to_string are not reused here.
INSTANTIATE_TEST_SUITE_P(Kinds, AeadEachKind,
                         ::testing::Values(AeadKind::kAes128Gcm, AeadKind::kAes256Gcm, AeadKind::kChaCha20Poly1305),
                         [](const auto& param_info) {
                           switch (param_info.param) {
                             case AeadKind::kAes128Gcm:
                               return std::string("Aes128Gcm");
                             case AeadKind::kAes256Gcm:
                               return std::string("Aes256Gcm");
                             case AeadKind::kChaCha20Poly1305:
                               return std::string("ChaCha20Poly1305");
                           }
                           return std::string("unknown");
                         });

// With seq 2, the last byte 84 becomes 86. With 0x0102030405060708, the last 8 bytes
// dd83549aadf1e984 become dc81579ea8f7ee8c. With all ones, the last 8 bytes are inverted.
TEST(Aead, NonceIsIvXorBigEndianSequence) {
  const AeadNonce iv = nonce_of(hx("cf782b88dd83549aadf1e984"));
  EXPECT_EQ(to_hex(make_nonce(iv, 0)), "cf782b88dd83549aadf1e984");
  EXPECT_EQ(to_hex(make_nonce(iv, 2)), "cf782b88dd83549aadf1e986");
  EXPECT_EQ(to_hex(make_nonce(iv, 0x0102030405060708ull)), "cf782b88dc81579ea8f7ee8c");
  // The first four bytes of the IV are never touched.
  EXPECT_EQ(to_hex(make_nonce(iv, ~0ull)), "cf782b88227cab65520e167b");
}

}  // namespace
}  // namespace ivek
