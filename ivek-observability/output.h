// Whole-line output. Each line is handed to the operating system in one write, so lines from
// different threads never interleave. Informational milestones go to standard output, warnings and
// diagnostics to standard error.
#pragma once

#include <functional>
#include <string_view>

namespace ivek {

void print_info(std::string_view line);
void print_diag(std::string_view line);

// Where a component writes its warnings; tests pass a sink that records them.
using WarningSink = std::function<void(std::string_view line)>;
inline const WarningSink kStderrWarnings = [](std::string_view line) { print_diag(line); };

}  // namespace ivek
