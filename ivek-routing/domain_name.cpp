#include "ivek-routing/domain_name.h"

#include <algorithm>

namespace ivek {

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_uppercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

LabelSuffixes::LabelSuffixes(std::string_view name) {
  const std::size_t num_labels = 1 + static_cast<std::size_t>(std::count(name.begin(), name.end(), '.'));
  LabelSuffix* out = inline_.data();
  if (num_labels > inline_.size()) {
    overflow_.resize(num_labels);
    out = overflow_.data();
  }
  std::size_t start = 0;
  for (;;) {
    const std::string_view suffix = name.substr(start);
    out[size_++] = {suffix, fnv1a64(suffix)};
    const std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  data_ = out;
}

}  // namespace ivek
