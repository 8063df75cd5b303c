/*
 * Derives the native UDP channel key by hashing the label bytes followed by the 16 UUID bytes with
 * SHA-256 and wiping the joined input before returning.
 */
#include "ivek-crypto/native_udp_key.h"

#include <algorithm>

#include "ivek-base/byte_reader.h"
#include "ivek-crypto/hash.h"
#include "ivek-crypto/secure_memory.h"

namespace ivek {

std::array<std::uint8_t, 32> native_udp_key(const Uuid& uuid) noexcept {
  std::array<std::uint8_t, kNativeUdpKeyLabel.size() + 16> input{};
  const Bytes label = as_bytes(kNativeUdpKeyLabel);
  std::copy(label.begin(), label.end(), input.begin());
  std::copy(uuid.begin(), uuid.end(), input.begin() + static_cast<std::ptrdiff_t>(label.size()));
  const auto key = sha256(input);
  secure_zero(input);
  return key;
}

}  // namespace ivek
