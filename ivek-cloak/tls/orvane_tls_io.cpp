// The asynchronous drivers of the handshake cores: each moves records between a TlsRecordStream
// and its core, and bounds every socket wait by the caller's deadline.
#include <asio/ip/tcp.hpp>

#include "ivek-cloak/io/io_deadline.h"
#include "ivek-cloak/tls/orvane_tls.h"
#include "ivek-cloak/tls/orvane_tls_server.h"
#include "ivek-crypto/random.h"

namespace ivek {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

void close(TlsRecordStream& stream) {
  std::error_code ignored;
  stream.socket().close(ignored);
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void os_random(std::span<std::uint8_t> out) { random_bytes(out); }

// Moves flights and records between `stream` and a handshake core until the core is done or has
// failed. Every flight is written completely before anything else happens, the client Finished
// included, even when the handshake then fails its REALITY check. A socket failure or a passed
// deadline comes back as the I/O error; the core's own failure is left for its take_result.
template <typename Core, typename State>
asio::awaitable<std::expected<void, IoError>> run_flights(TlsRecordStream& stream, Core& core, Deadline deadline) {
  for (;;) {
    if (const std::vector<std::uint8_t> out = core.take_output(); !out.empty()) {
      if (auto w = co_await with_deadline([&] { return stream.write_record(out); }, deadline); !w) {
        co_return std::unexpected(std::move(w.error()));
      }
    }
    const State state = core.state();
    if (state == State::kDone || state == State::kFailed) co_return std::expected<void, IoError>{};
    auto record = co_await with_deadline([&] { return stream.read_record(); }, deadline);
    if (!record) co_return std::unexpected(std::move(record.error()));
    core.on_record(*record);
  }
}

}  // namespace

asio::awaitable<std::expected<TlsSession, HandshakeError>> client_handshake(TcpSocket socket, HandshakeParams params,
                                                                            Deadline deadline) {
  TlsRecordStream stream(std::move(socket));
  auto hs = ClientHandshake::start(std::move(params), os_random, unix_now());
  if (!hs) {
    close(stream);
    co_return std::unexpected(std::move(hs.error()));
  }
  if (auto io = co_await run_flights<ClientHandshake, ClientHandshakeState>(stream, *hs, deadline); !io) {
    close(stream);
    co_return std::unexpected(HandshakeError::io(std::move(io.error().message)));
  }
  auto keys = hs->take_result();
  if (!keys) {
    close(stream);
    co_return std::unexpected(std::move(keys.error()));
  }
  stream.start_application(keys->client_reader(), keys->client_writer());
  co_return TlsSession{std::move(stream), keys->suite.code, keys->exporter};
}

asio::awaitable<std::expected<ServerTlsSession, ServerHandshakeError>> server_handshake(TcpSocket socket,
                                                                                   ServerHandshakeConfig config,
                                                                                   Deadline deadline) {
  TlsRecordStream stream(std::move(socket));
  ServerHandshake hs = ServerHandshake::start(std::move(config), os_random);
  if (auto io = co_await run_flights<ServerHandshake, ServerHandshakeState>(stream, hs, deadline); !io) {
    close(stream);
    co_return std::unexpected(ServerHandshakeError{ServerHandshakeErrorKind::kIo, std::move(io.error().message)});
  }
  auto result = hs.take_result();
  if (!result) {
    close(stream);
    co_return std::unexpected(std::move(result.error()));
  }
  stream.start_application(result->keys.server_reader(), result->keys.server_writer());
  co_return ServerTlsSession{std::move(stream), result->keys.suite.code, result->keys.exporter,
                             std::move(result->server_name)};
}

}  // namespace ivek
