#include "ivek-platform/state_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "ivek-platform/state_directory_lock.h"

namespace ivek {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::expected<std::filesystem::path, std::string> client_state_directory() {
  // systemd may pass several folders separated by colons; the first is ours.
  if (const std::string state = env("STATE_DIRECTORY"); !state.empty()) return state.substr(0, state.find(':'));
  if (::geteuid() == 0) return "/var/lib/ivek-client";
  if (const std::string xdg = env("XDG_STATE_HOME"); xdg.starts_with('/')) {
    return std::filesystem::path(xdg) / "ivek-client";
  }
  if (const std::string home = env("HOME"); home.starts_with('/')) {
    return std::filesystem::path(home) / ".local" / "state" / "ivek-client";
  }
  return std::unexpected("no state folder: neither STATE_DIRECTORY nor HOME is set");
}

std::expected<void, std::string> make_private_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(std::error_code(errno, std::system_category()).message());
  }
  return {};
}

bool take_folder_lock(const std::filesystem::path& dir) {
  const int fd = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The descriptor stays open until the process ends, and the lock with it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;
}

}  // namespace ivek
