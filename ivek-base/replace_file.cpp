/*
 * Writes the bytes to "<path>.new", forces them to disk, closes that file and renames it over
 * path; on any failure it removes the temporary file and returns the first error seen, with stdio
 * failures taken from errno in the generic category.
 */
#include "ivek-base/replace_file.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace ivek {
namespace {

std::error_code last_errno() { return {errno, std::generic_category()}; }

// The written bytes on the disk before the rename, so a crash cannot leave an empty file in the
// old one's place.
bool flush_to_disk(std::FILE* file) {
  if (std::fflush(file) != 0) return false;
#ifdef _WIN32
  return ::_commit(::_fileno(file)) == 0;
#else
  return ::fsync(::fileno(file)) == 0;
#endif
}

}  // namespace

std::error_code replace_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  // A bare file name has no parent, so ec stays clear and nothing is created.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return ec;
  auto temporary = path;
  temporary += ".new";
  {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(temporary.string().c_str(), "wb"), &std::fclose);
    if (!file) return last_errno();
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size() &&
                         flush_to_disk(file.get());
    if (!written) ec = last_errno();
    // release hands the stream to fclose so the unique_ptr does not close it a second time; a
    // close error is kept only when no earlier error was recorded.
    if (std::fclose(file.release()) != 0 && !ec) ec = last_errno();
  }
  if (!ec) std::filesystem::rename(temporary, path, ec);
  if (ec) {
    std::error_code ignored;
    // A separate code so that a failed removal cannot replace the error being returned.
    std::filesystem::remove(temporary, ignored);
  }
  return ec;
}

}  // namespace ivek
