#include "ivek-dns/testing/udp_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace ivek::dns::testing {
namespace {

sockaddr_in loopback(std::uint8_t last_byte, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(0x7f000000u | last_byte);
  return a;
}

int bound_socket(std::uint8_t last_byte, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(last_byte, port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    std::perror("UdpResponder: bind");
    std::abort();
  }
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

UdpResponder::UdpResponder(Handler handler) : handler_(std::move(handler)) {
  server_fd_ = bound_socket(1, 0);
  port_ = local_port(server_fd_);
  other_port_fd_ = bound_socket(1, 0);
  other_address_fd_ = bound_socket(2, port_);
  thread_ = std::thread([this] { serve(); });
}

UdpResponder::~UdpResponder() {
  stop_ = true;
  thread_.join();
  for (int fd : {server_fd_, other_port_fd_, other_address_fd_}) ::close(fd);
}

SocketAddress UdpResponder::address() const { return {IpAddress::v4(127, 0, 0, 1), port_}; }

void UdpResponder::serve() {
  std::array<std::uint8_t, 65536> buf;
  while (!stop_) {
    pollfd p{server_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    const ssize_t n = ::recvfrom(server_fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    if (n < 0) continue;
    ++num_queries_;
    for (const Datagram& d : handler_(std::span(buf.data(), static_cast<std::size_t>(n)))) {
      const int fd = d.from == Source::kServer      ? server_fd_
                     : d.from == Source::kOtherPort ? other_port_fd_
                                                    : other_address_fd_;
      (void)::sendto(fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&peer), peer_len);
    }
  }
}

}  // namespace ivek::dns::testing
