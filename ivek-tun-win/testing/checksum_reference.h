// Test-only: the Internet checksum the plain way, one 16-bit big-endian word at a time (RFC 1071
// §4.1), as the reference our wide sum is checked and measured against.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ivek-base/byte_reader.h"

namespace ivek::tun::testing {

inline std::uint16_t reference_checksum(Bytes data) noexcept {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (i < data.size()) sum += static_cast<std::uint32_t>(data[i] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace ivek::tun::testing
