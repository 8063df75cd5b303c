// The two byte pumps behind every proxied TCP connection once its route is known: a direct TCP
// connection from this machine to the target, and the relay between the client's connection and a
// tunnel stream. Both run inside the caller's task, which must be on a strand. The client's
// connection is a socket of this process (proxy mode) or a RelayClient (an application's
// connection as VPN mode's packet engine terminates it).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ivek-base/io_error.h"
#include "ivek-cloak/cloak_mux.h"
#include "ivek-cloak/vlxp.h"

namespace ivek {

// A client connection that is not a socket of this process. One reader and one writer at a time.
class RelayClient {
 public:
  virtual ~RelayClient() = default;
  // Up to buf.size() bytes; 0 at the client's end of stream.
  virtual asio::awaitable<std::expected<std::size_t, IoError>> read_some(std::span<std::uint8_t> buf) = 0;
  virtual asio::awaitable<std::expected<void, IoError>> write(std::span<const std::uint8_t> bytes) = 0;
  // End of stream to the client, after everything written.
  virtual asio::awaitable<void> shutdown_send() = 0;
  // Ends the connection with a reset instead (what it was relayed to was cut off).
  virtual void reset() = 0;
};

// Connects to the target over IPv4 (a name's IPv4 addresses in turn), writes `first_bytes`, then
// copies both ways until both directions ended or one failed. Errors: "IPv6 direct target is
// disabled in IVEK IPv4-only mode", "no IPv4 addresses resolved", "direct target <a.b.c.d:port> is
// this proxy's own listener", or the operating system's.
//
// `own_port` is the port of the local proxy listener (0: none). An address of this machine on that
// port is never connected to: the connection would come back to the proxy, which would connect
// again, until descriptors ran out.
[[nodiscard]] asio::awaitable<std::expected<void, IoError>> connect_direct(asio::ip::tcp::socket& client,
                                                                           TargetAddress target, std::uint16_t port,
                                                                           std::vector<std::uint8_t> first_bytes,
                                                                           std::uint16_t own_port);

// Reads and drops what `socket` receives until its peer ends its side (success) or a read fails.
[[nodiscard]] asio::awaitable<std::expected<void, IoError>> discard_until_end(asio::ip::tcp::socket& socket);

// Delivers `already_received` to the client, then relays both ways: each client read of up to
// 32 KiB becomes one tunnel message; the end of one side half-closes the other. Completes when
// both directions ended, or with the first error. A reset of the stream (or the end of its
// connection) is an error ("tunnel stream reset", ECONNRESET; "tunnel connection ended",
// ECONNABORTED) after which `client` is closed with a reset; an error on the client's side returns
// without a shutdown, so dropping the stream resets it.
[[nodiscard]] asio::awaitable<std::expected<void, IoError>> relay_tunnel(asio::ip::tcp::socket& client,
                                                                         MuxStream& stream,
                                                                         std::vector<std::uint8_t> already_received);

// The same between a RelayClient and a tunnel stream.
[[nodiscard]] asio::awaitable<std::expected<void, IoError>> relay_tunnel(RelayClient& client, MuxStream& stream);

// Copies both ways between a RelayClient and a connected socket until both directions ended or
// one failed; the end of one side half-closes the other.
[[nodiscard]] asio::awaitable<std::expected<void, IoError>> relay_direct(RelayClient& client,
                                                                         asio::ip::tcp::socket& upstream);

}  // namespace ivek
