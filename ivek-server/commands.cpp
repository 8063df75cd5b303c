#include "ivek-server/commands.h"

#include "ivek-base/hex.h"

namespace ivek {

std::array<std::string, 2> keygen_lines(const X25519KeyPair& pair) {
  return {"reality_private_key = \"" + to_hex(pair.private_key) + "\"",
          "reality_public_key = \"" + to_hex(pair.public_key) + "\""};
}

std::string uuid_text(Uuid random) {
  // RFC 9562 §5.4: version 4 in the high nibble of byte 6, variant 10 in the top bits of byte 8.
  random[6] = static_cast<std::uint8_t>((random[6] & 0x0f) | 0x40);
  random[8] = static_cast<std::uint8_t>((random[8] & 0x3f) | 0x80);
  const std::string hex = to_hex(random);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace ivek
