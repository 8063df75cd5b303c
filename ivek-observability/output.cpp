#include "ivek-observability/output.h"

#include "ivek-base/text.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace ivek {
namespace {

void write_line(int fd, std::string_view line) {
  // Lines often carry text from outside (a configuration value, a peer's name); a line feed in it
  // must not start a line of its own.
  std::string buf = escape_control_characters(line);
  buf.push_back('\n');
  std::string_view rest = buf;
  // A pipe may take a long line in pieces; the retry keeps the line whole from our side.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // output closed: nothing sensible to report it to
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void print_info(std::string_view line) { write_line(STDOUT_FILENO, line); }
void print_diag(std::string_view line) { write_line(STDERR_FILENO, line); }

}  // namespace ivek
