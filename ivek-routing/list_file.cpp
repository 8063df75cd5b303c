/*
 * Reads a list file whole, with no size cap, and turns an operating-system failure into the
 * system's text for it.
 */
#include "ivek-routing/list_file.h"

#include <limits>

#include "ivek-base/os_error.h"

namespace ivek {

std::expected<std::string, std::string> read_list_file(const std::string& path) {
  auto text = read_whole_file(path, std::numeric_limits<std::size_t>::max());
  if (!text) return std::unexpected(os_error_text(text.error()));
  return std::move(*text);
}

}  // namespace ivek
