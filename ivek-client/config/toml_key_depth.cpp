// The scan is a small lexer with one state per kind of text a dot can appear in. Only dots in
// plain text count; inside a string they are content. Key chains nest through inline tables
// (`a.b = { c.d = 1 }` is four levels), so each open brace remembers how deep its key went.
#include "ivek-client/config/toml_key_depth.h"

#include <algorithm>
#include <vector>

namespace ivek {
namespace {

enum class Lex { kPlain, kComment, kBasic, kLiteral, kMultiLineBasic, kMultiLineLiteral };

std::size_t run_of(std::string_view text, std::size_t i, char c) {
  std::size_t n = 0;
  while (i + n < text.size() && text[i + n] == c) ++n;
  return n;
}

}  // namespace

std::expected<void, std::string> check_toml_key_depth(std::string_view text) {
  // An open inline table or array. An array's elements all belong to the key before it, so each
  // inline table in it nests as deep as that key does.
  struct Open {
    bool is_array;
    std::size_t outer;       // inline table: `outer` before it opened
    std::size_t owner_dots;  // array: dots of the key it is the value of
  };
  Lex lex = Lex::kPlain;
  std::size_t dots = 0;      // dots of the key (or value) being read
  std::size_t key_dots = 0;  // dots of the key whose value is being read
  std::size_t outer = 0;     // levels added by the inline tables we are inside
  bool line_start = true;    // only white space so far on this line: '[' opens a table header
  std::vector<Open> open;
  const auto too_deep = [&](std::size_t at) {
    const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
    return std::unexpected("dotted key with more than " + std::to_string(kMaxKeyDots) + " parts at line " +
                           std::to_string(line));
  };
  const auto next_element = [&] {
    dots = 0;
    key_dots = !open.empty() && open.back().is_array ? open.back().owner_dots : 0;
  };

  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    switch (lex) {
      case Lex::kComment:
        if (c == '\n') {
          lex = Lex::kPlain;
          continue;  // the line break is plain text
        }
        ++i;
        continue;
      case Lex::kBasic:
      case Lex::kLiteral:
        if (lex == Lex::kBasic && c == '\\') {
          i += 2;
          continue;
        }
        // A line break ends a single-line string only in broken text; stop there like the reader.
        if (c == '\n') {
          lex = Lex::kPlain;
          continue;
        }
        if (c == (lex == Lex::kBasic ? '"' : '\'')) lex = Lex::kPlain;
        ++i;
        continue;
      case Lex::kMultiLineBasic:
      case Lex::kMultiLineLiteral: {
        const bool basic = lex == Lex::kMultiLineBasic;
        if (basic && c == '\\') {
          i += 2;  // the escaped character may itself be a quote
          continue;
        }
        const char quote = basic ? '"' : '\'';
        if (c == quote) {
          // Three quotes close the string; one or two more right before them are content.
          const std::size_t n = run_of(text, i, quote);
          if (n >= 3) lex = Lex::kPlain;
          i += n;
          continue;
        }
        ++i;
        continue;
      }
      case Lex::kPlain:
        break;
    }

    const bool was_line_start = line_start;
    line_start = c == '\n' || ((c == ' ' || c == '\t' || c == '\r') && line_start);
    switch (c) {
      case '\n':
      case ',':
        next_element();
        break;
      case '#':
        lex = Lex::kComment;
        break;
      case '"':
      case '\'': {
        const std::size_t n = run_of(text, i, c);
        if (n >= 3) {
          lex = c == '"' ? Lex::kMultiLineBasic : Lex::kMultiLineLiteral;
          i += 3;
          continue;
        }
        if (n == 2) {  // an empty string
          i += 2;
          continue;
        }
        lex = c == '"' ? Lex::kBasic : Lex::kLiteral;
        break;
      }
      case '.':
        if (outer + ++dots > kMaxKeyDots) return too_deep(i);
        break;
      case '=':
        key_dots = dots;
        dots = 0;
        break;
      case '{':
        open.push_back({false, outer, 0});
        outer += key_dots + 1;
        if (outer > kMaxKeyDots) return too_deep(i);
        key_dots = 0;
        dots = 0;
        break;
      case '}':
        if (!open.empty() && !open.back().is_array) {
          outer = open.back().outer;
          open.pop_back();
        }
        next_element();
        break;
      case '[':
        if (was_line_start && open.empty()) {
          // A table header: its key starts here, after one or two brackets.
          i += run_of(text, i, '[');
          dots = 0;
          continue;
        }
        open.push_back({true, outer, key_dots});
        dots = 0;
        break;
      case ']':
        if (!open.empty() && open.back().is_array) open.pop_back();
        next_element();
        break;
      default:
        break;
    }
    ++i;
  }
  return {};
}

}  // namespace ivek
