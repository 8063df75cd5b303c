// Server address bootstrap: how an upstream's `server` text ("host" or "host:port") becomes the
// socket addresses the client dials, and the pinning of those addresses once at start-up.
//
// Names are never resolved through the operating system: they are looked up with the client's own
// DNS lookup against the direct resolver list (`[dns] upstream_direct`, then the public
// resolvers), and only IPv4 answers are used. The public resolvers are a parameter everywhere, so
// tests pass servers of their own.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ivek-base/io_error.h"
#include "ivek-base/socket_address.h"
#include "ivek-client/config/config.h"
#include "ivek-dns/lookup.h"
#include "ivek-observability/output.h"

namespace ivek {

struct ServerHostPort {
  std::string host;
  std::uint16_t port = 0;
};

// Splits a `server` text at its last colon. The whole text is the host, with port 443, when there
// is no colon, the only split point is the first character, or the text before the last colon has
// another colon (an IPv6 literal; so "[v6]:port" stays whole and later fails as a name). The port
// text is decimal 0 to 65535 with an optional leading "+"; anything else fails with "invalid server
// port" (EINVAL).
std::expected<ServerHostPort, IoError> split_server_text(std::string_view server);

// The IPv4 addresses among `answers`, in order and without repeats, each with `port`. Fails with
// "no IPv4 address for `<host>`" (ENOENT) when none is left.
std::expected<std::vector<SocketAddress>, IoError> ipv4_addresses_with_port(std::string_view host,
                                                                            std::span<const IpAddress> answers,
                                                                            std::uint16_t port);

// The socket addresses of a `server` text: an IP literal as it stands, without DNS traffic;
// otherwise the host's A records looked up against direct_server_list(configured_resolver, fixed).
// The result is never empty. Errors: those of split_server_text and ipv4_addresses_with_port, and
// the lookup's own, unchanged.
asio::awaitable<std::expected<std::vector<SocketAddress>, IoError>> resolve_server_address(
    std::string server, std::optional<std::string> configured_resolver, dns::PublicResolvers fixed);

// The upstream's pinned addresses when it has any, else a live resolve_server_address of its
// server whose error becomes "server address `<server>` did not resolve: <error>". `upstream` lives
// in the shared configuration and must outlive the call.
asio::awaitable<std::expected<std::vector<SocketAddress>, IoError>> server_addresses(
    const UpstreamConfig& upstream, std::optional<std::string> configured_resolver, dns::PublicResolvers fixed);

// "upstream `<id>` pinned to [a:p, b:p]".
std::string pinned_line(std::string_view id, std::span<const SocketAddress> addresses);

// The start-up bootstrap: resolves every upstream's server one at a time in configuration order,
// with `[dns] upstream_direct` as the configured resolver when set, and fills the pinned lists. A
// failure leaves that list empty and writes "warn: upstream `<id>` startup DNS lookup failed
// (<error>); falling back to live DNS on demand". When all are done, writes the pinned line of
// every upstream that has addresses, in configuration order. Both kinds of line go to `diag`.
// Runs before anything else reads the configuration.
asio::awaitable<void> pin_server_addresses(ClientConfig& config, dns::PublicResolvers fixed, WarningSink diag);

}  // namespace ivek
