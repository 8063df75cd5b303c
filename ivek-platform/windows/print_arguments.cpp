// A helper for the child process test: writes the arguments its C runtime split from its command
// line, as UTF-8, one per line between brackets (so that empty ones and blanks show).
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const int len = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<std::size_t>(len > 0 ? len - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), len, nullptr, nullptr);
    out += "[" + arg + "]\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return argc;
}
