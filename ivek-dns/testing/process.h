// Test-only: programs run as child processes, arguments as a vector and never through a shell.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ivek::dns::testing {

// A program running in the background, ended by its id (SIGTERM, then waited for) when the object
// is destroyed.
class ChildProcess {
 public:
  // Starts `argv` (looked up on PATH) with standard output and error written to `log`. `running()`
  // is false when it could not be started.
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False once the program has exited (or never started).
  [[nodiscard]] bool running();

 private:
  pid_t pid_ = -1;
};

struct ProgramResult {
  int exit_status = -1;  // -1: not started or killed by a signal
  std::string output;    // standard output and standard error together
};

// Runs `argv` to its end and returns its exit status and output.
ProgramResult run_program(const std::vector<std::string>& argv);

}  // namespace ivek::dns::testing
