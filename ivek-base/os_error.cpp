// System error numbers, their texts, and reading a whole file: one section per system where they
// differ (errno and strerror on Linux; Win32 codes and FormatMessageW on Windows).
#include "ivek-base/os_error.h"

#ifdef _WIN32
#include <windows.h>
// Documented in winerror.h; MinGW's copy lacks it.
#ifndef ERROR_DIRECTORY_NOT_SUPPORTED
#define ERROR_DIRECTORY_NOT_SUPPORTED 336L
#endif
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <string_view>

namespace ivek {
namespace {

// The I/O library files the system's errors under a category of its own; it is known by name
// here so that this library stays free of it.
bool is_system_category(const std::error_category& category) {
  return category == std::system_category() || std::string_view(category.name()) == "asio.system";
}

}  // namespace

std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

#ifdef _WIN32

const int kIsDirectoryError = ERROR_DIRECTORY_NOT_SUPPORTED;
const int kFileTooLargeError = ERROR_FILE_TOO_LARGE;

std::wstring wide_from_utf8(std::string_view text) {
  if (text.empty()) return {};
  const int in_len = static_cast<int>(text.size());
  const int len = MultiByteToWideChar(CP_UTF8, 0, text.data(), in_len, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(len), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), in_len, out.data(), len);
  return out;
}

std::string utf8_from_wide(std::wstring_view text) {
  if (text.empty()) return {};
  const int in_len = static_cast<int>(text.size());
  const int len = WideCharToMultiByte(CP_UTF8, 0, text.data(), in_len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), in_len, out.data(), len, nullptr, nullptr);
  return out;
}

std::string os_error_text(int err) {
  wchar_t* buffer = nullptr;
  // Winsock codes live in the same table as the Win32 ones. Inserts are left alone: the caller has
  // no arguments to give, and a text that expects some would otherwise read garbage.
  const DWORD len = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(err), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::wstring_view message(buffer != nullptr ? buffer : L"", len);
  // The texts end in a line break, which would split our one-line diagnostics.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.remove_suffix(1);
  }
  std::string text = message.empty() ? "Unknown error" : utf8_from_wide(message);
  LocalFree(buffer);
  return text + " (os error " + std::to_string(err) + ")";
}

std::optional<int> os_error_number(const std::error_code& ec) {
  if (is_system_category(ec.category())) return ec.value();
  return std::nullopt;
}

bool is_ordinary_disconnect(const std::error_code& ec) {
  if (ec.category() == std::generic_category()) {
    return ec == std::errc::connection_reset || ec == std::errc::connection_aborted || ec == std::errc::broken_pipe;
  }
  const auto number = os_error_number(ec);
  if (!number) return false;
  switch (*number) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case ERROR_NETNAME_DELETED:
    case ERROR_CONNECTION_ABORTED:
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return true;
    default:
      return false;
  }
}

std::expected<std::string, int> read_whole_file(const std::string& path, std::size_t max_len) {
  const std::wstring wide_path = wide_from_utf8(path);
  // Shared for writing and deletion too, so a file that another program holds open still reads.
  const HANDLE file = CreateFileW(wide_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // A directory cannot be opened as a file; the system only says "access denied".
    const DWORD attributes = GetFileAttributesW(wide_path.c_str());
    if (err == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return std::unexpected(kIsDirectoryError);
    }
    return std::unexpected(static_cast<int>(err));
  }
  struct Closer {
    HANDLE file;
    ~Closer() { CloseHandle(file); }
  } closer{file};
  std::string text;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0) {
    text.reserve(std::min(static_cast<std::size_t>(size.QuadPart), max_len));
  }
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, buf, sizeof buf, &n, nullptr)) return std::unexpected(static_cast<int>(GetLastError()));
    if (n == 0) break;
    if (n > max_len - text.size()) return std::unexpected(kFileTooLargeError);
    text.append(buf, n);
  }
  return text;
}

#else

const int kIsDirectoryError = EISDIR;
const int kFileTooLargeError = EFBIG;

std::string os_error_text(int err) { return errno_text(err); }

std::optional<int> os_error_number(const std::error_code& ec) {
  if (is_system_category(ec.category()) || ec.category() == std::generic_category()) return ec.value();
  return std::nullopt;
}

bool is_ordinary_disconnect(const std::error_code& ec) {
  // Windows' numbers count here too, as they always have: the rule names both sets, and they are
  // far from any errno.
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

std::expected<std::string, int> read_whole_file(const std::string& path, std::size_t max_len) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(kIsDirectoryError);
  std::string text;
  if (st.st_size > 0) text.reserve(std::min(static_cast<std::size_t>(st.st_size), max_len));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > max_len - text.size()) return std::unexpected(kFileTooLargeError);
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

#endif

IoError io_error(const std::error_code& ec) {
  if (const auto number = os_error_number(ec)) return {ec, os_error_text(*number)};
  return {ec, ec.message()};
}

}  // namespace ivek
