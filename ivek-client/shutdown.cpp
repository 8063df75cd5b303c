#include "ivek-client/shutdown.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "ivek-observability/output.h"

namespace ivek {

void ShutdownActions::add(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  if (!started_) actions_.push_back(std::move(action));
}

bool ShutdownActions::run(std::chrono::milliseconds bound) {
  std::shared_future<void> done;
  {
    std::lock_guard lock(mutex_);
    if (!started_) {
      started_ = true;
      std::promise<void> finished;
      done_ = finished.get_future().share();
      // A thread of its own, so that one hung route command cannot hold the exit beyond the bound.
      // It is detached: the process may end while it still runs.
      try {
        std::thread([actions = std::move(actions_), finished = std::move(finished)]() mutable {
          for (auto it = actions.rbegin(); it != actions.rend(); ++it) (*it)();
          finished.set_value();
        }).detach();
      } catch (const std::system_error&) {
        return false;
      }
    }
    done = done_;
  }
  return done.wait_for(bound) == std::future_status::ready;
}

ShutdownActions& shutdown_actions() {
  static ShutdownActions actions;
  return actions;
}

void shut_down_and_exit(int status) {
  if (!shutdown_actions().run(kTeardownBound)) {
    print_diag("warn: teardown did not finish within 2 s; exiting without it");
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace ivek
