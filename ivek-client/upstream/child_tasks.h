// A group of child tasks started at once whose results are taken as they complete, with a
// deadline, and which are all cancelled when the group goes away. Used by the address race of a
// connection setup and by the warm-up. Included only by .cpp files: it pulls in Asio's heavy
// headers.
//
// The group must be created and used on a strand: the children run on the same strand, so the
// cancellation emitted when the group ends never races with a child's own cancellation slot.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace ivek {

template <typename T>
class ChildTasks {
 public:
  // What a child that ended with an exception reports instead of a result.
  using OnException = std::function<T(std::exception_ptr)>;

  // Starts make_task(i) for i in [0, n) on `executor` (the caller's strand).
  template <typename Executor, typename MakeTask>
  ChildTasks(const Executor& executor, std::size_t n, MakeTask make_task, OnException on_exception)
      : state_(std::make_shared<State>(executor, n)), pending_(n) {
    for (std::size_t i = 0; i < n; ++i) {
      asio::co_spawn(executor, wrap(state_, make_task(i), i),
                     asio::bind_cancellation_slot(state_->signals[i].slot(),
                                                  [state = state_, i, on_exception](std::exception_ptr e) {
                                                    if (e) {
                                                      state->results.try_send(asio::error_code{}, i,
                                                                              std::optional<T>(on_exception(e)));
                                                    }
                                                  }));
    }
  }
  ~ChildTasks() { cancel_all(); }
  ChildTasks(const ChildTasks&) = delete;
  ChildTasks& operator=(const ChildTasks&) = delete;

  // Children whose result has not been taken yet.
  [[nodiscard]] std::size_t pending() const noexcept { return pending_; }

  // The next result with the index of its child; nullopt when `deadline` passes first.
  asio::awaitable<std::optional<std::pair<std::size_t, T>>> next(std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto r = co_await (state_->results.async_receive(kNoThrow) || timer.async_wait(kNoThrow));
    if (r.index() == 1) co_return std::nullopt;
    // No structured bindings here: g++ 12 mis-handles their lifetime across a coroutine's suspension.
    auto& received = std::get<0>(r);
    if (std::get<0>(received) || !std::get<2>(received)) co_return std::nullopt;
    --pending_;
    co_return std::pair<std::size_t, T>{std::get<1>(received), std::move(*std::get<2>(received))};
  }

  // Cancels every child that is still running; their late results are dropped.
  void cancel_all() {
    for (auto& s : state_->signals) s.emit(asio::cancellation_type::terminal);
  }

 private:
  // Kept by every child until it ends, so a child outlives neither its signal nor the channel.
  struct State {
    template <typename Executor>
    State(const Executor& executor, std::size_t n) : results(executor, n), signals(n) {}
    // Optional so that the channel can complete a cancelled receive without a value.
    asio::experimental::channel<void(asio::error_code, std::size_t, std::optional<T>)> results;
    std::vector<asio::cancellation_signal> signals;
  };

  static asio::awaitable<void> wrap(std::shared_ptr<State> state, asio::awaitable<T> task, std::size_t i) {
    std::optional<T> value(co_await std::move(task));
    state->results.try_send(asio::error_code{}, i, std::move(value));
  }

  std::shared_ptr<State> state_;
  std::size_t pending_;
};

}  // namespace ivek
