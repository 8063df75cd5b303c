#include "ivek-cloak/cloak_server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>

#include "ivek-cloak/vlxp_wire.h"

namespace ivek {
namespace {

constexpr std::uint16_t kDefaultMaxStreams = 64;

// Answers pings for as long as the connection lives; other control messages (the client's Caps,
// Stats) need no answer.
asio::awaitable<void> serve_control(Dispatcher dispatcher, bool answer_heartbeats) {
  while (auto payload = co_await dispatcher.receive_control()) {
    auto frame = decode_control(*payload);
    if (!frame || !answer_heartbeats) continue;
    if (const auto* ping = std::get_if<ControlFrame::HeartbeatPing>(&frame->value)) {
      auto pong = encode_control(ControlFrame{ControlFrame::HeartbeatPong{ping->token}});
      if (!pong || !co_await dispatcher.send_control(std::move(*pong))) co_return;
    }
  }
}

}  // namespace

ControlFrame::Caps default_server_caps() noexcept {
  return {.version = vlxp::kCapsVersion,
          .flags = vlxp::kCapsFlagBase | vlxp::kCapsFlagFlowControl,
          .max_streams = kDefaultMaxStreams,
          .max_inflight_bytes = 0,
          .hop_count = 1};
}

asio::awaitable<std::expected<CloakServerConnection, TransportError>> CloakServerConnection::accept(
    TcpSocket socket, const CloakServerSettings& settings) {
  const auto deadline = std::chrono::steady_clock::now() + settings.setup_timeout;
  auto accepted = co_await accept_cloak(std::move(socket), settings.auth, deadline);
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  Dispatcher dispatcher = Dispatcher::create(std::move(accepted->stream), {.role = MuxRole::kServer,
                                                                          .stream_limit = settings.max_streams,
                                                                          .keepalive_interval = settings.keepalive_interval});
  // Queued before anything else can be, so it is the first frame the client reads.
  if (settings.caps) {
    auto caps = encode_control(ControlFrame{*settings.caps});
    if (caps) (void)co_await dispatcher.send_control(std::move(*caps));
  }
  asio::co_spawn(co_await asio::this_coro::executor, serve_control(dispatcher, settings.answer_heartbeats), asio::detached);
  co_return CloakServerConnection(std::move(dispatcher), accepted->user);
}

asio::awaitable<std::optional<ServerStream>> CloakServerConnection::accept_stream() {
  for (;;) {
    auto opened = co_await dispatcher_.accept();
    if (!opened) co_return std::nullopt;
    auto request = decode_open(opened->first_payload);
    if (!request) continue;  // dropping the stream resets it
    co_return ServerStream{std::move(opened->stream), std::move(*request)};
  }
}

}  // namespace ivek
