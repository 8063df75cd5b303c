// The split resolver's sockets: a UDP socket and, when it could be bound, a TCP listener on the
// same address, each served by a thin driver around handle_query.
//
//   UDP  one receive loop that takes the queries already queued a batch per system call; the
//        replies that need no lookup go out from the loop, a batch per call, and a lookup runs in
//        a task of its own, so a slow upstream never holds up other answers (and fake answers
//        never wait behind lookups). A reset or refusal (a reply that met a closed port) is
//        passed over; any other receive error prints
//        "ivek-dns: UDP serve error (<error>), restarting in 100 ms" and the loop starts again
//        after 100 ms.
//   TCP  one query per connection (RFC 1035 §4.2.2): a 2-byte big-endian length (0 or above 8192
//        closes the connection), the query, each read within the read timeout; the reply with its
//        length; then the connection is closed. At most kMaxTcpConnections at once; an accept
//        that fails for want of descriptors or memory is tried again after a pause.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>

#include "ivek-base/socket_address.h"
#include "ivek-dns/split_resolver.h"

namespace ivek::dns {

// The largest TCP query taken; anything longer closes the connection.
inline constexpr std::size_t kMaxTcpQueryLen = 8192;
inline constexpr std::chrono::seconds kTcpReadTimeout{5};
// TCP connections served at once; one more is closed as soon as it is accepted.
inline constexpr std::size_t kMaxTcpConnections = 64;

struct DnsListeners {
  asio::ip::udp::socket udp;
  std::optional<asio::ip::tcp::acceptor> tcp;
  // The address both are bound to (with the port the system chose when 0 was asked for).
  SocketAddress local;
  // Why there is no TCP listener.
  std::error_code tcp_error;
};

// Binds the UDP socket on `address` (non-blocking, as the serving loop wants it, deaf to the port
// unreachable reports its replies cause, with a receive buffer of 1 MiB where the system grants
// it, so a burst of queries is not dropped), then a TCP
// listener on the UDP socket's address. A UDP failure is the error; a TCP failure only leaves
// `tcp` empty with `tcp_error` set.
std::expected<DnsListeners, std::error_code> bind_dns_listeners(const asio::any_io_executor& executor,
                                                                const SocketAddress& address);

// Starts the serving tasks on the listeners' executor and returns at once. They run until the
// runtime ends; the UDP loop never gives up, the TCP accept loop ends (with a line) only when the
// listener itself fails.
void start_dns_serving(std::shared_ptr<const SplitDnsResolver> resolver, DnsListeners listeners,
                       std::chrono::steady_clock::duration tcp_read_timeout = kTcpReadTimeout);

}  // namespace ivek::dns
