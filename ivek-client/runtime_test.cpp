#include "ivek-client/runtime.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>

namespace ivek {
namespace {

TEST(Runtime, MainTaskResultIsTheExitStatusAndBlockingWorkRunsOffTheWorkers) {
  Runtime runtime(2);
  std::thread::id worker;
  std::thread::id blocking;
  const int status = runtime.run([&]() -> asio::awaitable<int> {
    worker = std::this_thread::get_id();
    // Hop to the blocking pool and back, as a route command would.
    co_await asio::post(runtime.blocking_pool(), asio::use_awaitable);
    blocking = std::this_thread::get_id();
    co_await asio::post(runtime.io(), asio::use_awaitable);
    co_return 7;
  }());
  EXPECT_EQ(status, 7);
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

}  // namespace
}  // namespace ivek
