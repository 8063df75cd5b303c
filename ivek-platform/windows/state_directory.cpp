#include "ivek-platform/state_directory.h"

#include <shlobj.h>
#include <windows.h>

#include <system_error>

#include "ivek-platform/state_directory_lock.h"

namespace ivek {

std::expected<std::filesystem::path, std::string> client_state_directory() {
  PWSTR local = nullptr;
  const bool found = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local) == S_OK;
  std::filesystem::path dir;
  if (found) dir = std::filesystem::path(local) / L"ivek-client";
  CoTaskMemFree(local);
  if (!found) return std::unexpected("no state folder: the local application data folder is unknown");
  return dir;
}

std::expected<void, std::string> make_private_folder(const std::filesystem::path& dir) {
  // The folder inherits the user profile's access rights, which already keep other users out.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

bool take_folder_lock(const std::filesystem::path& dir) {
  // Opened without sharing, the file is the lock; the handle stays open until the process ends.
  const HANDLE file = CreateFileW((dir / L"lock").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  return file != INVALID_HANDLE_VALUE;
}

}  // namespace ivek
