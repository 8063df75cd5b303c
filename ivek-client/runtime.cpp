#include "ivek-client/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace ivek {

// Blocking work is rare and short; two threads keep one slow command from queueing the next.
constexpr std::size_t kNumBlockingThreads = 2;

struct Runtime::State {
  asio::io_context io;
  asio::thread_pool blocking{kNumBlockingThreads};
  unsigned num_workers;
  explicit State(unsigned n) : io(static_cast<int>(n)), num_workers(n) {}
};

Runtime::Runtime(unsigned num_workers) : state_(std::make_unique<State>(num_workers == 0 ? 1 : num_workers)) {}
Runtime::~Runtime() = default;

asio::io_context& Runtime::io() noexcept { return state_->io; }
asio::thread_pool& Runtime::blocking_pool() noexcept { return state_->blocking; }

namespace {

// Runs the reactor until it is stopped. A handler that throws is a programming error; it must not
// terminate the process from a worker thread, so it ends the runtime like a failed main task.
void run_until_stopped(asio::io_context& io, std::atomic<bool>& failed) noexcept {
  try {
    io.run();
  } catch (...) {
    failed.store(true);
    io.stop();
  }
}

}  // namespace

int Runtime::run(asio::awaitable<int> main) {
  asio::io_context& io = state_->io;
  // The workers start first, kept busy by the guard, so the main task cannot print a line or end a
  // check before the runtime is complete.
  auto keep_running = asio::make_work_guard(io);
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  try {
    for (unsigned i = 1; i < state_->num_workers; ++i) {
      workers.emplace_back([&io, &failed] { run_until_stopped(io, failed); });
    }
  } catch (const std::system_error&) {
    // Too few threads to run as configured: undo what started and let the caller report it.
    io.stop();
    for (auto& t : workers) t.join();
    throw;
  }
  int status = 1;
  asio::co_spawn(io, std::move(main), [&](std::exception_ptr error, int result) {
    status = error ? 1 : result;
    io.stop();
  });
  run_until_stopped(io, failed);
  io.stop();
  for (auto& t : workers) t.join();
  return failed.load() ? 1 : status;
}

}  // namespace ivek
