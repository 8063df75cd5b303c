// Test-only: a private directory under the system's temporary directory (owner only), removed with
// everything in it when the object is destroyed. Tests put every file they need here, never in the
// source tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace ivek::testing {

class TempDir {
 public:
  // Aborts with a message when the directory cannot be made.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  // Writes `contents` to `name` inside the directory (mode 0600) and returns its full path; aborts
  // on failure.
  std::filesystem::path write(std::string_view name, std::span<const std::uint8_t> contents) const;
  std::filesystem::path write(std::string_view name, std::string_view contents) const;

 private:
  std::filesystem::path path_;
};

}  // namespace ivek::testing
