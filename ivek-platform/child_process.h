// Child processes: a program started with its arguments as a vector, never through a shell, and
// waited for. Blocking; safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace ivek {

inline constexpr std::size_t kMaxChildOutputLen = 1 << 20;

struct ChildResult {
  std::int32_t exit_code = 0;  // -1 when the child was ended by a signal
  std::string output;          // standard output and error together (captured runs only), at most
                               // kMaxChildOutputLen bytes; the rest is read and dropped
};

// Starts argv[0] (looked up on PATH; on Windows then in the system folder, and never in the current
// one) and waits for it. `capture`: its standard output and error go to `output`; otherwise it
// writes to this process's streams. The error is the reason the program could not be started
// (std::errc::no_such_file_or_directory when it is not found; invalid_argument for arguments that
// a Windows command line cannot carry).
std::expected<ChildResult, std::error_code> run_child(const std::vector<std::string>& argv, bool capture);

}  // namespace ivek
