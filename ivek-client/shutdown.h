// The end of the process. Whatever the client changed on the system (host routes, and in VPN mode
// the adapter's routes and the resolver settings) registers how to undo it here; every way the
// process ends on purpose (a "quit" request, SIGTERM or SIGINT, the Windows console events, a
// fatal start-up error) runs those undo actions first, bounded in time, so that the process always
// exits and the machine is left as it was. A crash leaves the journal of the route manager behind
// instead, which the next start reads.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

namespace ivek {

// How long the undo actions may take before the process exits without waiting for the rest.
inline constexpr std::chrono::milliseconds kTeardownBound{2000};

class ShutdownActions {
 public:
  // Thread-safe. An action added after run() started is never run.
  void add(std::function<void()> action);
  // Runs every action once, the newest first (what was set up last is undone first), on a thread
  // of its own, and waits for them up to `bound`. A second call only waits for the first one's
  // actions, up to its own bound. True when they all finished in time.
  bool run(std::chrono::milliseconds bound);

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> actions_;
  bool started_ = false;
  std::shared_future<void> done_;
};

// The process's own list.
ShutdownActions& shutdown_actions();

// Runs the process's undo actions (kTeardownBound at most), flushes standard output and ends the
// process with `status`; nothing else is torn down. Safe from any thread.
[[noreturn]] void shut_down_and_exit(int status);

}  // namespace ivek
