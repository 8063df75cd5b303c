#include "ivek-client/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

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

int Runtime::run(asio::awaitable<int> main) {
  int status = 1;
  asio::co_spawn(state_->io, std::move(main), [this, &status](std::exception_ptr error, int result) {
    // An exception escaping the main task is a programming error; report it as a failure.
    status = error ? 1 : result;
    state_->io.stop();
  });
  std::vector<std::thread> workers;
  try {
    for (unsigned i = 1; i < state_->num_workers; ++i) workers.emplace_back([this] { state_->io.run(); });
  } catch (const std::system_error&) {
    // Too few threads to run as configured: undo what started and let the caller report it.
    state_->io.stop();
    for (auto& t : workers) t.join();
    throw;
  }
  state_->io.run();
  for (auto& t : workers) t.join();
  return status;
}

}  // namespace ivek
