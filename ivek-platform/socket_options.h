// Socket options whose meaning differs between operating systems, applied to a native handle.
// One implementation per platform (linux/, windows/); the build picks one.
#pragma once

#include <asio/detail/socket_types.hpp>
#include <system_error>

namespace ivek {

// Makes a listening socket refuse a port that another socket listens on, while letting a restarted
// program bind its port again at once.
std::error_code set_listener_address_policy(asio::detail::socket_type socket);

// Keeps a UDP server socket deaf to ICMP port-unreachable messages that its replies caused. Windows
// otherwise fails the socket's next receive with WSAECONNRESET whenever a client closed its port
// before the reply came (SIO_UDP_CONNRESET off); Linux reports such errors only on connected
// sockets, so there is nothing to do.
std::error_code ignore_udp_port_unreachable(asio::detail::socket_type socket);

}  // namespace ivek
