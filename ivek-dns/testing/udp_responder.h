// Test-only: a scripted DNS server on a loopback UDP port. Every datagram it receives is handed to
// a handler that decides what to send back, from which socket and in which order, so tests can
// stage replies from the wrong port or address, late replies, or silence.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "ivek-base/socket_address.h"

namespace ivek::dns::testing {

class UdpResponder {
 public:
  // Where a reply is sent from: the server's own socket, another port on the same address, or the
  // same port number on another loopback address (127.0.0.2).
  enum class Source { kServer, kOtherPort, kOtherAddress };
  struct Datagram {
    Source from = Source::kServer;
    std::vector<std::uint8_t> bytes;
  };
  using Handler = std::function<std::vector<Datagram>(std::span<const std::uint8_t> query)>;

  // Binds 127.0.0.1 on a port from the operating system and serves on a thread of its own until
  // destroyed. A handler that returns nothing makes a silent server. Aborts when it cannot bind.
  explicit UdpResponder(Handler handler);
  ~UdpResponder();
  UdpResponder(const UdpResponder&) = delete;
  UdpResponder& operator=(const UdpResponder&) = delete;

  [[nodiscard]] SocketAddress address() const;
  [[nodiscard]] int num_queries() const noexcept { return num_queries_.load(); }

 private:
  void serve();

  Handler handler_;
  int server_fd_ = -1;
  int other_port_fd_ = -1;
  int other_address_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> num_queries_{0};
  std::thread thread_;
};

}  // namespace ivek::dns::testing
