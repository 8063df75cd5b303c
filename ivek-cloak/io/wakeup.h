// A wake-up for one waiting task that any thread may give. Included only by .cpp files that do
// I/O: it pulls in Asio's heavy headers.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <mutex>
#include <system_error>

namespace ivek {

// A wake-up that any thread may give to the one task that waits for it; one given while nobody
// waits is kept for the next wait. A timer that never expires is the waiting place: a cancelled
// timer wait, unlike a cancelled channel receive, leaves nothing behind. The timer is not
// thread-safe, so every call on it is made under the mutex.
class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& executor) : timer_(executor) {}

  void notify() {
    const std::lock_guard lock(mutex_);
    if (timer_.cancel() == 0) pending_ = true;
  }

  // Completes after a notify (at once when one is pending) or when the caller cancels the wait;
  // the caller tells the two apart by its cancellation state.
  asio::awaitable<void> wait() {
    std::error_code ignored;
    auto token = asio::redirect_error(asio::use_awaitable, ignored);
    co_await asio::async_initiate<decltype(token), void(std::error_code)>(
        [this](auto handler) {
          std::unique_lock lock(mutex_);
          if (pending_) {
            pending_ = false;
            lock.unlock();
            const auto ex = asio::get_associated_executor(handler, timer_.get_executor());
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(std::error_code{}); });
            return;
          }
          timer_.expires_at(asio::steady_timer::time_point::max());
          timer_.async_wait(std::move(handler));
        },
        token);
  }

 private:
  std::mutex mutex_;
  asio::steady_timer timer_;
  bool pending_ = false;
};

}  // namespace ivek
