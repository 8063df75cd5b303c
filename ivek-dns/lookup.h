// The plain DNS lookup client: one name, one query type, an ordered list of UDP DNS servers tried
// one after another. Used by the split resolver's real resolution, the server address bootstrap
// and direct UDP egress, each with its own server list built here.
//
// The public resolvers every list falls back to are a parameter of the list builders, never a
// hidden default, so tests can pass servers of their own.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ivek-base/io_error.h"
#include "ivek-base/socket_address.h"

namespace ivek::dns {

// The fixed part of a server list.
struct PublicResolvers {
  // Takes the first place when no usable resolver is configured.
  SocketAddress primary;
  // Appended in order after the first place, each unless already present.
  std::vector<SocketAddress> fallbacks;
};

// The resolvers this client ships with: 9.9.9.9:53, then 77.88.8.8:53, 8.8.8.8:53, 1.1.1.1:53.
PublicResolvers builtin_public_resolvers();

// `first` (when given), then each of `then` whose address and port are not in the list yet.
std::vector<SocketAddress> server_list(std::optional<SocketAddress> first, std::span<const SocketAddress> then);

// The list for direct names and server addresses: the configured resolver text parsed as a socket
// address ("a.b.c.d:port" or "[v6]:port"), or `fixed.primary` when there is no text or it does not
// parse (silently: the text was accepted by the configuration), then `fixed.fallbacks`.
std::vector<SocketAddress> direct_server_list(std::optional<std::string_view> configured_resolver,
                                              const PublicResolvers& fixed);

// The list for names under a geo-local suffix: the configured resolver text parsed the same way
// (nothing takes its place when it is absent or does not parse), then `fixed.fallbacks`.
std::vector<SocketAddress> geo_local_server_list(std::optional<std::string_view> configured_resolver,
                                                 const PublicResolvers& fixed);

// How long one server has to answer.
inline constexpr std::chrono::milliseconds kQueryTimeout{2000};

// Looks `name` up with `qtype` (A = 1 or AAAA = 28) at each server in turn, on a fresh IPv4 UDP
// socket per server, and returns the addresses of the matching answer records (IPv4 for A, IPv6
// for AAAA) in answer order from the first server whose reply holds at least one.
//
// Each query carries a random ID from the operating system's generator. Only a datagram from the
// queried server's address and port that carries that ID and echoes the question counts as its
// reply; anything else is dropped and the wait goes on until `per_server_timeout` has passed.
// A reply with the TC bit set did not fit in a datagram: the same query is then sent to the same
// server over TCP (RFC 7766 §5), which has another `per_server_timeout` to answer; a TCP
// failure is that server's failure.
//
// When every server fails the error is the last server's: the system's error for a socket, send
// or receive failure (an IPv6 server fails at the send), "timed out" (ETIMEDOUT), "invalid data"
// (EBADMSG) for a reply that does not parse, "entity not found" (ENOENT) for a reply without a
// matching record. An empty list fails with "no upstream DNS answered" (ENOENT), a name that cannot
// be put in a query with "invalid DNS label" (EINVAL) before anything is sent.
//
// Any thread; the coroutine owns copies of its arguments.
asio::awaitable<std::expected<std::vector<IpAddress>, IoError>> query_upstreams(
    std::vector<SocketAddress> servers, std::string name, std::uint16_t qtype,
    std::chrono::steady_clock::duration per_server_timeout = kQueryTimeout);

}  // namespace ivek::dns
