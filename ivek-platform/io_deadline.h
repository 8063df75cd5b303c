// A whole read or write on a stream, raced against a deadline: the control channel's transfers on
// both systems (a Unix socket, a pipe handle). Heavy Asio headers; include only where the I/O is.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <system_error>
#include <variant>

namespace ivek {

inline constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Runs `transfer(stream)`, an awaitable of (error_code, bytes) such as asio::async_read with
// kAsTuple, until it ends or `deadline` passes; a deadline that passes cancels the transfer and
// reads as timed_out. The stream's executor must be a strand (or one thread), since the loser is
// cancelled from the winner's completion.
template <typename Stream, typename Transfer>
asio::awaitable<std::error_code> before_deadline(Stream& stream, std::chrono::steady_clock::time_point deadline,
                                                 Transfer transfer) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(stream.get_executor(), deadline);
  auto result = co_await (transfer(stream) || timer.async_wait(kAsTuple));
  if (result.index() == 1) co_return std::make_error_code(std::errc::timed_out);
  co_return std::get<0>(std::get<0>(result));
}

}  // namespace ivek
