/*
 * Fills the buffer from OpenSSL's generator in chunks of at most INT_MAX bytes and stops the
 * process if any call fails.
 */
#include "ivek-crypto/random.h"

#include <openssl/rand.h>

#include <climits>

#include "ivek-crypto/fatal.h"

namespace ivek {

void random_bytes(std::span<std::uint8_t> out) noexcept {
  while (!out.empty()) {
    // RAND_bytes takes an int count.
    const std::size_t chunk = out.size() < static_cast<std::size_t>(INT_MAX) ? out.size() : INT_MAX;
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) crypto_fatal("RAND_bytes failed");
    out = out.subspan(chunk);
  }
}

}  // namespace ivek
