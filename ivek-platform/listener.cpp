#include "ivek-platform/listener.h"

#include <cerrno>

#include "ivek-platform/socket_options.h"

namespace ivek {

asio::ip::address to_asio_address(const IpAddress& ip) {
  if (ip.is_v4()) {
    return asio::ip::address_v4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]});
  }
  return asio::ip::address_v6(ip.bytes);
}

asio::ip::tcp::endpoint to_tcp_endpoint(const SocketAddress& address) {
  return {to_asio_address(address.ip), address.port};
}

asio::ip::address unmapped(const asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

SocketAddress to_socket_address(const asio::ip::address& ip, unsigned short port) {
  SocketAddress out;
  out.port = port;
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    out.ip = IpAddress::v4(b[0], b[1], b[2], b[3]);
  } else {
    out.ip.family = IpAddress::Family::kV6;
    out.ip.bytes = ip.to_v6().to_bytes();
  }
  return out;
}

std::error_code listen_tcp(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint) {
  asio::error_code ec;
  const auto fail = [&](const asio::error_code& e) {
    asio::error_code ignored;
    acceptor.close(ignored);
    return e;
  };
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail(ec);
  if (ec = set_listener_address_policy(acceptor.native_handle()); ec) return fail(ec);
  if (acceptor.bind(endpoint, ec); ec) return fail(ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec);
  return {};
}

AcceptFailure classify_accept_error(const std::error_code& ec) {
  switch (ec.value()) {
#ifdef _WIN32
    // Winsock's numbers; a connection that ended before its accept completed usually never shows
    // (Asio accepts again by itself), but may surface as aborted or reset.
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case ERROR_NETNAME_DELETED:
    case WSAEINTR:
    case WSAEWOULDBLOCK:
    case WSAENETDOWN:
    case WSAEHOSTDOWN:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
      return AcceptFailure::kRetryNow;
    case WSAEMFILE:
    case WSAENOBUFS:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
      return AcceptFailure::kRetryLater;
#else
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptFailure::kRetryNow;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::kRetryLater;
#endif
    default:
      return AcceptFailure::kFatal;
  }
}

}  // namespace ivek
