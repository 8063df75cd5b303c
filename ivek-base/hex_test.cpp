/*
 * Checks that from_hex accepts mixed-case digits and empty input but rejects odd lengths and
 * non-hex characters.
 */
#include "ivek-base/hex.h"

#include <gtest/gtest.h>

namespace ivek {
namespace {

TEST(Hex, RoundTripAndRejects) {
  EXPECT_EQ(from_hex("00fFa0"), (std::vector<std::uint8_t>{0x00, 0xff, 0xa0}));
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
  EXPECT_EQ(from_hex(""), std::vector<std::uint8_t>{});
}

}  // namespace
}  // namespace ivek
