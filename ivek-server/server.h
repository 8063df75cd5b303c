// The serving loop of ivek-server: the listener, one task per accepted peer (handshake,
// authentication, multiplexer, one task per stream), the lines it prints, and the stop on SIGTERM
// or SIGINT.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ivek-cloak/tls/orvane_tls_server.h"
#include "ivek-server/config.h"

namespace ivek {

// Ways to break the protocol on purpose, so client tests can meet a server that does. Off unless
// named on the command line.
struct ServerMisbehaviours {
  bool silent = false;            // accepts TCP and never answers the handshake
  bool no_caps = false;           // sends no Caps
  bool bad_caps_version = false;  // sends Caps with version 1
  bool no_pong = false;           // leaves every HeartbeatPing unanswered
  bool close_streams = false;     // resets every stream as soon as it opens
  bool no_flow_control = false;   // offers no flow control in its Caps, as servers before it
  // Closes a connection once this many payload bytes were relayed on it, both directions counted.
  std::optional<std::uint64_t> close_after_bytes;

  // Sets the flag named `name` (the command-line spelling: "silent", "no-caps",
  // "bad-caps-version", "no-pong", "close-streams", "no-flow-control"); false for an unknown name.
  bool set(std::string_view name);
  // The names of the flags that are set, comma-separated; "none" when none is.
  [[nodiscard]] std::string describe() const;
};

// Listens on the configured address, prints "ivek-server listening on <address>" on standard
// output, and serves until SIGTERM or SIGINT. Returns the exit status: 0 after a signal, 1 when
// the listener cannot be opened (after an "Error: ..." line).
int run_server(const ServerConfig& config, ServerHandshakeConfig handshake, const ServerMisbehaviours& misbehave);

}  // namespace ivek
