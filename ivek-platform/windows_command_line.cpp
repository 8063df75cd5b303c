// Quoting by the rules Microsoft documents for CommandLineToArgvW and for the C runtime's parsing
// of "C++ command-line arguments": 2n backslashes before a quotation mark give n backslashes and
// end or start a quoted part, 2n+1 give n backslashes and a literal mark, and backslashes before
// anything else are literal.
#include "ivek-platform/windows_command_line.h"

#include <string_view>

namespace ivek {
namespace {

// Blanks that end an argument, plus the line breaks that some parsers also treat as white space;
// quoting them as well costs nothing.
constexpr std::string_view kBreaks = " \t\n\v";

void append_quoted(std::string& line, std::string_view arg) {
  line += '"';
  std::size_t num_backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++num_backslashes;
      continue;
    }
    if (c == '"') num_backslashes = num_backslashes * 2 + 1;
    line.append(num_backslashes, '\\');
    num_backslashes = 0;
    line += c;
  }
  // The closing mark must not be escaped by backslashes that end the argument.
  line.append(num_backslashes * 2, '\\');
  line += '"';
}

}  // namespace

std::optional<std::string> windows_command_line(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  for (const std::string& arg : argv) {
    if (arg.find('\0') != std::string::npos) return std::nullopt;
  }
  const std::string& program = argv.front();
  if (program.find('"') != std::string::npos) return std::nullopt;

  std::string line;
  if (program.empty() || program.find_first_of(kBreaks) != std::string::npos) {
    line = '"' + program + '"';
  } else {
    line = program;
  }
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    line += ' ';
    if (!arg.empty() && arg.find_first_of(kBreaks) == std::string_view::npos && arg.find('"') == std::string_view::npos) {
      line += arg;
    } else {
      append_quoted(line, arg);
    }
  }
  return line;
}

}  // namespace ivek
