// Operating-system errors as this program shows them: "<the system's text> (os
// error <n>)", the form users search for and the one the mixed inbound report
// recognises.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "ivek-base/io_error.h"

namespace ivek {

[[nodiscard]] std::string os_error_text(int err);

// The system's error number behind `ec` (errno here), or nothing for errors of other kinds.
[[nodiscard]] std::optional<int> os_error_number(const std::error_code& ec);

// A peer that just went away: connection reset, connection aborted or broken pipe, told by
// number on Linux and Windows alike (WSAECONNRESET, WSAECONNABORTED), never by text.
[[nodiscard]] bool is_ordinary_disconnect(const std::error_code& ec);

// An I/O failure with its code kept; system errors get the text above, others
// their own message.
[[nodiscard]] IoError io_error(const std::error_code& ec);

// The whole file, or the errno of the failure (EISDIR for a directory, EFBIG
// past `max_len`).
[[nodiscard]] std::expected<std::string, int> read_whole_file(const std::string& path, std::size_t max_len);

}  // namespace ivek
