// ML-KEM-768 key generation against the NIST ACVP ML-KEM-keyGen-FIPS203 vectors (ML-KEM-768 AFT
// group).
#include <gtest/gtest.h>

#include "ivek-base/hex.h"
#include "ivek-crypto/mlkem768.h"
#include "ivek-crypto/test_vectors.h"

namespace ivek {
namespace {

MlKemSeed seed(const nlohmann::json& c, const char* k) {
  MlKemSeed s{};
  const auto b = testing::hex_member(c, k);
  EXPECT_EQ(b.size(), s.size());
  std::copy_n(b.begin(), std::min(b.size(), s.size()), s.begin());
  return s;
}

class MlKem768 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto j = testing::load_test_json("ivek-crypto/testdata/mlkem768_keygen.json");
    ASSERT_TRUE(j.has_value());
    ASSERT_TRUE(j->is_array());
    ASSERT_EQ(j->size(), 25u);
    cases_ = std::move(*j);
  }
  nlohmann::json cases_;
};

TEST_F(MlKem768, EveryAcvpKeyGenCase) {
  for (const auto& c : cases_) {
    SCOPED_TRACE("tcId " + std::to_string(c.at("tcId").get<int>()));
    const MlKem768KeyPair kp = mlkem768_keygen_internal(seed(c, "d"), seed(c, "z"));
    EXPECT_EQ(to_hex(kp.encapsulation_key), to_hex(testing::hex_member(c, "ek")));
    EXPECT_EQ(to_hex(kp.decapsulation_key), to_hex(testing::hex_member(c, "dk")));
  }
}

TEST_F(MlKem768, SamplingThatRunsOutSqueezesAgainWithTheSameResult) {
  // A first read of one or two candidates forces every matrix entry through the re-squeeze path.
  for (std::size_t first : {3u, 6u, 500u}) {
    SCOPED_TRACE(first);
    for (std::size_t i : {0u, 24u}) {
      const auto& c = cases_[i];
      const MlKem768KeyPair kp = detail::mlkem768_keygen_internal(seed(c, "d"), seed(c, "z"), first);
      EXPECT_EQ(to_hex(kp.encapsulation_key), to_hex(testing::hex_member(c, "ek")));
      EXPECT_EQ(to_hex(kp.decapsulation_key), to_hex(testing::hex_member(c, "dk")));
    }
  }
}

TEST(MlKem768Random, FreshKeysAreWellFormedAndDistinct) {
  const MlKem768KeyPair a = mlkem768_generate();
  const MlKem768KeyPair b = mlkem768_generate();
  EXPECT_NE(a.encapsulation_key, b.encapsulation_key);
  // dk embeds ek right after the 1152-byte secret vector.
  EXPECT_TRUE(std::equal(a.encapsulation_key.begin(), a.encapsulation_key.end(), a.decapsulation_key.begin() + 1152));
  // Every encoded coefficient of t-hat is below q (the check FIPS 203 §7.2 makes on ek).
  for (std::size_t i = 0; i + 3 <= 1152; i += 3) {
    const unsigned lo = a.encapsulation_key[i] | ((a.encapsulation_key[i + 1] & 0x0fu) << 8);
    const unsigned hi = (a.encapsulation_key[i + 1] >> 4) | (a.encapsulation_key[i + 2] << 4);
    ASSERT_LT(lo, 3329u);
    ASSERT_LT(hi, 3329u);
  }
}

}  // namespace
}  // namespace ivek
