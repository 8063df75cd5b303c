// run_child against real Windows programs: cmd.exe for exit codes and output, and a helper that
// prints the arguments its C runtime parsed from the command line we built.
#include "ivek-platform/child_process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "ivek-base/os_error.h"

namespace ivek {
namespace {

// The helper is built beside this test program.
std::string print_arguments_path() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return utf8_from_wide(path.substr(0, path.find_last_of(L'\\') + 1)) + "print_arguments.exe";
}

TEST(ChildProcess, ExitCodeAndOutput) {
  const auto quiet = run_child({"cmd", "/c", "exit 3"}, true);
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_EQ(quiet->exit_code, 3);
  EXPECT_EQ(quiet->output, "");

  const auto talking = run_child({"cmd.exe", "/c", "echo out& echo err 1>&2"}, true);
  ASSERT_TRUE(talking) << talking.error().message();
  EXPECT_EQ(talking->exit_code, 0);
  EXPECT_NE(talking->output.find("out"), std::string::npos) << talking->output;
  EXPECT_NE(talking->output.find("err"), std::string::npos) << talking->output;

  // Uncaptured, the child writes to this process's own streams and only its exit code comes back.
  const auto inherited = run_child({"cmd", "/c", "echo (inherited output of a child) & exit 5"}, false);
  ASSERT_TRUE(inherited) << inherited.error().message();
  EXPECT_EQ(inherited->exit_code, 5);
  EXPECT_EQ(inherited->output, "");
}

TEST(ChildProcess, ArgumentsArriveAsGiven) {
  const std::vector<std::string> args = {
      "plain", "", "two words", R"(quote"inside)", R"(C:\Program Files\)", R"(back\\slash)", R"(\"escaped\")",
      "tab\tin", "Ivek Tünnel"};
  std::vector<std::string> argv = {print_arguments_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = run_child(argv, true);
  ASSERT_TRUE(result) << result.error().message();
  std::string expected;
  for (const std::string& a : args) expected += "[" + a + "]\n";
  // The C runtime writes "\n" as CR LF on a text stream.
  std::string output;
  for (const char c : result->output) {
    if (c != '\r') output += c;
  }
  EXPECT_EQ(output, expected);
  EXPECT_EQ(result->exit_code, static_cast<int>(argv.size()));
}

TEST(ChildProcess, MissingProgramIsReportedAsSuch) {
  const auto missing = run_child({"ivek-no-such-program"}, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(run_child({}, true).error(), std::errc::invalid_argument);
}

}  // namespace
}  // namespace ivek
