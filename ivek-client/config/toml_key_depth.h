// A guard run before the TOML reader. The reader limits the nesting of arrays and inline tables,
// but every part of a dotted key is one more level of recursion in it, so a key of some ten
// thousand parts exhausts the stack. No configuration key has more than a few parts.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace ivek {

// The most key parts (dots) allowed along one chain of nested keys: a dotted key, plus the keys of
// the inline tables it sits in.
inline constexpr std::size_t kMaxKeyDots = 32;

// Follows TOML's lexical structure (comments, basic and literal strings, both multi-line forms with
// their escapes and their up to two extra closing quotes) so that dots inside strings and comments
// never count, and refuses text in which a key chain has more than kMaxKeyDots dots, with
// "dotted key with more than 32 parts at line <n>". Text that is not valid TOML may be judged
// either way; the reader rejects it at or before the first fault either way.
std::expected<void, std::string> check_toml_key_depth(std::string_view text);

}  // namespace ivek
