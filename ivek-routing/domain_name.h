// The text operations every domain test in routing shares: ASCII lower-casing, FNV-1a 64 (the
// hash adblock lists are written with), and the label-suffixes of a name, which is how suffix
// lists, adblock lists and geosite suffix entries are probed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ivek {

// FNV-1a 64: offset basis 0xcbf29ce484222325, prime 0x100000001b3, over the bytes as given.
constexpr std::uint64_t fnv1a64(std::string_view s) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : s) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Only A-Z change; other bytes (UTF-8 included) stay as they are.
std::string ascii_lowercase(std::string_view s);
std::string ascii_uppercase(std::string_view s);

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;

// `s` without every trailing '.'.
constexpr std::string_view strip_trailing_dots(std::string_view s) noexcept {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

struct LabelSuffix {
  std::string_view text;
  std::uint64_t hash;  // fnv1a64(text)
};

// The label-suffixes of a name, longest first: for a.b.example.com these are a.b.example.com,
// b.example.com, example.com and com; for an empty name only the empty text. A suffix entry e
// applies to a name d exactly when e is one of them (d equals e, or d ends with "." + e), so a
// suffix test is one probe per label-suffix instead of a walk over the list.
//
// Views into the name given, which must outlive this object. Names of up to 64 labels need no
// allocation.
class LabelSuffixes {
 public:
  explicit LabelSuffixes(std::string_view name);
  LabelSuffixes(const LabelSuffixes&) = delete;
  LabelSuffixes& operator=(const LabelSuffixes&) = delete;

  [[nodiscard]] const LabelSuffix* begin() const noexcept { return data_; }
  [[nodiscard]] const LabelSuffix* end() const noexcept { return data_ + size_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

 private:
  std::array<LabelSuffix, 64> inline_{};
  std::vector<LabelSuffix> overflow_;
  const LabelSuffix* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace ivek
