#include "ivek-crypto/uuid.h"

#include "ivek-base/hex.h"

namespace ivek {

std::string_view to_string(UuidParseError e) noexcept {
  switch (e) {
    case UuidParseError::kInvalid:
      return "invalid UUID: expected 32 hex chars (with or without hyphens)";
  }
  return "invalid UUID";
}

std::string_view debug_name(UuidParseError e) noexcept {
  switch (e) {
    case UuidParseError::kInvalid:
      return "UuidParseError::Invalid";
  }
  return "UuidParseError::?";
}

std::expected<Uuid, UuidParseError> parse_uuid(std::string_view text) noexcept {
  // Works on bytes: a byte of a multi-byte UTF-8 character is never a hex digit, so non-ASCII text
  // fails as a whole without being split.
  Uuid out{};
  std::size_t digits = 0;
  int high = -1;
  for (const char c : text) {
    if (c == '-') continue;
    const int v = hex_digit_value(c);
    if (v < 0 || digits == 32) return std::unexpected(UuidParseError::kInvalid);
    if (high < 0) {
      high = v;
    } else {
      out[digits / 2] = static_cast<std::uint8_t>((high << 4) | v);
      high = -1;
    }
    ++digits;
  }
  if (digits != 32) return std::unexpected(UuidParseError::kInvalid);
  return out;
}

}  // namespace ivek
