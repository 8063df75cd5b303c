// Bounded, non-throwing reader over a byte span: every getter checks that enough bytes remain and
// advances only when it succeeds, so a failed read leaves the reader where it was. Parsers end by
// asking `empty()` so trailing bytes are an error, not silently ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ivek {

using Bytes = std::span<const std::uint8_t>;

class ByteReader {
 public:
  constexpr explicit ByteReader(Bytes data) noexcept : data_(data) {}

  [[nodiscard]] constexpr std::size_t remaining() const noexcept { return data_.size() - pos_; }
  [[nodiscard]] constexpr bool empty() const noexcept { return remaining() == 0; }
  // Bytes already consumed, for callers that report offsets.
  [[nodiscard]] constexpr std::size_t position() const noexcept { return pos_; }
  // The unread bytes, without consuming them.
  [[nodiscard]] constexpr Bytes rest() const noexcept { return data_.subspan(pos_); }

  [[nodiscard]] constexpr std::optional<std::uint8_t> u8() noexcept {
    if (remaining() < 1) return std::nullopt;
    return data_[pos_++];
  }
  [[nodiscard]] constexpr std::optional<std::uint16_t> u16be() noexcept { return be<std::uint16_t, 2>(); }
  [[nodiscard]] constexpr std::optional<std::uint32_t> u24be() noexcept { return be<std::uint32_t, 3>(); }
  [[nodiscard]] constexpr std::optional<std::uint32_t> u32be() noexcept { return be<std::uint32_t, 4>(); }
  [[nodiscard]] constexpr std::optional<std::uint64_t> u64be() noexcept { return be<std::uint64_t, 8>(); }
  [[nodiscard]] constexpr std::optional<std::uint16_t> u16le() noexcept { return le<std::uint16_t, 2>(); }
  [[nodiscard]] constexpr std::optional<std::uint32_t> u32le() noexcept { return le<std::uint32_t, 4>(); }
  [[nodiscard]] constexpr std::optional<std::uint64_t> u64le() noexcept { return le<std::uint64_t, 8>(); }

  // The next `len` bytes as a view into the underlying buffer.
  [[nodiscard]] constexpr std::optional<Bytes> bytes(std::size_t len) noexcept {
    if (remaining() < len) return std::nullopt;
    Bytes out = data_.subspan(pos_, len);
    pos_ += len;
    return out;
  }
  // Everything that is left.
  [[nodiscard]] constexpr Bytes take_rest() noexcept {
    Bytes out = rest();
    pos_ = data_.size();
    return out;
  }
  [[nodiscard]] constexpr bool skip(std::size_t len) noexcept { return bytes(len).has_value(); }

  // A body prefixed by its length in 1, 2 or 3 big-endian bytes (TLS vectors, VLXP fields). On
  // failure nothing is consumed, the prefix included.
  [[nodiscard]] constexpr std::optional<Bytes> u8_prefixed() noexcept { return prefixed<1>(); }
  [[nodiscard]] constexpr std::optional<Bytes> u16_prefixed() noexcept { return prefixed<2>(); }
  [[nodiscard]] constexpr std::optional<Bytes> u24_prefixed() noexcept { return prefixed<3>(); }

 private:
  template <typename T, std::size_t N>
  constexpr std::optional<T> be() noexcept {
    if (remaining() < N) return std::nullopt;
    T v = 0;
    for (std::size_t i = 0; i < N; ++i) v = static_cast<T>((v << 8) | data_[pos_ + i]);
    pos_ += N;
    return v;
  }
  template <typename T, std::size_t N>
  constexpr std::optional<T> le() noexcept {
    if (remaining() < N) return std::nullopt;
    T v = 0;
    for (std::size_t i = 0; i < N; ++i) v = static_cast<T>(v | (static_cast<T>(data_[pos_ + i]) << (8 * i)));
    pos_ += N;
    return v;
  }
  template <std::size_t N>
  constexpr std::optional<Bytes> prefixed() noexcept {
    const std::size_t start = pos_;
    auto len = be<std::uint32_t, N>();
    if (!len) return std::nullopt;
    auto body = bytes(*len);
    if (!body) pos_ = start;
    return body;
  }

  Bytes data_;
  std::size_t pos_ = 0;
};

// Views text as bytes without copying.
inline Bytes as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace ivek
