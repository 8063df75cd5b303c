// The set-up commands: `ivek-server keygen` and `ivek-server uuid` print what a user pastes into
// the server's and the client's configuration files.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "ivek-crypto/uuid.h"
#include "ivek-crypto/x25519.h"

namespace ivek {

// Two TOML lines: `reality_private_key = "<64 hex>"` for the server and
// `reality_public_key = "<64 hex>"` for the client.
[[nodiscard]] std::array<std::string, 2> keygen_lines(const X25519KeyPair& pair);

// A version 4 (random) UUID made from 16 random bytes, in the 8-4-4-4-12 lower-case form.
[[nodiscard]] std::string uuid_text(Uuid random);

}  // namespace ivek
