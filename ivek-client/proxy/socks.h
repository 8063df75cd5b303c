// The SOCKS5 server (RFC 1928, no authentication): CONNECT routed direct, blocked or through a
// tunnel stream, and UDP ASSOCIATE carried on one tunnel stream.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <expected>

#include "ivek-base/io_error.h"
#include "ivek-client/proxy/inbound_context.h"

namespace ivek {

// Serves a connection whose first byte is 0x05. Ends normally, or with the error the caller
// reports as "client conn ended: <error>".
[[nodiscard]] asio::awaitable<std::expected<void, IoError>> serve_socks5(asio::ip::tcp::socket& client,
                                                                          const InboundContext& context);

}  // namespace ivek
