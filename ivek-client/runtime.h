// The client's one multi-threaded asynchronous runtime: a single io_context run by one worker
// thread per logical processor, and a small separate pool for blocking work (route commands,
// gateway discovery, process tables) so that it never stalls a worker. Built once at process start.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

namespace asio {
class io_context;
class thread_pool;
}

namespace ivek {

class Runtime {
 public:
  // Throws if the operating system refuses the threads or the reactor; the process entry turns that
  // into its "Failed building the Runtime" stop.
  explicit Runtime(unsigned num_workers);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() noexcept;
  // Blocking calls are posted here and awaited from the task that needs them.
  asio::thread_pool& blocking_pool() noexcept;

  // Runs `main` as the main task on the workers and returns its result once it ends. Other tasks
  // are not joined: the runtime stops with the main task, as the process is about to exit.
  // Throws std::system_error, having started nothing, when the worker threads cannot be created.
  int run(asio::awaitable<int> main);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ivek
