#include "ivek-platform/termination.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <thread>

namespace ivek {
namespace {

sigset_t termination_signals() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_termination_signals() noexcept {
  const sigset_t set = termination_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool watch_termination_requests(std::function<void(std::string_view request)> on_request) {
  try {
    std::thread([on_request = std::move(on_request)] {
      const sigset_t set = termination_signals();
      int signal = 0;
      while (sigwait(&set, &signal) != 0) {
      }
      on_request(signal == SIGINT ? "SIGINT" : "SIGTERM");
    }).detach();
    return true;
  } catch (const std::system_error&) {
    // Without the watcher the signals must not stay blocked, or nothing could stop the process.
    const sigset_t set = termination_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return false;
  }
}

}  // namespace ivek
