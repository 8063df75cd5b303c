// Operating-system errors as this program shows them: "<the system's text> (os
// error <n>)", the form users search for and the one the mixed inbound report
// recognises. The numbers are the system's own: errno on Linux, the Win32 and
// Winsock codes (GetLastError, WSAGetLastError) on Windows.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "ivek-base/io_error.h"

namespace ivek {

[[nodiscard]] std::string os_error_text(int err);
// A C runtime errno value in the same form. On Linux the same as os_error_text; on Windows errno
// numbers are the C runtime's own, not the system's.
[[nodiscard]] std::string errno_text(int err);

// The system's error number behind `ec`, or nothing for errors of other kinds. On Windows the
// C runtime's errno values (std::generic_category) are not system numbers and give nothing.
[[nodiscard]] std::optional<int> os_error_number(const std::error_code& ec);

// A peer that just went away, told by number, never by text: connection reset, connection
// aborted or broken pipe on Linux; on Windows WSAECONNRESET, WSAECONNABORTED, the
// ERROR_NETNAME_DELETED and ERROR_CONNECTION_ABORTED that overlapped socket I/O reports for them,
// and ERROR_BROKEN_PIPE or ERROR_NO_DATA of a pipe whose other end closed.
[[nodiscard]] bool is_ordinary_disconnect(const std::error_code& ec);

// An I/O failure with its code kept; system errors get the text above, others
// their own message.
[[nodiscard]] IoError io_error(const std::error_code& ec);

// What read_whole_file reports for a directory and for a file longer than `max_len`: EISDIR and
// EFBIG on Linux, ERROR_DIRECTORY_NOT_SUPPORTED and ERROR_FILE_TOO_LARGE on Windows.
extern const int kIsDirectoryError;
extern const int kFileTooLargeError;

// The whole file, or the system's error number of the failure (see above for a directory and a
// file past `max_len`). `path` is UTF-8 on every system.
[[nodiscard]] std::expected<std::string, int> read_whole_file(const std::string& path, std::size_t max_len);

#ifdef _WIN32
// Windows speaks UTF-16 in its wide calls; the rest of the program speaks UTF-8. Ill-formed input
// (a lone surrogate, bytes that are not UTF-8) becomes U+FFFD rather than an error.
[[nodiscard]] std::wstring wide_from_utf8(std::string_view text);
[[nodiscard]] std::string utf8_from_wide(std::wstring_view text);
#endif

}  // namespace ivek
