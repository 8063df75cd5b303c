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

// Starts argv[0] (looked up on PATH) and waits for it. `capture`: its standard output and error go
// to `output`; otherwise it writes to this process's streams. The error is the reason the program
// could not be started (ENOENT when it is not on PATH).
std::expected<ChildResult, std::error_code> run_child(const std::vector<std::string>& argv, bool capture);

}  // namespace ivek
