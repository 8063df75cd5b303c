// The handler of one connection accepted on the mixed inbound port: the per-/24 backoff against
// networks that keep sending unclassifiable traffic, the active flag, the first-byte dispatch to
// SOCKS5 or the HTTP proxy, and the report of how the connection ended.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "ivek-client/inbound_context.h"

namespace ivek {

class InboundBackoff;

// Runs until the connection is done; the caller spawns it on a strand of its own.
asio::awaitable<void> handle_inbound(asio::ip::tcp::socket client, std::shared_ptr<const InboundContext> context);

}  // namespace ivek
