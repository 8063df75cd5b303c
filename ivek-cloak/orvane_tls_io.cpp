// The asynchronous drivers of the handshake cores: each moves records between a TlsRecordStream
// and its core, and bounds every socket wait by the caller's deadline.
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <variant>

#include "ivek-cloak/orvane_tls.h"
#include "ivek-cloak/orvane_tls_server.h"
#include "ivek-crypto/random.h"

namespace ivek {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

// Runs `op` unless `deadline` passes first, in which case the operation is cancelled and the
// result is "timed out". A cancelled read leaves the stream mid-record; callers then give up on it.
//
// Asio's awaitable `||` emits the losing operation's cancellation from whichever thread completes
// the winner, which races with that operation's own cancellation slot when the io_context runs on
// several threads (Asio issues 1348 and 1362). Both operations therefore run on one strand.
template <typename MakeOp>
auto with_deadline(MakeOp make_op, Deadline deadline) -> decltype(make_op()) {
  using Result = typename decltype(make_op())::value_type;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand,
      [make_op, deadline]() -> asio::awaitable<Result> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        auto r = co_await (make_op() || timer.async_wait(asio::use_awaitable));
        if (r.index() == 0) co_return std::get<0>(std::move(r));
        co_return std::unexpected(make_io_error(std::errc::timed_out, "timed out"));
      },
      asio::use_awaitable);
}

void close(TlsRecordStream& stream) {
  std::error_code ignored;
  stream.socket().close(ignored);
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

asio::awaitable<std::expected<TlsSession, HandshakeError>> client_handshake(TcpSocket socket, HandshakeParams params,
                                                                            Deadline deadline) {
  TlsRecordStream stream(std::move(socket));
  auto hs = ClientHandshake::start(
      std::move(params), [](std::span<std::uint8_t> out) { random_bytes(out); }, unix_now());
  if (!hs) {
    close(stream);
    co_return std::unexpected(std::move(hs.error()));
  }
  for (;;) {
    // Every flight is written completely before anything else happens, the client Finished
    // included, even when the handshake then fails its REALITY check.
    if (const std::vector<std::uint8_t> out = hs->take_output(); !out.empty()) {
      if (auto w = co_await with_deadline([&] { return stream.write_record(out); }, deadline); !w) {
        close(stream);
        co_return std::unexpected(HandshakeError::io(std::move(w.error().message)));
      }
    }
    const ClientHandshakeState state = hs->state();
    if (state == ClientHandshakeState::kDone || state == ClientHandshakeState::kFailed) break;
    auto record = co_await with_deadline([&] { return stream.read_record(); }, deadline);
    if (!record) {
      close(stream);
      co_return std::unexpected(HandshakeError::io(std::move(record.error().message)));
    }
    hs->on_record(*record);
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
  ServerHandshake hs = ServerHandshake::start(std::move(config), [](std::span<std::uint8_t> out) { random_bytes(out); });
  const auto io_error = [&](IoError e) {
    close(stream);
    return std::unexpected(ServerHandshakeError{ServerHandshakeErrorKind::kIo, std::move(e.message)});
  };
  for (;;) {
    if (const std::vector<std::uint8_t> out = hs.take_output(); !out.empty()) {
      if (auto w = co_await with_deadline([&] { return stream.write_record(out); }, deadline); !w) co_return io_error(std::move(w.error()));
    }
    const ServerHandshakeState state = hs.state();
    if (state == ServerHandshakeState::kDone || state == ServerHandshakeState::kFailed) break;
    auto record = co_await with_deadline([&] { return stream.read_record(); }, deadline);
    if (!record) co_return io_error(std::move(record.error()));
    hs.on_record(*record);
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
