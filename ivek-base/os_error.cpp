#include "ivek-base/os_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace ivek {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::optional<int> os_error_number(const std::error_code& ec) {
  // The I/O library files the system's errors under a category of its own; it is known by name
  // here so that this library stays free of it.
  const std::error_category& category = ec.category();
  if (category == std::system_category() || category == std::generic_category() ||
      std::string_view(category.name()) == "asio.system") {
    return ec.value();
  }
  return std::nullopt;
}

bool is_ordinary_disconnect(const std::error_code& ec) {
  constexpr int kWsaConnectionAborted = 10053;
  constexpr int kWsaConnectionReset = 10054;
  const auto number = os_error_number(ec);
  if (!number) return false;
  switch (*number) {
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case kWsaConnectionAborted:
    case kWsaConnectionReset:
      return true;
    default:
      return false;
  }
}

IoError io_error(const std::error_code& ec) {
  if (const auto number = os_error_number(ec)) return {ec, os_error_text(*number)};
  return {ec, ec.message()};
}

std::expected<std::string, int> read_whole_file(const std::string& path, std::size_t max_len) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  std::string text;
  if (st.st_size > 0) text.reserve(std::min(static_cast<std::size_t>(st.st_size), max_len));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > max_len - text.size()) return std::unexpected(EFBIG);
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace ivek
