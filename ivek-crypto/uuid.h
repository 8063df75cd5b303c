// The user UUID of an upstream: 16 bytes written as 32 hex digits, hyphens anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

namespace ivek {

using Uuid = std::array<std::uint8_t, 16>;

enum class UuidParseError : std::uint8_t {
  kInvalid,
};

// "invalid UUID: expected 32 hex chars (with or without hyphens)".
[[nodiscard]] std::string_view to_string(UuidParseError e) noexcept;
// "UuidParseError::Invalid".
[[nodiscard]] std::string_view debug_name(UuidParseError e) noexcept;

// Every '-' is ignored wherever it stands; the remaining characters must be exactly 32 hex digits
// of either case, read in pairs, first pair first. Anything else, non-ASCII text included, is
// `UuidParseError::kInvalid`.
[[nodiscard]] std::expected<Uuid, UuidParseError> parse_uuid(std::string_view text) noexcept;

}  // namespace ivek
