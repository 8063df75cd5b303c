#include "ivek-cloak/testing/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

namespace ivek::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  std::random_device random;
  // A name nobody holds yet, made by this process alone (create_directory fails on an existing one).
  for (int attempt = 0; !ec && attempt < 100; ++attempt) {
    const fs::path candidate = base / ("ivek-test-" + std::to_string(random()));
    if (fs::create_directory(candidate, ec)) {
      fs::permissions(candidate, fs::perms::owner_all, ec);
      path_ = candidate;
      return;
    }
  }
  std::fprintf(stderr, "TempDir: cannot make a directory in %s: %s\n", base.string().c_str(), ec.message().c_str());
  std::abort();
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(std::string_view name, std::span<const std::uint8_t> contents) const {
  const fs::path file = path_ / name;
  std::error_code ec;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
    out.close();
    if (!out) ec = std::make_error_code(std::errc::io_error);
  }
  if (!ec) fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec) {
    std::fprintf(stderr, "TempDir: cannot write %s: %s\n", file.string().c_str(), ec.message().c_str());
    std::abort();
  }
  return file;
}

fs::path TempDir::write(std::string_view name, std::string_view contents) const {
  return write(name, std::span(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()));
}

}  // namespace ivek::testing
