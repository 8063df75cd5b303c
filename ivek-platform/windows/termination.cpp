#include "ivek-platform/termination.h"

#include <windows.h>

#include <atomic>
#include <utility>

namespace ivek {
namespace {

std::function<void(std::string_view)>& handler_target() {
  static std::function<void(std::string_view)> target;
  return target;
}

std::atomic<bool> requested{false};

// Windows runs this on a thread of its own. For a close, logoff or shutdown event the process is
// ended by the system once the handler returns (or after about five seconds), so the request's
// work runs here, before returning; `on_request` ends the process itself.
BOOL WINAPI on_console_event(DWORD event) {
  const char* name = nullptr;
  switch (event) {
    case CTRL_C_EVENT: name = "Ctrl-C"; break;
    case CTRL_BREAK_EVENT: name = "Ctrl-Break"; break;
    case CTRL_CLOSE_EVENT: name = "console close"; break;
    case CTRL_LOGOFF_EVENT: name = "logoff"; break;
    case CTRL_SHUTDOWN_EVENT: name = "shutdown"; break;
    default: return FALSE;
  }
  if (!requested.exchange(true)) handler_target()(name);
  // A second event while the first one's teardown runs: hold it until the process ends.
  for (;;) Sleep(INFINITE);
}

}  // namespace

void block_termination_signals() noexcept {}

bool watch_termination_requests(std::function<void(std::string_view request)> on_request) {
  handler_target() = std::move(on_request);
  return SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
}

}  // namespace ivek
