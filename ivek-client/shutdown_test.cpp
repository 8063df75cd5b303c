/*
 * Tests check ShutdownActions::run: actions run once, newest first, and a repeated run only waits
 * again. An action added late is dropped, and a hung action makes run return false once the bound
 * passes.
 */
#include "ivek-client/shutdown.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ivek {
namespace {

using namespace std::chrono_literals;

TEST(ShutdownActions, RunOnceNewestFirstAndNotAgainOnASecondRequest) {
  ShutdownActions actions;
  std::mutex mutex;
  std::vector<std::string> order;
  const auto note = [&](std::string what) {
    return [&, what] {
      std::lock_guard lock(mutex);
      order.push_back(what);
    };
  };
  actions.add(note("routes"));
  actions.add(note("resolver"));
  EXPECT_TRUE(actions.run(5s));
  // A quit and a signal at the same moment: the second request undoes nothing twice.
  EXPECT_TRUE(actions.run(5s));
  // Added after started_ is set, so add discards it and the third run only waits on the finished
  // future.
  actions.add(note("too late"));
  EXPECT_TRUE(actions.run(5s));
  EXPECT_EQ(order, (std::vector<std::string>{"resolver", "routes"}));
}

TEST(ShutdownActions, AHungActionDoesNotHoldTheExitBeyondTheBound) {
  ShutdownActions actions;
  std::atomic<bool> release{false};
  actions.add([&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(actions.run(100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  release = true;
  // Once released, the detached thread finishes and sets the shared future, so this second run
  // waits on it and returns true.
  EXPECT_TRUE(actions.run(5s));
}

}  // namespace
}  // namespace ivek
