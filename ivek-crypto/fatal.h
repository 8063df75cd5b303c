// Internal to ivek-crypto: the one way out for failures that valid inputs cannot cause (a primitive
// that fails on a well-formed key, an exhausted random generator) and for caller bugs (a key of the
// wrong length). Returning such failures would force every caller to handle a case that cannot occur.
#pragma once

namespace ivek {

// Prints "ivek-crypto: <what>" to standard error and aborts.
[[noreturn]] void crypto_fatal(const char* what) noexcept;

}  // namespace ivek
