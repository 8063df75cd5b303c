// Test-only: the companion server's side of the cloak protocol in this process, for tests of the
// client's tunnel paths against a real cloak connection over loopback.
//
// Every server has the same test identity (a self-signed certificate for kCloakTestServerName, one
// allowed user kCloakTestUser) and a "reality" key pair of its own. It listens on a loopback port
// the operating system picks, runs each connection on a strand of its own, keeps every Open frame
// it receives, and hands each stream to the test's handler, run as a task of its own on a strand of
// its own. The destructor ends every connection and closes the listener; tasks still running end
// with their connections, so declare the server after the io_context's owner (IoThreads).
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ivek-base/socket_address.h"
#include "ivek-cloak/cloak_server.h"
#include "ivek-cloak/vlxp.h"

namespace asio {
class io_context;
}  // namespace asio

namespace ivek::testing {

// The client's side of the identity, for an upstream's configuration.
inline constexpr std::string_view kCloakTestUser = "6f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
inline constexpr std::string_view kCloakTestServerName = "cdn.example";

class CloakTestServer {
 public:
  // What the server does with one stream; the stream is reset if the handler drops it. Whatever
  // the handler captures must stay valid until the io_context's threads end (capture by value or
  // through a shared_ptr).
  using StreamHandler = std::function<asio::awaitable<void>(ServerStream)>;

  // Starts listening at once. Not copyable or movable: tasks refer to the listener.
  CloakTestServer(asio::io_context& io, StreamHandler handler);
  ~CloakTestServer();
  CloakTestServer(const CloakTestServer&) = delete;
  CloakTestServer& operator=(const CloakTestServer&) = delete;

  // The settings each later connection is accepted with (Caps, heartbeat answers); change them
  // before the client connects.
  [[nodiscard]] CloakServerSettings& settings() noexcept;

  [[nodiscard]] SocketAddress address() const;
  [[nodiscard]] std::uint16_t port() const;
  // The "reality" public key in hex, as an upstream's configuration names it.
  [[nodiscard]] std::string reality_public_key() const;

  // Connections that completed the handshake. The client can finish its side before the server
  // has read the last flight, so this first waits (up to 10 s) for every handshake the server has
  // started.
  [[nodiscard]] std::size_t accepted() const;
  // Every Open frame received so far, in the order of arrival.
  [[nodiscard]] std::vector<OpenRequest> opens() const;
  // The i-th Open frame (from 0), once it arrived; nullopt after 15 s without it.
  [[nodiscard]] std::optional<OpenRequest> open_request(std::size_t i) const;

  // Ends the i-th connection that completed its handshake, as a dying server would; nothing if
  // there is none.
  void close_connection(std::size_t i);
  // Ends every connection and closes the listener; waits until the listener is closed.
  void close_all();

  struct State;

 private:
  struct Listener;
  std::shared_ptr<State> state_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace ivek::testing
