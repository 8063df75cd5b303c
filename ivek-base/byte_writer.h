// Appending writer over a growable byte vector, with length prefixes that are reserved first and
// filled when the body is complete, so no caller computes a length by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ivek {

class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(std::size_t reserve) { buf_.reserve(reserve); }

  void u8(std::uint8_t v) { buf_.push_back(v); }
  void u16be(std::uint16_t v) { be(v, 2); }
  void u24be(std::uint32_t v) { be(v, 3); }
  void u32be(std::uint32_t v) { be(v, 4); }
  void u64be(std::uint64_t v) { be(v, 8); }
  void u16le(std::uint16_t v) { le(v, 2); }
  void u32le(std::uint32_t v) { le(v, 4); }
  void u64le(std::uint64_t v) { le(v, 8); }
  void bytes(std::span<const std::uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void bytes(std::string_view s) { buf_.insert(buf_.end(), s.begin(), s.end()); }
  void zeros(std::size_t len) { buf_.insert(buf_.end(), len, 0); }

  // A length prefix of `width` bytes (1 to 4, big-endian) reserved at the current position.
  struct Prefix {
    std::size_t at;
    std::size_t width;
  };
  [[nodiscard]] Prefix begin_prefixed(std::size_t width) {
    Prefix p{buf_.size(), width};
    zeros(width);
    return p;
  }
  // Fills the prefix with the number of bytes written since it was reserved. Returns false, and
  // leaves the prefix zero, when that length does not fit its width; the caller must then discard
  // the output.
  [[nodiscard]] bool end_prefixed(Prefix p) {
    const std::size_t len = buf_.size() - p.at - p.width;
    if (p.width < sizeof(std::size_t) && (len >> (8 * p.width)) != 0) return false;
    for (std::size_t i = 0; i < p.width; ++i) {
      buf_[p.at + i] = static_cast<std::uint8_t>(len >> (8 * (p.width - 1 - i)));
    }
    return true;
  }

  [[nodiscard]] std::size_t size() const noexcept { return buf_.size(); }
  [[nodiscard]] const std::vector<std::uint8_t>& view() const noexcept { return buf_; }
  // Writes into an already reserved region, e.g. a header patched after its body.
  [[nodiscard]] std::uint8_t* data_at(std::size_t offset) noexcept { return buf_.data() + offset; }
  [[nodiscard]] std::vector<std::uint8_t> take() && noexcept { return std::move(buf_); }

 private:
  template <typename T>
  void be(T v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * (n - 1 - i))));
  }
  template <typename T>
  void le(T v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) buf_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  std::vector<std::uint8_t> buf_;
};

}  // namespace ivek
