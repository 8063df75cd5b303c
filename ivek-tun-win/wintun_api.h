// The Wintun entry points the adapter runs on, as one table, and the few system services around
// them (errors, events, interface lookup). A provider fills the table:
//
//   windows/wintun_windows.cpp   wintun.dll loaded at run time, each entry point by name
//   linux/wintun_linux.cpp       a TUN device of /dev/net/tun behind the same entry points: the
//                                adapter is the interface, the ring is the device's own queue, the
//                                read-wait event is the device descriptor and events are eventfds
//
// so that the adapter logic of wintun.cpp (open outcomes, threads, queues, teardown) is one code
// path on both systems. The signatures follow wintun.h: a handle is null on failure and the
// reason is in the system's last error (GetLastError, errno).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#ifdef _WIN32
#define IVEK_WINTUN_CALL __stdcall
#else
#define IVEK_WINTUN_CALL
#endif

namespace ivek::tun {

#ifdef _WIN32
using WintunChar = wchar_t;  // UTF-16, as WCHAR
using WintunEvent = void*;   // an event HANDLE
#else
using WintunChar = char16_t;
using WintunEvent = int;  // a descriptor that polls readable while signalled
#endif
using WintunString = std::basic_string<WintunChar>;

struct WintunAdapter;  // opaque, as WINTUN_ADAPTER_HANDLE
struct WintunSession;  // opaque, as WINTUN_SESSION_HANDLE
using WintunAdapterHandle = WintunAdapter*;
using WintunSessionHandle = WintunSession*;

// The layout of a Windows GUID.
struct WintunGuid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::uint8_t data4[8] = {};
};

enum WintunLogLevel : int { kWintunLogInfo = 0, kWintunLogWarn = 1, kWintunLogError = 2 };
using WintunLoggerCallback = void(IVEK_WINTUN_CALL*)(WintunLogLevel level, std::uint64_t timestamp,
                                                     const WintunChar* message);

// The 14 entry points, named as wintun.dll exports them.
struct WintunEntryPoints {
  WintunAdapterHandle(IVEK_WINTUN_CALL* WintunCreateAdapter)(const WintunChar* name, const WintunChar* tunnel_type,
                                                             const WintunGuid* requested_guid);
  WintunAdapterHandle(IVEK_WINTUN_CALL* WintunOpenAdapter)(const WintunChar* name);
  void(IVEK_WINTUN_CALL* WintunCloseAdapter)(WintunAdapterHandle adapter);
  int(IVEK_WINTUN_CALL* WintunDeleteDriver)();
  void(IVEK_WINTUN_CALL* WintunGetAdapterLUID)(WintunAdapterHandle adapter, std::uint64_t* luid);
  std::uint32_t(IVEK_WINTUN_CALL* WintunGetRunningDriverVersion)();
  void(IVEK_WINTUN_CALL* WintunSetLogger)(WintunLoggerCallback callback);
  WintunSessionHandle(IVEK_WINTUN_CALL* WintunStartSession)(WintunAdapterHandle adapter, std::uint32_t capacity);
  void(IVEK_WINTUN_CALL* WintunEndSession)(WintunSessionHandle session);
  WintunEvent(IVEK_WINTUN_CALL* WintunGetReadWaitEvent)(WintunSessionHandle session);
  std::uint8_t*(IVEK_WINTUN_CALL* WintunReceivePacket)(WintunSessionHandle session, std::uint32_t* packet_size);
  void(IVEK_WINTUN_CALL* WintunReleaseReceivePacket)(WintunSessionHandle session, const std::uint8_t* packet);
  std::uint8_t*(IVEK_WINTUN_CALL* WintunAllocateSendPacket)(WintunSessionHandle session, std::uint32_t packet_size);
  void(IVEK_WINTUN_CALL* WintunSendPacket)(WintunSessionHandle session, const std::uint8_t* packet);
};

// Where the adapter shows up in the system's interface list (IP Helper on Windows; the interface
// index on Linux, which has no LUID or interface GUID).
struct AdapterInterface {
  std::uint64_t luid = 0;
  std::uint32_t index = 0;
  WintunGuid guid;
};

enum class WaitResult : std::uint8_t { kReadable, kShutdown, kFailed };

// One loaded library: the entry points and the system services the adapter logic needs beside
// them. Shared by the device, its session and its threads; unloaded when the last owner drops it.
// Every member is safe to call from any thread.
class WintunLibrary {
 public:
  virtual ~WintunLibrary() = default;

  [[nodiscard]] virtual const WintunEntryPoints& api() const noexcept = 0;
  // The calling thread's last system error, and its text as the system words it.
  [[nodiscard]] virtual std::uint32_t last_error() const noexcept = 0;
  [[nodiscard]] virtual std::string error_text(std::uint32_t error) const = 0;
  // The last error of WintunReceivePacket on an empty ring.
  [[nodiscard]] virtual std::uint32_t no_more_items() const noexcept = 0;

  // An auto-reset event, initially not signalled; the error is the system's.
  [[nodiscard]] virtual std::expected<WintunEvent, std::uint32_t> create_event() const = 0;
  virtual void set_event(WintunEvent event) const noexcept = 0;
  virtual void close_event(WintunEvent event) const noexcept = 0;
  // Blocks until either event is signalled (no timeout); a failed wait sets the last error.
  [[nodiscard]] virtual WaitResult wait_any(WintunEvent read, WintunEvent shutdown) const noexcept = 0;

  // A fresh GUID for every adapter creation.
  [[nodiscard]] virtual WintunGuid new_guid() const noexcept = 0;
  // Confirms that the adapter is visible under its alias, with its LUID and index; the GUID too
  // when `with_guid`. The error is the system's text.
  [[nodiscard]] virtual std::expected<AdapterInterface, std::string> find_interface(const WintunString& alias,
                                                                                    bool with_guid) const = 0;
  // Names the calling thread for debuggers and process listings.
  virtual void name_current_thread(const char* name) const noexcept = 0;
  // True when `session` takes IPv4 TCP packets beyond the interface's MTU and cuts them into
  // segments itself, and may deliver such packets (TCP segmentation offload). Wintun cannot.
  [[nodiscard]] virtual bool segmentation_offload(WintunSessionHandle) const noexcept { return false; }
};

// A source of loaded libraries, alive for the whole process. The driver logger is registered at
// most once per provider (once per process for the real ones).
class WintunProvider {
 public:
  virtual ~WintunProvider() = default;
  // Loads the library and resolves every entry point, or returns the system error text; nothing
  // stays loaded after a failure.
  [[nodiscard]] virtual std::expected<std::shared_ptr<const WintunLibrary>, std::string> load() = 0;

  // True exactly once: for the caller that is to register the logger.
  [[nodiscard]] bool claim_logger_registration() noexcept;

 private:
  std::atomic<bool> logger_registered_{false};
};

// This system's provider: wintun.dll on Windows, /dev/net/tun on Linux.
[[nodiscard]] WintunProvider& system_wintun_provider();

// Conversions between UTF-8 and the UTF-16 of Wintun's strings. Invalid UTF-8 becomes U+FFFD;
// unpaired surrogates too, the other way.
[[nodiscard]] WintunString to_wintun_string(std::string_view utf8);
[[nodiscard]] std::string from_wintun_string(const WintunChar* utf16);

}  // namespace ivek::tun
