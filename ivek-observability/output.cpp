#include "ivek-observability/output.h"

#include "ivek-base/text.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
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
#ifdef _WIN32
    // The C runtime takes at most an unsigned int's worth at a time.
    const int n = ::_write(fd, rest.data(), static_cast<unsigned>(std::min<std::size_t>(rest.size(), 1u << 30)));
#else
    const ssize_t n = ::write(fd, rest.data(), rest.size());
#endif
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // output closed: nothing sensible to report it to
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;

}  // namespace

void print_info(std::string_view line) { write_line(kStandardOutput, line); }
void print_diag(std::string_view line) { write_line(kStandardError, line); }

}  // namespace ivek
