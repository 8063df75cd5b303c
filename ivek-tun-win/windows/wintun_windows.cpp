// The Wintun entry points on Windows: wintun.dll loaded at run time, each of the 14 functions
// resolved by name, and the system services around them (last error and its text, events, the IP
// Helper interface lookup, UuidCreate, thread descriptions).
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <rpc.h>

#include <cstring>
#include <string>

#include "ivek-base/os_error.h"
#include "ivek-tun-win/wintun_api.h"

namespace ivek::tun {
namespace {

WintunGuid to_wintun_guid(const GUID& guid) {
  WintunGuid out;
  out.data1 = guid.Data1;
  out.data2 = guid.Data2;
  out.data3 = guid.Data3;
  std::memcpy(out.data4, guid.Data4, sizeof out.data4);
  return out;
}

template <typename Fn>
bool resolve(HMODULE module, const char* name, Fn& out) {
  const FARPROC proc = ::GetProcAddress(module, name);
  if (proc == nullptr) return false;
  out = reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
  return true;
}

class WindowsWintunLibrary final : public WintunLibrary {
 public:
  WindowsWintunLibrary(HMODULE module, const WintunEntryPoints& api) : module_(module), api_(api) {}
  ~WindowsWintunLibrary() override { ::FreeLibrary(module_); }

  const WintunEntryPoints& api() const noexcept override { return api_; }
  std::uint32_t last_error() const noexcept override { return ::GetLastError(); }
  std::string error_text(std::uint32_t error) const override { return os_error_text(static_cast<int>(error)); }
  std::uint32_t no_more_items() const noexcept override { return ERROR_NO_MORE_ITEMS; }

  std::expected<WintunEvent, std::uint32_t> create_event() const override {
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) return std::unexpected(::GetLastError());
    return event;
  }
  void set_event(WintunEvent event) const noexcept override { ::SetEvent(event); }
  void close_event(WintunEvent event) const noexcept override { ::CloseHandle(event); }

  WaitResult wait_any(WintunEvent read, WintunEvent shutdown) const noexcept override {
    // Shutdown first: with both signalled the wait reports the lower index, and the end must win.
    const HANDLE events[2] = {shutdown, read};
    switch (::WaitForMultipleObjects(2, events, FALSE, INFINITE)) {
      case WAIT_OBJECT_0:
        return WaitResult::kShutdown;
      case WAIT_OBJECT_0 + 1:
        return WaitResult::kReadable;
      default:
        return WaitResult::kFailed;
    }
  }

  WintunGuid new_guid() const noexcept override {
    UUID uuid{};
    ::UuidCreate(&uuid);
    return to_wintun_guid(uuid);
  }

  std::expected<AdapterInterface, std::string> find_interface(const WintunString& alias,
                                                              bool with_guid) const override {
    NET_LUID luid{};
    NET_IFINDEX index = 0;
    AdapterInterface found;
    DWORD status = ::ConvertInterfaceAliasToLuid(alias.c_str(), &luid);
    if (status == NO_ERROR) status = ::ConvertInterfaceLuidToIndex(&luid, &index);
    if (status == NO_ERROR && with_guid) {
      GUID guid{};
      status = ::ConvertInterfaceLuidToGuid(&luid, &guid);
      found.guid = to_wintun_guid(guid);
    }
    if (status != NO_ERROR) return std::unexpected(os_error_text(static_cast<int>(status)));
    found.luid = luid.Value;
    found.index = index;
    return found;
  }

  void name_current_thread(const char* name) const noexcept override {
    // Windows 10 1607 and later; looked up because older systems and mingw-w64's headers lack it.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetDescription>(
        reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description != nullptr) set_description(::GetCurrentThread(), to_wintun_string(name).c_str());
  }

 private:
  HMODULE module_;
  WintunEntryPoints api_;
};

class WindowsWintunProvider final : public WintunProvider {
 public:
  std::expected<std::shared_ptr<const WintunLibrary>, std::string> load() override {
    // Critical-error dialogs would block a program without a console; fail them silently for the
    // load and restore the thread's mode after it.
    DWORD old_mode = 0;
    ::SetThreadErrorMode(SEM_FAILCRITICALERRORS, &old_mode);
    // Only the program's own folder and System32: the default search order also walks the
    // working directory and PATH, where anyone could plant a wintun.dll for a program that runs
    // with administrator rights.
    HMODULE module =
        ::LoadLibraryExW(L"wintun", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    const DWORD load_error = ::GetLastError();
    ::SetThreadErrorMode(old_mode, nullptr);
    if (module == nullptr) return std::unexpected(os_error_text(static_cast<int>(load_error)));

    WintunEntryPoints api{};
    const bool resolved =
        resolve(module, "WintunCreateAdapter", api.WintunCreateAdapter) &&
        resolve(module, "WintunOpenAdapter", api.WintunOpenAdapter) &&
        resolve(module, "WintunCloseAdapter", api.WintunCloseAdapter) &&
        resolve(module, "WintunDeleteDriver", api.WintunDeleteDriver) &&
        resolve(module, "WintunGetAdapterLUID", api.WintunGetAdapterLUID) &&
        resolve(module, "WintunGetRunningDriverVersion", api.WintunGetRunningDriverVersion) &&
        resolve(module, "WintunSetLogger", api.WintunSetLogger) &&
        resolve(module, "WintunStartSession", api.WintunStartSession) &&
        resolve(module, "WintunEndSession", api.WintunEndSession) &&
        resolve(module, "WintunGetReadWaitEvent", api.WintunGetReadWaitEvent) &&
        resolve(module, "WintunReceivePacket", api.WintunReceivePacket) &&
        resolve(module, "WintunReleaseReceivePacket", api.WintunReleaseReceivePacket) &&
        resolve(module, "WintunAllocateSendPacket", api.WintunAllocateSendPacket) &&
        resolve(module, "WintunSendPacket", api.WintunSendPacket);
    if (!resolved) {
      const DWORD error = ::GetLastError();
      ::FreeLibrary(module);
      return std::unexpected(os_error_text(static_cast<int>(error)));
    }
    // The driver logger is registered once per process and lives in the module's own state;
    // pinning the module keeps that registration valid after the last device has let go of it.
    HMODULE pinned = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                         reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(api.WintunSetLogger)), &pinned);
    return std::make_shared<const WindowsWintunLibrary>(module, api);
  }
};

}  // namespace

WintunProvider& system_wintun_provider() {
  static WindowsWintunProvider provider;
  return provider;
}

}  // namespace ivek::tun
