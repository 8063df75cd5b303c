/*
 * Tests the system-error helpers with each platform's own numbers: which codes count as an
 * ordinary disconnect, that os_error_text is one line ending in "(os error n)", that io_error uses
 * that text for system codes, and that read_whole_file returns raw bytes, enforces its length
 * limit and reports directories and missing files with the platform's codes.
 */
#include "ivek-base/os_error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

namespace ivek {
namespace {

// An error category that is not the system's, with the same numbers.
class OtherCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "other"; }
  std::string message(int) const override { return "other"; }
};

TEST(OsError, OrdinaryDisconnectsByNumber) {
  // Its name is neither the system category's nor "asio.system", so is_system_category rejects it
  // even for numbers that would otherwise match.
  static const OtherCategory other;
  struct Case {
    const char* what;
    std::error_code ec;
    bool ordinary;
  };
  const Case cases[] = {
#ifdef _WIN32
      {"WSAECONNRESET", {WSAECONNRESET, std::system_category()}, true},
      {"WSAECONNABORTED", {WSAECONNABORTED, std::system_category()}, true},
      {"reset as overlapped I/O reports it", {ERROR_NETNAME_DELETED, std::system_category()}, true},
      {"a pipe whose other end closed", {ERROR_BROKEN_PIPE, std::system_category()}, true},
      {"WSAETIMEDOUT is a failure", {WSAETIMEDOUT, std::system_category()}, false},
      {"WSAECONNREFUSED is a failure", {WSAECONNREFUSED, std::system_category()}, false},
      {"the C runtime's reset, by its own number", std::make_error_code(std::errc::connection_reset), true},
      {"a C runtime number that equals a Winsock one is not it",
       {WSAECONNRESET, std::generic_category()}, false},
      {"the same number in another category", {WSAECONNRESET, other}, false},
#else
      {"ECONNRESET", {ECONNRESET, std::system_category()}, true},
      {"ECONNABORTED", {ECONNABORTED, std::system_category()}, true},
      {"EPIPE", {EPIPE, std::system_category()}, true},
      {"WSAECONNABORTED's number", {10053, std::system_category()}, true},
      {"WSAECONNRESET's number", {10054, std::system_category()}, true},
      {"the portable reset", std::make_error_code(std::errc::connection_reset), true},
      {"ETIMEDOUT is a failure", {ETIMEDOUT, std::system_category()}, false},
      {"ECONNREFUSED is a failure", {ECONNREFUSED, std::system_category()}, false},
      {"the same number in another category", {ECONNRESET, other}, false},
#endif
      {"no error", {}, false},
  };
  // SCOPED_TRACE labels any failed expectation with the case's description.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_ordinary_disconnect(c.ec), c.ordinary);
  }
}

TEST(OsError, TextIsOneLineWithTheNumber) {
#ifdef _WIN32
  constexpr int kNotFound = ERROR_FILE_NOT_FOUND;
  constexpr int kReset = WSAECONNRESET;
#else
  constexpr int kNotFound = ENOENT;
  constexpr int kReset = ECONNRESET;
#endif
  // One file error and one socket error; on Windows the Winsock code goes through the same
  // FormatMessageW lookup as the Win32 one.
  for (const int err : {kNotFound, kReset}) {
    const std::string text = os_error_text(err);
    SCOPED_TRACE(text);
    EXPECT_TRUE(text.ends_with(" (os error " + std::to_string(err) + ")"));
    // Longer than the suffix alone, so some system text precedes the number.
    EXPECT_GT(text.size(), (" (os error " + std::to_string(err) + ")").size());
    // The line break that FormatMessageW puts at the end must have been trimmed.
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  }
  // A system_category code goes through os_error_number into os_error_text, so io_error's message
  // is exactly that text.
  EXPECT_EQ(io_error(std::error_code(kReset, std::system_category())).message, os_error_text(kReset));
}

TEST(OsError, ReadWholeFile) {
  // A fixed name under the temporary folder, removed again at the end of the test.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "ivek-os-error-test";
  std::filesystem::create_directories(dir);
  using namespace std::string_literals;
  // Bytes that a text-mode read would change or stop at: CR LF, Ctrl-Z, NUL.
  const std::string bytes = "a\r\nb\x1a" "c\0d\xc3\xbc"s;
  // A non-ASCII name checks that read_whole_file takes its path as UTF-8, which Windows converts
  // through wide_from_utf8.
  const std::filesystem::path file = dir / u8"f\u00fcr.bin";  // the caller names it in UTF-8
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const std::u8string file_u8 = file.u8string();
  const std::string file_utf8(file_u8.begin(), file_u8.end());

  // The content is ten bytes, so a limit of 64 leaves room to spare.
  EXPECT_EQ(read_whole_file(file_utf8, 64), bytes);
  // A limit equal to the size passes: with one ten-byte read the check is 10 > 10 - 0, which is
  // false.
  EXPECT_EQ(read_whole_file(file_utf8, bytes.size()), bytes);
  // With a limit of 9 the same read gives 10 > 9, so the call reports kFileTooLargeError instead
  // of a shortened text.
  EXPECT_EQ(read_whole_file(file_utf8, bytes.size() - 1), std::unexpected(kFileTooLargeError));
  // On Linux a directory opens and fstat flags it; on Windows CreateFileW reports access denied
  // and the attribute check turns that into kIsDirectoryError.
  EXPECT_EQ(read_whole_file(dir.string(), 64), std::unexpected(kIsDirectoryError));
#ifdef _WIN32
  EXPECT_EQ(read_whole_file(dir.string() + "/missing", 64), std::unexpected(static_cast<int>(ERROR_FILE_NOT_FOUND)));
#else
  EXPECT_EQ(read_whole_file(dir.string() + "/missing", 64), std::unexpected(ENOENT));
#endif
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ivek
