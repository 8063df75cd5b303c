// Bounding one asynchronous operation by a deadline. Included only by the .cpp files that do I/O:
// it pulls in Asio's heavy headers.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <expected>
#include <variant>

#include "ivek-base/io_error.h"

namespace ivek {

// Runs `make_op()` (an awaitable of std::expected<T, IoError>) unless `deadline` passes first, in
// which case the operation is cancelled and the result is "timed out". A cancelled read or write
// leaves its stream mid-record; callers then give up on the connection. When the operation
// completes in the same instant as the deadline, the deadline may still win and its result is
// discarded: an operation that takes something from a queue must check its coroutine's
// cancellation state after the take and keep what it took (as the multiplexer's receives do).
//
// Asio's awaitable `||` emits the losing operation's cancellation from whichever thread completes
// the winner, which races with that operation's own cancellation slot when the io_context runs on
// several threads (Asio issues 1348 and 1362). Both operations therefore run on one strand.
template <typename MakeOp>
auto with_deadline(MakeOp make_op, std::chrono::steady_clock::time_point deadline) -> decltype(make_op()) {
  using Result = typename decltype(make_op())::value_type;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand,
      [make_op, deadline]() -> asio::awaitable<Result> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        auto r = co_await (make_op() || timer.async_wait(asio::use_awaitable));
        if (r.index() == 0) co_return std::get<0>(std::move(r));
        co_return std::unexpected(make_io_error(std::errc::timed_out, "timed out"));
      },
      asio::use_awaitable);
}

}  // namespace ivek
