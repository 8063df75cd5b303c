// The command line of a Windows child process. Windows hands a program one string, and the program
// (through CommandLineToArgvW or the C runtime's startup code) splits it back into arguments by
// rules of its own; this builds the string those rules split into exactly the given arguments.
// Pure text, so it is tested on every platform.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ivek {

// The arguments joined with single spaces. argv[0] is the program name, read back by a rule
// without escapes (up to the next quotation mark, or the next blank when it does not start with
// one), so it is quoted when it holds a blank and may not hold a quotation mark. Every other
// argument is written bare when it is not empty and holds no blank or quotation mark; otherwise it
// is quoted, with a backslash before each quotation mark in it, the backslashes that come right
// before such a mark or before the closing mark doubled, and other backslashes left as they are.
// nullopt for an empty argv, a quotation mark in argv[0], or a NUL anywhere (none of which a
// command line can carry).
[[nodiscard]] std::optional<std::string> windows_command_line(const std::vector<std::string>& argv);

}  // namespace ivek
