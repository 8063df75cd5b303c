// Loopback helpers for component tests and benchmarks: a connected pair of TCP sockets (the port
// comes from the operating system) and an echo for one accepted connection.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <utility>

namespace ivek::testing {

std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> socket_pair(asio::io_context& io);

// Sends back everything `socket` receives until the peer ends its side or a read or write fails;
// the socket is closed when it returns.
asio::awaitable<void> echo_stream(asio::ip::tcp::socket socket);

}  // namespace ivek::testing
