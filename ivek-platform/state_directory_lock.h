// The platform halves behind hold_state_directory().
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace ivek {

// Creates `dir` (and its parents) readable by its owner only, when missing.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& dir);
// Locks the file "lock" in `dir` for the life of the process; false when another process holds it
// or it cannot be opened.
bool take_folder_lock(const std::filesystem::path& dir);

}  // namespace ivek
