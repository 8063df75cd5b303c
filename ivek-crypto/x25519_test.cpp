// X25519 against RFC 7748 (§5.2 scalar multiplication, its 1000-fold iteration, §6.1 key
// agreement) and the RFC 8448 handshake keys.
#include <gtest/gtest.h>

#include "ivek-base/hex.h"
#include "ivek-crypto/test_vectors.h"
#include "ivek-crypto/x25519.h"

namespace ivek {
namespace {

// Decodes a hex literal into a key. value() throws on bad hex, and copy_n reads 32 bytes, so each
// literal must be 64 hex digits.
X25519Key key(std::string_view h) {
  X25519Key k{};
  auto b = from_hex(h).value();
  std::copy_n(b.begin(), k.size(), k.begin());
  return k;
}

TEST(X25519, Rfc7748ScalarMultiplication) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  // The first u has its top bit set: it must be masked, not rejected (RFC 7748 §5).
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    // The scalar is passed as the private key and u as the peer public key, so agreement here is
    // plain scalar multiplication of u.
    auto shared = x25519_agree(key(c.scalar), key(c.u));
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(to_hex(*shared), c.out);
  }
}

// RFC 7748 iteration: both values start at the base point 9. Each round computes X25519(k, u),
// then u takes the old k and k takes the result.
TEST(X25519, Rfc7748ThousandIterations) {
  X25519Key k = key("0900000000000000000000000000000000000000000000000000000000000000");
  X25519Key u = k;
  for (int i = 1; i <= 1000; ++i) {
    auto r = x25519_agree(k, u);
    ASSERT_TRUE(r.has_value());
    u = k;
    k = *r;
    // Checking round one separately catches a wrong result before 999 more rounds make it
    // impossible to trace.
    if (i == 1) {
      EXPECT_EQ(to_hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, KeyPairsAndAgreement) {
  struct Case {
    const char* why;
    const char* a_priv;
    const char* a_pub;
    const char* b_priv;
    const char* b_pub;
    const char* shared;
  };
  auto rfc8448 = testing::load_test_json("ivek-crypto/testdata/rfc8448_simple_1rtt.json");
  ASSERT_TRUE(rfc8448.has_value());
  // at() throws when a member is absent and get() throws when it is not a string, either of which
  // fails the test.
  const auto s = [&](const char* k) { return rfc8448->at(k).get<std::string>(); };
  // The strings live in this array so the c_str pointers stored in cases stay valid for the whole
  // loop.
  const std::string c8[] = {s("client_x25519_private"), s("client_x25519_public"), s("server_x25519_private"),
                            s("server_x25519_public"), s("x25519_shared_secret")};
  const Case cases[] = {
      {"RFC 7748 §6.1", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"RFC 8448 §3", c8[0].c_str(), c8[1].c_str(), c8[2].c_str(), c8[3].c_str(), c8[4].c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const X25519KeyPair a = x25519_from_private(key(c.a_priv));
    const X25519KeyPair b = x25519_from_private(key(c.b_priv));
    EXPECT_EQ(to_hex(a.public_key), c.a_pub);
    EXPECT_EQ(to_hex(b.public_key), c.b_pub);
    // Both directions must give the same secret. value() throws if agreement fails, which fails
    // the test.
    EXPECT_EQ(to_hex(x25519_agree(a.private_key, b.public_key).value()), c.shared);
    EXPECT_EQ(to_hex(x25519_agree(b.private_key, a.public_key).value()), c.shared);
  }
}

TEST(X25519, GeneratedPairsAgreeAndDiffer) {
  const X25519KeyPair a = x25519_generate();
  const X25519KeyPair b = x25519_generate();
  EXPECT_NE(a.private_key, b.private_key);
  // std::expected equality compares success state and value together, so this passes when both
  // sides return the same secret.
  EXPECT_EQ(x25519_agree(a.private_key, b.public_key), x25519_agree(b.private_key, a.public_key));
}

TEST(X25519, SmallOrderPeerPointsGiveNoSecret) {
  const X25519KeyPair a = x25519_generate();
  // The zero point and u = 1 have small order too, so every peer here must give kZeroSharedSecret
  // rather than a secret.
  for (const char* u : {"0000000000000000000000000000000000000000000000000000000000000000",
                        "0100000000000000000000000000000000000000000000000000000000000000",
                        // a point of order 8
                        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    SCOPED_TRACE(u);
    auto r = x25519_agree(a.private_key, key(u));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), X25519Error::kZeroSharedSecret);
  }
}

}  // namespace
}  // namespace ivek
