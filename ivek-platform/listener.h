// Listening TCP sockets, with the address-sharing rule of the operating system we run on, and the
// conversions between our address types and Asio's endpoints.
#pragma once

#include <asio/ip/tcp.hpp>
#include <system_error>

#include "ivek-base/socket_address.h"

namespace ivek {

asio::ip::address to_asio_address(const IpAddress& ip);
asio::ip::tcp::endpoint to_tcp_endpoint(const SocketAddress& address);
SocketAddress to_socket_address(const asio::ip::address& ip, unsigned short port);
// A peer of a dual-stack socket that is an IPv4 host (::ffff:a.b.c.d) as the IPv4 address it is;
// any other address unchanged.
asio::ip::address unmapped(const asio::ip::address& ip);

// Opens, binds and starts listening on `endpoint`. A port that another socket is listening on is
// always refused (on Linux SO_REUSEADDR only lets a restart reuse a port whose old connections
// linger; on Windows the same option would share a live port, so there the socket asks for
// exclusive use instead). Returns the first failure; the acceptor is then left closed.
std::error_code listen_tcp(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint);

// What an accept loop does after a failed accept. Errors that concern one pending connection or a
// momentary condition leave the listener fine: accept again at once. Running out of descriptors
// or memory is waited out (a pause, then again) rather than retried at once, which would spin.
// Anything else means the listener itself failed.
enum class AcceptFailure { kRetryNow, kRetryLater, kFatal };
[[nodiscard]] AcceptFailure classify_accept_error(const std::error_code& ec);

}  // namespace ivek
