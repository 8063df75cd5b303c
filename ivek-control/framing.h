// Frames of the control channel, in both directions: a 4-byte little-endian length N, then exactly
// N bytes of UTF-8 JSON text, with no terminator. Requests are at most 1 MiB; a response must only
// fit the 32-bit length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ivek::control {

inline constexpr std::size_t kFrameHeaderLen = 4;
inline constexpr std::uint32_t kMaxRequestLen = 1'048'576;

// The length a frame header announces.
[[nodiscard]] std::uint32_t frame_length(std::span<const std::uint8_t, kFrameHeaderLen> header) noexcept;

// True when a request of `len` bytes may be read; a longer one is refused before its body is read.
[[nodiscard]] constexpr bool request_length_allowed(std::uint32_t len) noexcept { return len <= kMaxRequestLen; }

// Header and text as one buffer; nullopt when the text is 4 GiB or longer.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> encode_frame(std::string_view text);

}  // namespace ivek::control
