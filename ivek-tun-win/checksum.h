// The Internet checksum (RFC 1071) of IPv4 headers, TCP, UDP and ICMP: the one's-complement sum of
// 16-bit big-endian words, folded and complemented. The sum is taken over 32-bit words in the
// machine's own byte order, four independent 64-bit accumulators and 32 bytes per turn, and
// swapped once at the end (RFC 1071 §2(B): the sum does not depend on byte order), so a
// 1,500-byte packet costs a few hundred additions.
#pragma once

#include <cstdint>

#include "ivek-base/byte_reader.h"

namespace ivek::tun {

class InternetChecksum {
 public:
  // Adds `data` to the sum. Every chunk but the last must have an even length: only the end of the
  // checksummed bytes is padded with a zero byte.
  void add(Bytes data) noexcept;
  // Adds one 16-bit field given as its value (the pseudo-header's protocol and length).
  void add_u16(std::uint16_t value) noexcept;
  // The value for the checksum field (write it big-endian). Over bytes that already hold a correct
  // checksum it is 0, which is how a received checksum is verified.
  [[nodiscard]] std::uint16_t finish() const noexcept;

 private:
  std::uint64_t sum_ = 0;  // in the machine's byte order, carries kept in the upper bits
};

// The checksum field value over `data` alone.
[[nodiscard]] std::uint16_t internet_checksum(Bytes data) noexcept;

}  // namespace ivek::tun
