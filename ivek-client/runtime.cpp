#include "ivek-client/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>

#include <thread>
#include <vector>

namespace ivek {

struct Runtime::State {
  asio::io_context io;
  unsigned num_workers;
  explicit State(unsigned n) : io(static_cast<int>(n)), num_workers(n) {}
};

Runtime::Runtime(unsigned num_workers) : state_(std::make_unique<State>(num_workers == 0 ? 1 : num_workers)) {}
Runtime::~Runtime() = default;

asio::io_context& Runtime::io() noexcept { return state_->io; }

int Runtime::run(asio::awaitable<int> main) {
  int status = 1;
  asio::co_spawn(state_->io, std::move(main), [this, &status](std::exception_ptr error, int result) {
    // An exception escaping the main task is a programming error; report it as a failure.
    status = error ? 1 : result;
    state_->io.stop();
  });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < state_->num_workers; ++i) workers.emplace_back([this] { state_->io.run(); });
  state_->io.run();
  for (auto& t : workers) t.join();
  return status;
}

}  // namespace ivek
