// Replacing a file's contents so that a reader sees the old file or the new one, never a part:
// the bytes go to a file beside it, reach the disk, and the new file is renamed over the old.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace ivek {

// Makes the parent folder if needed. On failure the old file is untouched and no temporary file is
// left behind.
[[nodiscard]] std::error_code replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ivek
