#include "ivek-tun-win/checksum.h"

#include <bit>
#include <cstddef>
#include <cstring>

namespace ivek::tun {
namespace {

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

std::uint64_t load_u32(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The sum of `data` as 32-bit words in machine order; each word is below 2^32, so four
// accumulators cannot overflow for any input shorter than 64 GiB. Independent accumulators keep
// the additions from waiting on each other.
std::uint64_t sum_words(const std::uint8_t* p, std::size_t len) noexcept {
  std::uint64_t a = 0, b = 0, c = 0, d = 0;
  for (; len >= 32; p += 32, len -= 32) {
    a += load_u32(p) + load_u32(p + 16);
    b += load_u32(p + 4) + load_u32(p + 20);
    c += load_u32(p + 8) + load_u32(p + 24);
    d += load_u32(p + 12) + load_u32(p + 28);
  }
  for (; len >= 4; p += 4, len -= 4) a += load_u32(p);
  if (len >= 2) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    b += v;
    p += 2;
    len -= 2;
  }
  // The odd last byte is the high half of a zero-padded big-endian word, i.e. the first byte in
  // memory of that word.
  if (len == 1) c += kLittleEndian ? std::uint64_t{p[0]} : std::uint64_t{p[0]} << 8;
  return a + b + c + d;
}

}  // namespace

void InternetChecksum::add(Bytes data) noexcept { sum_ += sum_words(data.data(), data.size()); }

void InternetChecksum::add_u16(std::uint16_t value) noexcept {
  sum_ += kLittleEndian ? std::byteswap(value) : value;
}

std::uint16_t InternetChecksum::finish() const noexcept {
  // End-around carries: 64 bits fold to 32, then to 16 (RFC 1071 §2(C)).
  std::uint64_t s = (sum_ & 0xFFFFFFFF) + (sum_ >> 32);
  s = (s & 0xFFFFFFFF) + (s >> 32);
  s = (s & 0xFFFF) + (s >> 16);
  s = (s & 0xFFFF) + (s >> 16);
  s = (s & 0xFFFF) + (s >> 16);
  const auto folded = static_cast<std::uint16_t>(s);
  return static_cast<std::uint16_t>(~(kLittleEndian ? std::byteswap(folded) : folded));
}

std::uint16_t internet_checksum(Bytes data) noexcept {
  InternetChecksum sum;
  sum.add(data);
  return sum.finish();
}

}  // namespace ivek::tun
