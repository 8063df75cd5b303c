// The HTTP proxy: one request head read and served as a CONNECT tunnel or a plain request with an
// absolute http:// URI or an origin-form target and a Host header; after it, a byte relay.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <expected>

#include "ivek-base/io_error.h"
#include "ivek-client/proxy/inbound_context.h"

namespace ivek {

// Serves a connection whose first byte is an ASCII capital letter. Ends normally, or with the
// error the caller reports as "client conn ended: <error>".
[[nodiscard]] asio::awaitable<std::expected<void, IoError>> serve_web_proxy(asio::ip::tcp::socket& client,
                                                                            const InboundContext& context);

}  // namespace ivek
