/*
 * Wraps OpenSSL's cleanse and memcmp. Empty spans skip the library call, and spans of unequal
 * length compare false before any content is read.
 */
#include "ivek-crypto/secure_memory.h"

#include <openssl/crypto.h>

namespace ivek {

void secure_zero(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ivek
