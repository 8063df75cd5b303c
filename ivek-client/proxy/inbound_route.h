// The route of one proxied connection: the name of the program on this machine that opened it
// (when the rules ask for process names at all), then the route decision.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>

#include "ivek-client/proxy/inbound_context.h"
#include "ivek-client/routing.h"

namespace ivek {

// decide_route for `target`:`port`, never pinned, with the process name of the client when the
// client is on loopback and some rule matches process names. The owner is the process holding the
// client's end of the connection, found by its local address (our peer address); the lookup runs
// on the context's blocking executor (in place when there is none). Never fails: an owner that
// cannot be found routes as one without a name.
[[nodiscard]] asio::awaitable<RouteOutcome> route_inbound(const asio::ip::tcp::socket& client,
                                                         const InboundContext& context, const TargetAddress& target,
                                                         std::uint16_t port);

}  // namespace ivek
