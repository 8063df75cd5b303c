/*
 * Prints the library's message on standard error, then aborts the process.
 */
#include "ivek-crypto/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace ivek {

void crypto_fatal(const char* what) noexcept {
  std::fprintf(stderr, "ivek-crypto: %s\n", what);
  std::abort();
}

}  // namespace ivek
