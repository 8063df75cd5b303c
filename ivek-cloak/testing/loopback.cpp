#include "ivek-cloak/testing/loopback.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <cstdint>

namespace ivek::testing {

std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> socket_pair(asio::io_context& io) {
  using asio::ip::tcp;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io);
  tcp::socket b(io);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  return {std::move(a), std::move(b)};
}

asio::awaitable<void> echo_stream(asio::ip::tcp::socket socket) {
  constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kNoThrow);
    if (ec) co_return;
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(buf.data(), n), kNoThrow);
    if (wec) co_return;
  }
}

}  // namespace ivek::testing
