/*
 * Tests that ByteReader decodes fixed-width integers in both byte orders and leaves its position
 * unchanged when a read fails, and that ByteWriter fills reserved length prefixes once their
 * bodies are written, so nested prefixes read back through u16_prefixed and u8_prefixed.
 */
#include <gtest/gtest.h>

#include <array>

#include "ivek-base/byte_reader.h"
#include "ivek-base/byte_writer.h"
#include "ivek-base/hex.h"

namespace ivek {
namespace {

TEST(ByteReader, IntegersInBothByteOrders) {
  const std::array<std::uint8_t, 8> data{1, 2, 3, 4, 5, 6, 7, 8};
  ByteReader be(data);
  EXPECT_EQ(be.u16be(), 0x0102);
  // After u16be takes bytes 1 and 2, u24be takes 3, 4 and 5, giving 0x030405 and leaving bytes 6,
  // 7 and 8.
  EXPECT_EQ(be.u24be(), 0x030405u);
  EXPECT_EQ(be.remaining(), 3u);
  ByteReader le(data);
  EXPECT_EQ(le.u32le(), 0x04030201u);
  EXPECT_EQ(le.u32le(), 0x08070605u);
  EXPECT_TRUE(le.empty());
  ByteReader q(data);
  EXPECT_EQ(q.u64be(), 0x0102030405060708ull);
}

TEST(ByteReader, FailedReadConsumesNothing) {
  const std::array<std::uint8_t, 3> data{0x00, 0x05, 0xaa};
  ByteReader r(data);
  // Declared length 5 with one byte behind it: the prefix must not be consumed either.
  EXPECT_FALSE(r.u16_prefixed());
  EXPECT_EQ(r.position(), 0u);
  // Position is still 0 with three bytes left, so a four-byte integer and a four-byte slice both
  // fail, and the following u8 still sees the first byte.
  EXPECT_FALSE(r.u32be());
  EXPECT_FALSE(r.bytes(4));
  EXPECT_EQ(r.remaining(), 3u);
  EXPECT_EQ(r.u8(), 0x00);
}

TEST(ByteWriter, PrefixesAreFilledAndOverflowIsRefused) {
  ByteWriter w;
  auto outer = w.begin_prefixed(2);
  auto inner = w.begin_prefixed(1);
  w.bytes(std::string_view("abc"));
  ASSERT_TRUE(w.end_prefixed(inner));
  ASSERT_TRUE(w.end_prefixed(outer));
  // The outer two-byte prefix counts the one-byte inner prefix plus "abc": 1 + 3 = 4, written as
  // 0004, then 03 and the three letters.
  EXPECT_EQ(to_hex(w.view()), "000403616263");

  ByteReader r(w.view());
  auto body = r.u16_prefixed();
  ASSERT_TRUE(body);
  ByteReader nested(*body);
  auto abc = nested.u8_prefixed();
  ASSERT_TRUE(abc);
  EXPECT_EQ(abc->size(), 3u);

  ByteWriter big;
  auto p = big.begin_prefixed(1);
  big.zeros(256);
  // A length of 256 shifted right by 8 leaves 1, so it does not fit one byte and end_prefixed
  // refuses.
  EXPECT_FALSE(big.end_prefixed(p));
}

}  // namespace
}  // namespace ivek
