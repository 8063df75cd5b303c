// Test-only: an io_context run by two threads, like the machine, for tests of asynchronous code.
// Declare it before everything that runs on it, so it is destroyed last: the destructor returns
// only once every task has ended, so a task left behind hangs the test instead of passing unseen.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace ivek::testing {

class IoThreads {
 public:
  IoThreads();
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  [[nodiscard]] asio::io_context& io() noexcept { return io_; }

  // Runs `task` on the threads and waits for its result; an exception it throws is rethrown here.
  template <typename T>
  T run(asio::awaitable<T> task) {
    // use_future needs a default-constructible result.
    auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
    return std::move(*asio::co_spawn(io_, wrapped(std::move(task)), asio::use_future).get());
  }
  void run(asio::awaitable<void> task) { asio::co_spawn(io_, std::move(task), asio::use_future).get(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

}  // namespace ivek::testing
