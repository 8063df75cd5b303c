#include "ivek-platform/socket_options.h"

#include <sys/socket.h>

#include <cerrno>

namespace ivek {

std::error_code set_listener_address_policy(asio::detail::socket_type socket) {
  // Linux never lets SO_REUSEADDR share a port with a live listener; it only skips the wait for
  // connections of an earlier run that linger in TIME_WAIT.
  const int on = 1;
  if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return {errno, std::system_category()};
  }
  return {};
}

std::error_code ignore_udp_port_unreachable(asio::detail::socket_type) { return {}; }

}  // namespace ivek
