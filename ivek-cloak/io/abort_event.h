// A one-shot event for relays that run two halves at once on one strand: a half
// that fails fires it, and a `||` between the halves and wait() cancels
// whatever the other half is waiting for (a socket read, a stream receive),
// which may be a peer that never speaks again. Included only by .cpp files: it
// pulls in Asio's heavy headers.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace ivek {

class AbortEvent {
 public:
  explicit AbortEvent(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void fire() {
    fired_ = true;
    timer_.cancel();
  }
  [[nodiscard]] bool fired() const noexcept { return fired_; }
  // Completes once fired, or when cancelled because the halves finished first.
  asio::awaitable<void> wait() {
    if (!fired_) co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }

 private:
  asio::steady_timer timer_;
  bool fired_ = false;
};

}  // namespace ivek
