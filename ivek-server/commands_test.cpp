#include "ivek-server/commands.h"

#include <gtest/gtest.h>

#include "ivek-base/hex.h"

namespace ivek {
namespace {

TEST(Commands, KeygenLinesPairPrivateAndPublicKey) {
  const X25519KeyPair pair = x25519_generate();
  const auto lines = keygen_lines(pair);
  EXPECT_EQ(lines[0], "reality_private_key = \"" + to_hex(pair.private_key) + "\"");
  EXPECT_EQ(lines[1], "reality_public_key = \"" + to_hex(pair.public_key) + "\"");
  EXPECT_EQ(x25519_from_private(pair.private_key).public_key, pair.public_key);
}

TEST(Commands, UuidIsVersionFourAndParsesBack) {
  Uuid ones{};
  ones.fill(0xff);
  EXPECT_EQ(uuid_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(uuid_text(Uuid{}), "00000000-0000-4000-8000-000000000000");
  auto parsed = parse_uuid(uuid_text(ones));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(to_hex(*parsed), "ffffffffffff4fffbfffffffffffffff");
}

}  // namespace
}  // namespace ivek
