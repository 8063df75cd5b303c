/*
 * Tests that replace_file creates missing folders, replaces the whole contents, NUL and CR LF
 * bytes included, leaves no temporary file behind, and on failure keeps the existing entry.
 */
#include "ivek-base/replace_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

namespace ivek {
namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class ReplaceFile : public testing::Test {
 protected:
  void SetUp() override {
    // A random suffix keeps concurrent runs from sharing a folder.
    dir_ = fs::temp_directory_path() / ("ivek-replace-file-" + std::to_string(std::random_device{}()));
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ReplaceFile, CreatesFoldersThenReplacesWholeContents) {
  const auto path = dir_ / "a" / "b" / "list.bin";
  const std::string binary("one\0two\r\n", 9);
  ASSERT_FALSE(replace_file(path, binary));
  EXPECT_EQ(contents(path), binary);
  ASSERT_FALSE(replace_file(path, "shorter"));
  EXPECT_EQ(contents(path), "shorter");
  // Only list.bin remains in its folder, so the ".new" file was renamed rather than left beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ReplaceFile, AFailureLeavesTheOldEntryAndNoTemporaryFile) {
  // A folder in the file's place cannot be replaced by a file.
  const auto path = dir_ / "taken";
  fs::create_directories(path / "inside");
  // A non-empty error_code means failure: renaming a file over a folder that has contents fails.
  EXPECT_TRUE(replace_file(path, "bytes"));
  EXPECT_TRUE(fs::is_directory(path / "inside"));
  // dir_ holds only "taken", so the temporary file was removed after the failed rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace ivek
