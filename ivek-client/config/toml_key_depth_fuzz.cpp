// Builds TOML documents from the grammar, driven by the fuzzer's bytes, so that the key-depth scan
// meets every string form and escape next to dotted keys, headers, inline tables and arrays. The
// generator knows how deep every key chain is, so the scan must refuse exactly the documents that
// go over the limit; whatever it lets through must be valid TOML that the reader parses.
#include <fuzzer/FuzzedDataProvider.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ivek-client/config/toml_key_depth.h"

namespace {

// Pieces of string content, each valid alone in its string form. Quote pieces are never put next
// to each other, so no run of them can close a multi-line string early.
constexpr const char* kBasicPieces[] = {"a", ".", "..", "\\\"", "\\\\", "'", "#", "=", "[", "]", "{", "}",
                                        ",", " ", "\\n", "\\t", "\\u00e9", "'''", "\\\"\\\"\\\"", "\\\\."};
constexpr const char* kLiteralPieces[] = {"a", ".", "..", "\"", "\"\"\"", "\\", "\\\\", "#", "=", "[", "]",
                                          "{", "}", ",", " "};
constexpr const char* kMultiBasicPieces[] = {"a", ".", "..", "\"", "\"\"", "\\\"", "\\\"\"\"", "\\\\",
                                             "\n", "\\\n  ", "'", "'''", "#", "=", "[", "{", "\\\"\\\"\\\""};
constexpr const char* kMultiLiteralPieces[] = {"a", ".", "..", "'", "''", "\\", "\\'", "\"\"\"", "\n", "#", "=",
                                               "[", "{", "\""};

bool is_quote_piece(const std::string& piece, char quote) {
  return !piece.empty() && (piece.front() == quote || piece.back() == quote);
}

class Generator {
 public:
  explicit Generator(FuzzedDataProvider& in) : in_(in) {}

  std::string document() {
    const int num_lines = in_.ConsumeIntegralInRange(1, 12);
    for (int n = 0; n < num_lines && in_.remaining_bytes() > 0; ++n) {
      switch (in_.ConsumeIntegralInRange(0, 4)) {
        case 0:
          out_ += "# ";
          content(kBasicPieces, '\n');
          break;
        case 1:
        {
          const bool array_of_tables = in_.ConsumeBool();
          out_ += array_of_tables ? "[[" : "[";
          space();
          chain(key(), 0);
          space();
          out_ += array_of_tables ? "]]" : "]";
          break;
        }
        default:
          key_value(0, 3);
          break;
      }
      if (in_.ConsumeBool()) {
        out_ += " # ";
        content(kBasicPieces, '\n');
      }
      out_ += '\n';
    }
    return out_;
  }

  // The deepest key chain the document holds, counted as the scan counts it.
  std::size_t deepest() const { return deepest_; }

 private:
  void chain(std::size_t dots, std::size_t outer) { deepest_ = std::max(deepest_, outer + dots); }

  void space() {
    if (in_.ConsumeBool()) out_ += in_.ConsumeBool() ? " " : "\t";
  }

  template <std::size_t N>
  void content(const char* const (&pieces)[N], char forbidden_quote) {
    const int num = in_.ConsumeIntegralInRange(0, 8);
    bool last_was_quote = false;
    for (int n = 0; n < num; ++n) {
      std::string piece = pieces[in_.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
      const bool quote = is_quote_piece(piece, forbidden_quote);
      if (quote && last_was_quote) continue;
      last_was_quote = quote;
      out_ += piece;
    }
  }

  // One key, returning its number of dots. Every part is unique, so no key is defined twice.
  std::size_t key() {
    // Mostly short keys, sometimes one near or over the limit.
    const std::size_t num_parts = in_.ConsumeBool() ? in_.ConsumeIntegralInRange<std::size_t>(1, 4)
                                                    : in_.ConsumeIntegralInRange<std::size_t>(1, 70);
    for (std::size_t p = 0; p < num_parts; ++p) {
      if (p > 0) {
        space();
        out_ += '.';
        space();
      }
      const std::string unique = std::to_string(next_id_++);
      switch (in_.ConsumeIntegralInRange(0, 2)) {
        case 0:
          out_ += "k" + unique;
          break;
        case 1:
          out_ += '"';
          content(kBasicPieces, '"');
          out_ += unique + '"';
          break;
        default:
          out_ += '\'';
          content(kLiteralPieces, '\'');
          out_ += unique + '\'';
          break;
      }
    }
    return num_parts - 1;
  }

  void key_value(std::size_t outer, int depth) {
    const std::size_t dots = key();
    chain(dots, outer);
    space();
    out_ += '=';
    space();
    value(outer, dots, depth);
  }

  // `owner_dots`: dots of the key this value belongs to, which nests any inline table in it.
  void value(std::size_t outer, std::size_t owner_dots, int depth) {
    switch (in_.ConsumeIntegralInRange(0, depth > 0 ? 8 : 6)) {
      case 0:
        out_ += '"';
        content(kBasicPieces, '"');
        out_ += '"';
        break;
      case 1:
        out_ += '\'';
        content(kLiteralPieces, '\'');
        out_ += '\'';
        break;
      case 2:
        out_ += "\"\"\"";
        content(kMultiBasicPieces, '"');
        out_ += "\"\"\"";
        break;
      case 3:
        out_ += "'''";
        content(kMultiLiteralPieces, '\'');
        out_ += "'''";
        break;
      case 4:
        out_ += "1.5";  // the scan counts a float's dot like a key's
        chain(1, outer);
        break;
      case 5:
        out_ += "42";
        break;
      case 6:
        out_ += "true";
        break;
      case 7: {  // an array, possibly over several lines
        out_ += '[';
        const int num = in_.ConsumeIntegralInRange(0, 3);
        for (int n = 0; n < num; ++n) {
          if (n > 0) out_ += ',';
          if (in_.ConsumeBool()) out_ += '\n';
          value(outer, owner_dots, depth - 1);
        }
        if (in_.ConsumeBool()) out_ += '\n';
        out_ += ']';
        break;
      }
      default: {  // an inline table
        const std::size_t inner = outer + owner_dots + 1;
        chain(0, inner);
        out_ += '{';
        const int num = in_.ConsumeIntegralInRange(0, 3);
        for (int n = 0; n < num; ++n) {
          if (n > 0) out_ += ',';
          space();
          key_value(inner, depth - 1);
        }
        space();
        out_ += '}';
        break;
      }
    }
  }

  FuzzedDataProvider& in_;
  std::string out_;
  std::size_t deepest_ = 0;
  std::size_t next_id_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Generator generator(in);
  const std::string text = generator.document();
  const bool refused = !ivek::check_toml_key_depth(text);
  const bool too_deep = generator.deepest() > ivek::kMaxKeyDots;
  if (refused != too_deep) {
    std::fprintf(stderr, "scan %s a document whose deepest chain has %zu dots:\n%s\n",
                 refused ? "refused" : "let through", generator.deepest(), text.c_str());
    std::abort();
  }
  if (!refused) {
    try {
      (void)toml::parse(text);
    } catch (const toml::parse_error& e) {
      std::fprintf(stderr, "generated document is not TOML: %s\n%s\n", std::string(e.description()).c_str(),
                   text.c_str());
      std::abort();
    }
  }
  return 0;
}
