#include "ivek-platform/state_directory.h"

#include <mutex>
#include <set>

#include "ivek-platform/state_directory_lock.h"

namespace ivek {

std::expected<void, std::string> hold_state_directory(const std::filesystem::path& dir) {
  static std::mutex mutex;
  static std::set<std::filesystem::path> held;
  std::lock_guard lock(mutex);
  if (held.contains(dir)) return {};
  if (auto made = make_private_folder(dir); !made) return std::unexpected("state folder " + dir.string() + ": " + made.error());
  if (!take_folder_lock(dir)) {
    return std::unexpected("state folder " + dir.string() + " is held by another running ivek-client");
  }
  held.insert(dir);
  return {};
}

}  // namespace ivek
