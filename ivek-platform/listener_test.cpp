#include "ivek-platform/listener.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

namespace ivek {
namespace {

TEST(Listener, RefusesAPortAnotherSocketListensOn) {
  asio::io_context io;
  asio::ip::tcp::acceptor first(io), second(io);
  ASSERT_FALSE(listen_tcp(first, {asio::ip::make_address("127.0.0.1"), 0}));
  const auto taken = first.local_endpoint();
  const std::error_code ec = listen_tcp(second, taken);
  EXPECT_EQ(ec, asio::error::address_in_use) << ec.message();
  EXPECT_FALSE(second.is_open());
}

TEST(Listener, AddressConversionsRoundTrip) {
  for (const char* text : {"127.0.0.1:1080", "[::1]:53", "[2001:db8::7]:65535", "0.0.0.0:0"}) {
    SCOPED_TRACE(text);
    const SocketAddress address = *parse_socket_address(text);
    const auto endpoint = to_tcp_endpoint(address);
    EXPECT_EQ(to_socket_address(endpoint.address(), endpoint.port()), address);
    EXPECT_EQ(to_socket_address(endpoint.address(), endpoint.port()).to_string(), text);
  }
}

}  // namespace
}  // namespace ivek
