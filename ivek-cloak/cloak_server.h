// The server side of a cloak connection, the building block of the companion server:
//
//   CloakServerConnection::accept   one accepted TCP socket in; the handshake, the authentication
//                                   record check, the multiplexer in the server role, our Caps as
//                                   the first control message, and a task that answers every
//                                   HeartbeatPing with a HeartbeatPong carrying the same token
//   accept_stream                   the next stream the client opened, with its VLXP Open frame
//                                   decoded
//
// A program serves a listener by spawning, per accepted socket, a task that calls accept (on
// failure: close nothing more, count it, print one line without secrets), then loops on
// accept_stream and spawns a task per stream that acts on its OpenRequest (Connect: reach the
// target, write initial_data, relay with half-close, reset on failure by dropping the stream;
// UdpAssociate: send UdpAssocReady, then datagram frames). Reading and writing of the connection
// run independently, so a relay never stops reading because it is writing.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>

#include "ivek-cloak/cloak_mux.h"
#include "ivek-cloak/transport.h"
#include "ivek-cloak/vlxp.h"

namespace ivek {

// version 0, flags 0x41: the base bit and flow control, which a client answers by opening
// windowed streams (bit 5 off: a client seeing it would take each stream's first message as the
// server's confirmation), 64 streams, no in-flight limit of its own (0), hop count 1.
[[nodiscard]] ControlFrame::Caps default_server_caps() noexcept;

struct CloakServerSettings {
  CloakServerAuth auth;
  // Bounds the handshake and the authentication record together.
  std::chrono::steady_clock::duration setup_timeout = std::chrono::seconds(10);
  // Streams the client may have open at once; more are refused with a reset.
  std::size_t max_streams = 64;
  // Sent first on the control channel; nullopt sends none (a test misbehaviour).
  std::optional<ControlFrame::Caps> caps = default_server_caps();
  // False: pings go unanswered (a test misbehaviour).
  bool answer_heartbeats = true;
  std::chrono::steady_clock::duration keepalive_interval = mux::kKeepaliveInterval;
};

// A stream the client opened and what it asked for.
struct ServerStream {
  MuxStream stream;
  OpenRequest request;
};

// One authenticated client connection. Movable; accept_stream from one task at a time. The
// connection lives until the client closes it, a read or write fails, or close() is called;
// streams handed out keep working until then.
class CloakServerConnection {
 public:
  // Runs the whole setup on the calling task's executor. Errors as accept_cloak (the socket is
  // closed without a word to the peer).
  [[nodiscard]] static asio::awaitable<std::expected<CloakServerConnection, TransportError>> accept(
      TcpSocket socket, const CloakServerSettings& settings);

  [[nodiscard]] const Uuid& user() const noexcept { return user_; }
  [[nodiscard]] Dispatcher& dispatcher() noexcept { return dispatcher_; }

  // The next stream with its decoded Open frame; nullopt once the connection ended. A stream whose
  // open payload is not a valid Open frame is reset (by dropping it) and skipped.
  [[nodiscard]] asio::awaitable<std::optional<ServerStream>> accept_stream();

  void close() { dispatcher_.close(); }

 private:
  CloakServerConnection(Dispatcher d, const Uuid& user) : dispatcher_(std::move(d)), user_(user) {}
  Dispatcher dispatcher_;
  Uuid user_{};
};

}  // namespace ivek
