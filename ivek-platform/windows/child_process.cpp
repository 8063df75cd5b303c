// Child processes on Windows: CreateProcessW without a console window, the command line quoted so
// the child's parser gives back exactly our arguments, and its output through an anonymous pipe.
#include "ivek-platform/child_process.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cwchar>
#include <memory>

#include "ivek-base/os_error.h"
#include "ivek-platform/windows/unique_handle.h"
#include "ivek-platform/windows_command_line.h"

namespace ivek {
namespace {

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

// The program's full path. Only the folders on PATH are searched, and then the system folder
// (which holds route.exe and netsh.exe, and only administrators may write to): CreateProcessW's
// own search would try the current folder and the one this program lives in first, where a
// planted "route.exe" would run with our rights.
std::expected<std::wstring, std::error_code> find_program(const std::wstring& name) {
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
  const DWORD path_len = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring folders(path_len, L'\0');
  folders.resize(GetEnvironmentVariableW(L"PATH", folders.data(), path_len));
  std::wstring system(MAX_PATH, L'\0');
  system.resize(GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size())));
  folders += L';' + system;
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    const DWORD len = SearchPathW(folders.c_str(), name.c_str(), L".exe", static_cast<DWORD>(found.size()),
                                  found.data(), nullptr);
    if (len == 0) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    if (len < found.size()) {
      found.resize(len);
      return found;
    }
    found.resize(len);
  }
}

// An inheritable copy of one of this process's standard handles, or nothing when it has none.
UniqueHandle inheritable_copy(DWORD which) {
  const HANDLE own = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (own == nullptr || own == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return UniqueHandle(copy);
}

// Only the handles listed here reach the child. Without the list every inheritable handle of the
// process would, among them the pipes of other threads' children, whose readers would then wait
// for our child to end as well.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T len = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &len);
    storage_.resize(len);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (InitializeProcThreadAttributeList(list, 1, 0, &len)) {
      initialised_ = true;
      if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                    handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
        list_ = list;
      }
    }
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (initialised_) DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
  }
  [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<std::byte> storage_;
  bool initialised_ = false;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

std::expected<ChildResult, std::error_code> run_child(const std::vector<std::string>& argv, bool capture) {
  const auto line = windows_command_line(argv);
  if (!line) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const auto program = find_program(wide_from_utf8(argv.front()));
  if (!program) return std::unexpected(program.error());
  std::wstring command_line = wide_from_utf8(*line);  // CreateProcessW may write into it

  UniqueHandle read_end;
  UniqueHandle write_end;
  UniqueHandle input;
  UniqueHandle output;
  UniqueHandle error;
  if (capture) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(read_end.receive(), write_end.receive(), &inherit, 0)) return std::unexpected(last_error());
    // Our end stays here.
    SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  } else {
    input = inheritable_copy(STD_INPUT_HANDLE);
    output = inheritable_copy(STD_OUTPUT_HANDLE);
    error = inheritable_copy(STD_ERROR_HANDLE);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = capture ? write_end.get() : output.get();
  startup.StartupInfo.hStdError = capture ? write_end.get() : error.get();
  std::vector<HANDLE> inherited;
  for (const HANDLE h : {input.get(), output.get(), error.get(), write_end.get()}) {
    if (h != nullptr) inherited.push_back(h);
  }
  std::optional<InheritList> list;
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  if (!inherited.empty()) {
    list.emplace(std::move(inherited));
    if (list->get() == nullptr) return std::unexpected(last_error());
    startup.lpAttributeList = list->get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(program->c_str(), command_line.data(), nullptr, nullptr,
                                      startup.lpAttributeList != nullptr, flags, nullptr, nullptr,
                                      &startup.StartupInfo, &info);
  const std::error_code start_error = started ? std::error_code() : last_error();
  // The child holds its own copies now; ours would keep the pipe open after it ends.
  write_end.reset();
  input.reset();
  output.reset();
  error.reset();
  if (!started) return std::unexpected(start_error);
  const UniqueHandle process(info.hProcess);
  const UniqueHandle thread(info.hThread);

  ChildResult result;
  if (capture) {
    // Read to the end even past the cap: a child blocked on a full pipe would never exit.
    std::array<char, 4096> buf{};
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(read_end.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) || n == 0) break;
      const std::size_t room = kMaxChildOutputLen - result.output.size();
      result.output.append(buf.data(), std::min<std::size_t>(room, n));
    }
  }
  DWORD exit_code = 0;
  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(process.get(), &exit_code)) {
    return std::unexpected(last_error());
  }
  // Exit codes are 32 bits wide; a crash reports its NTSTATUS (0xC0000005 and the like), negative here.
  result.exit_code = static_cast<std::int32_t>(exit_code);
  return result;
}

}  // namespace ivek
