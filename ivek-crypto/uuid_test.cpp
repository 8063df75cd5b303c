/*
 * Checks that parse_uuid accepts hyphens anywhere and either letter case, and that every other
 * input fails with the single kInvalid error. Also checks native_udp_key against a hash computed
 * outside the program.
 */
#include <gtest/gtest.h>

#include "ivek-base/hex.h"
#include "ivek-crypto/native_udp_key.h"
#include "ivek-crypto/uuid.h"

namespace ivek {
namespace {

TEST(Uuid, ParsesEveryAcceptedFormToTheSameBytes) {
  const std::string want = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* why;
    std::string_view text;
  };
  // Each accepted form must decode to the same 16 bytes. to_hex gives lower-case digits, so
  // upper-case input is compared through the decoded bytes.
  const Case cases[] = {
      {"8-4-4-4-12 grouping", "01234567-89ab-cdef-0123-456789abcdef"},
      {"upper case, no hyphens", "0123456789ABCDEF0123456789ABCDEF"},
      {"a single hyphen after the fourth digit", "0123-456789abcdef0123456789abcdef"},
      {"hyphens at both ends and doubled", "--0123456789abcdef--0123456789abcdef-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto u = parse_uuid(c.text);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(to_hex(*u), want);
  }
}

TEST(Uuid, RejectsEverythingElseWithOneError) {
  struct Case {
    const char* why;
    std::string_view text;
  };
  // The 33-digit case fails when the extra digit arrives, since digits is already 32. The
  // hyphens-only case gives zero digits.
  const Case cases[] = {
      {"31 digits", "0123456789abcdef0123456789abcde"},
      {"33 digits", "0123456789abcdef0123456789abcdef0"},
      {"a g among 32 characters", "0123456789abcdef0123456789abcdeg"},
      {"empty", ""},
      {"hyphens only", "--------------------------------"},
      {"braces", "{0123456789abcdef0123456789abcdef}"},
      {"blank inside", "01234567 89abcdef0123456789abcdef"},
      // 30 digits and a two-byte character: 32 bytes, but not 32 hex digits.
      {"non-ASCII", "0123456789abcdef0123456789abcd\xc3\xa9"},
      {"NUL byte", std::string_view("0123456789abcdef0123456789abcde\0", 32)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto u = parse_uuid(c.text);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error(), UuidParseError::kInvalid);
    EXPECT_EQ(to_string(u.error()), "invalid UUID: expected 32 hex chars (with or without hyphens)");
  }
}

// The expected digest also fixes the label. Any change to kNativeUdpKeyLabel changes this value.
TEST(NativeUdpKey, IsSha256OfLabelThenUuid) {
  // Computed with coreutils: the label bytes, then the 16 UUID bytes, through sha256sum.
  const Uuid uuid = *parse_uuid("00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(to_hex(native_udp_key(uuid)), "1c0df2c3cc26248f319c59de4f1bbeabb5544c139bce8f1ba8e40aa8c48015bc");
}

}  // namespace
}  // namespace ivek
