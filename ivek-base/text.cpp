#include "ivek-base/text.h"

#include <algorithm>

namespace ivek {
namespace {

bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

}  // namespace

std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return std::pair{static_cast<char32_t>(b0), std::size_t{1}};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!is_continuation(b)) return std::nullopt;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, len};
}

bool is_valid_utf8(std::string_view text) noexcept {
  while (!text.empty()) {
    const auto cp = decode_utf8(text);
    if (!cp) return false;
    text.remove_prefix(cp->second);
  }
  return true;
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<std::string_view> split_white_space(std::string_view s, std::size_t max_words) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < s.size() && words.size() < max_words) {
    const auto decoded = decode_utf8(s.substr(pos));
    const std::size_t len = decoded ? decoded->second : 1;
    const bool blank = decoded && is_white_space(decoded->first);
    if (blank && start != std::string_view::npos) {
      words.push_back(s.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = pos;
    }
    pos += len;
  }
  if (start != std::string_view::npos && words.size() < max_words) words.push_back(s.substr(start));
  return words;
}

std::string_view trim_white_space(std::string_view s) noexcept {
  while (!s.empty()) {
    const auto first = decode_utf8(s);
    if (!first || !is_white_space(first->first)) break;
    s.remove_prefix(first->second);
  }
  while (!s.empty()) {
    // Step back to the start of the last sequence (at most three continuation bytes).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    const auto last = decode_utf8(s.substr(start));
    if (!last || start + last->second != s.size() || !is_white_space(last->first)) break;
    s.remove_suffix(last->second);
  }
  return s;
}

std::size_t count_characters(std::string_view s) noexcept {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return !is_continuation(static_cast<unsigned char>(c)); }));
}

std::string escape_control_characters(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

std::string at_line_column(std::uint32_t line, std::uint32_t column) {
  if (line == 0 || column == 0) return "";
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace ivek
