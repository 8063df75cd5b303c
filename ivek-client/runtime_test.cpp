/*
 * Tests drive Runtime::run with small coroutine main tasks and check the status it returns: the
 * main task's co_return value, 1 when the main task throws, and 1 when a handler posted to the
 * io_context throws on a worker.
 */
#include "ivek-client/runtime.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace ivek {
namespace {

TEST(Runtime, MainTaskResultIsTheExitStatusAndBlockingWorkRunsOffTheWorkers) {
  Runtime runtime(2);
  std::thread::id worker;
  std::thread::id blocking;
  const int status = runtime.run([&]() -> asio::awaitable<int> {
    worker = std::this_thread::get_id();
    // Run a piece of work on the blocking pool and await it, as a route command would.
    blocking = co_await asio::co_spawn(
        runtime.blocking_pool(), []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); },
        asio::use_awaitable);
    co_return 7;
  }());
  EXPECT_EQ(status, 7);
  // The blocking pool has threads of its own, apart from the reactor's workers, so the id taken
  // inside the pool coroutine differs from the main task's.
  EXPECT_NE(worker, blocking);
}

TEST(Runtime, AnEscapedExceptionIsAFailure) {
  Runtime runtime(1);
  EXPECT_EQ(runtime.run([]() -> asio::awaitable<int> {
    throw std::runtime_error("bug");
    co_return 0;
  }()),
            1);
}

TEST(Runtime, AHandlerThatThrowsEndsTheRunAsAFailureInsteadOfTerminating) {
  Runtime runtime(2);
  EXPECT_EQ(runtime.run([&]() -> asio::awaitable<int> {
    asio::post(runtime.io(), [] { throw std::runtime_error("bug in a handler"); });
    // The hour-long timer keeps the main task from ending, so the status can only come from the
    // throwing handler stopping the run.
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(asio::use_awaitable);
    co_return 0;
  }()),
            1);
}

}  // namespace
}  // namespace ivek
