// Text helpers shared by everything that checks or echoes text from outside: UTF-8 validation and
// decoding (RFC 3629), Unicode white space, character counts, escaping of control characters, and
// the position of a problem in a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ivek {

// No overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

// The code point at the start of `s` and its length in bytes; nullopt when the bytes there are
// not a well-formed UTF-8 sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view s) noexcept;

// Unicode White_Space (UAX #44 PropList.txt), so a blank written as U+00A0 or U+3000 counts like an
// ASCII space.
bool is_white_space(char32_t c) noexcept;

// `s` without leading and trailing white space (a view into `s`).
std::string_view trim_white_space(std::string_view s) noexcept;

// The words of `s` between runs of white space (as above), at most `max_words` of them: parsing
// stops once that many are found. Bytes that are not UTF-8 count as part of a word.
std::vector<std::string_view> split_white_space(std::string_view s,
                                                std::size_t max_words = static_cast<std::size_t>(-1));

// Characters, not bytes: every byte that does not continue a UTF-8 sequence starts one.
std::size_t count_characters(std::string_view s) noexcept;

// Bytes below 0x20 and 0x7F written as \u00XX, so that text from outside can never split or
// forge an output line.
std::string escape_control_characters(std::string_view s);

// " at line 3 column 7", appended to the message of a problem found in a file; empty where the
// reader knows no position (a line or column of 0, both counted from 1).
std::string at_line_column(std::uint32_t line, std::uint32_t column);

}  // namespace ivek
