// A connected pair of loopback TCP sockets for component tests; the port comes from the
// operating system.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <utility>

namespace ivek::testing {

std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> socket_pair(asio::io_context& io);

}  // namespace ivek::testing
