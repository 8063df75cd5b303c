#include "ivek-platform/socket_options.h"

#include <winsock2.h>
#include <mstcpip.h>

// Documented by Microsoft (mstcpip.h); older MinGW headers lack it.
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace ivek {

std::error_code set_listener_address_policy(asio::detail::socket_type socket) {
  // SO_REUSEADDR on Windows would let this socket share a port another program listens on, so an
  // occupied port would not be an error. Exclusive use refuses that, and Windows binds a port with
  // lingering connections of an earlier run without any option.
  const BOOL on = TRUE;
  if (::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return {::WSAGetLastError(), std::system_category()};
  }
  return {};
}

std::error_code ignore_udp_port_unreachable(asio::detail::socket_type socket) {
  BOOL report = FALSE;
  DWORD returned = 0;
  if (::WSAIoctl(socket, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr) != 0) {
    return {::WSAGetLastError(), std::system_category()};
  }
  return {};
}

}  // namespace ivek
