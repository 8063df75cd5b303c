#include "ivek-platform/windows_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "ivek-base/os_error.h"
#endif

namespace ivek {
namespace {

struct Case {
  const char* what;
  std::vector<std::string> argv;
  std::string line;
};

const std::vector<Case>& quoting_cases() {
  static const std::vector<Case> cases = {
      {"plain words stay bare", {"route.exe", "PRINT", "0.0.0.0"}, "route.exe PRINT 0.0.0.0"},
      {"a blank needs quotes", {"netsh.exe", "name=Ivek Tunnel"}, R"(netsh.exe "name=Ivek Tunnel")"},
      {"an empty argument is a pair of quotes", {"p", "", "x"}, R"(p "" x)"},
      {"a tab needs quotes", {"p", "a\tb"}, "p \"a\tb\""},
      {"a quotation mark is escaped", {"p", R"(a"b)"}, R"(p "a\"b")"},
      {"a lone quotation mark", {"p", R"(")"}, R"(p "\"")"},
      {"backslashes before other characters are literal", {"p", R"(C:\dir\a\\b)"}, R"(p C:\dir\a\\b)"},
      {"a lone backslash stays bare", {"p", R"(\)"}, R"(p \)"},
      {"backslashes before a mark are doubled, plus one", {"p", R"(a\"b)"}, R"(p "a\\\"b")"},
      {"two backslashes before a mark", {"p", R"(a\\"b)"}, R"(p "a\\\\\"b")"},
      {"trailing backslash before the closing mark is doubled", {"p", R"(C:\Program Files\)"},
       R"(p "C:\Program Files\\")"},
      {"trailing backslashes without quotes need nothing", {"p", R"(C:\dir\\)"}, R"(p C:\dir\\)"},
      {"program name with a blank is quoted without escapes", {R"(C:\Program Files\x.exe)", "a"},
       R"("C:\Program Files\x.exe" a)"},
      {"program name ending in a backslash keeps it", {R"(C:\a b\)"}, R"("C:\a b\")"},
      {"an empty program name", {"", "a"}, R"("" a)"},
      {"non-ASCII text passes through", {"p", "Ivek Tünnel"}, "p \"Ivek Tünnel\""},
  };
  return cases;
}

TEST(WindowsCommandLine, QuotesByTheDocumentedRules) {
  for (const Case& c : quoting_cases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(windows_command_line(c.argv), c.line);
  }
}

TEST(WindowsCommandLine, RefusesWhatNoCommandLineCanCarry) {
  EXPECT_EQ(windows_command_line({}), std::nullopt);
  EXPECT_EQ(windows_command_line({R"(a"b.exe)"}), std::nullopt);
  EXPECT_EQ(windows_command_line({"p", std::string("a\0b", 3)}), std::nullopt);
}

#ifdef _WIN32
// The system's own parser splits every line back into the arguments it was made from.
TEST(WindowsCommandLine, SystemParserGivesTheArgumentsBack) {
  for (const Case& c : quoting_cases()) {
    SCOPED_TRACE(c.what);
    const std::wstring line = wide_from_utf8(c.line);
    int num_args = 0;
    LPWSTR* args = CommandLineToArgvW(line.c_str(), &num_args);
    ASSERT_NE(args, nullptr);
    std::vector<std::string> back;
    for (int i = 0; i < num_args; ++i) back.push_back(utf8_from_wide(args[i]));
    LocalFree(args);
    EXPECT_EQ(back, c.argv);
  }
}
#endif

}  // namespace
}  // namespace ivek
