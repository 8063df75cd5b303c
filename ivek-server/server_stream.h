// What the server does with one stream a client opened: a VLXP Connect becomes a TCP connection to
// the target relayed both ways, a UdpAssociate becomes a UDP socket whose datagrams travel as
// datagram frames. Each function owns its stream until the stream ends and returns then; it is
// meant to run as a task of its own on a strand.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "ivek-cloak/cloak_mux.h"
#include "ivek-cloak/vlxp.h"

namespace ivek {

struct StreamPolicy {
  // Off: targets in loopback, private, link-local and multicast networks, and the server's own
  // interface addresses, are refused (target_policy.h).
  bool allow_private_targets = false;
  // Bounds name resolution and the TCP connect of a Connect target together, and the resolution of
  // a datagram's target.
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
  // The connection's name lookups in progress, shared by its streams (null: not counted), and the
  // most it may have: a stream whose lookup would pass it is refused.
  std::shared_ptr<std::atomic<std::size_t>> pending_lookups{};
  std::size_t max_pending_lookups = 8;
  // A Connect target that takes no byte of a write for this long ends the relay with a reset: a
  // target that stops reading must not hold the relay and what it buffered for ever.
  std::chrono::steady_clock::duration target_stall_timeout = std::chrono::seconds(60);
  // Told the size of every chunk relayed in either direction (the close-after-bytes test
  // misbehaviour); empty when nobody counts.
  std::function<void(std::size_t)> on_relayed{};
};

// Connect: resolves and connects the target under the policy's deadline, writes the initial data,
// then relays both ways until both directions ended, passing each end of stream on as a TCP
// half-close and back. A refused, unreachable, failing or stalled target ends the stream with a
// reset; a reset from the client, or the end of its connection, ends the relay at once (even one
// waiting on a target write) and the target connection with a TCP reset, so a truncated upload
// never looks complete to the target. Target sockets use TCP keep-alive.
asio::awaitable<void> serve_connect(MuxStream stream, OpenRequest request, StreamPolicy policy);

// UdpAssociate: sends UdpAssocReady with a fresh association id, then sends every datagram frame
// of the stream from one UDP socket of its own, and frames every datagram that socket receives
// from an endpoint it sent to back with its source address. Datagrams to refused targets, with
// another association id, or that do not decode, and datagrams from anyone else, are dropped.
// Ends with the stream.
asio::awaitable<void> serve_udp_association(MuxStream stream, StreamPolicy policy);

}  // namespace ivek
