#include "ivek-client/upstream/upstream_open.h"

#include "ivek-cloak/io/io_deadline.h"
#include "ivek-cloak/vlxp_wire.h"

namespace ivek {
namespace {

IoError open_error(std::string message) { return make_io_error(std::errc::io_error, std::move(message)); }

std::string tunnel(std::string_view id) { return "tunnel(" + std::string(id) + ")"; }

// The texts of one opener; the pooled and the dedicated opener differ only in these.
struct OpenerTexts {
  std::string_view degraded_opening;  // "opening" / "opening dedicated stream"
  std::string_view prefix;            // "" / "dedicated "
};

OpenerTexts texts_of(OpenerKind kind) {
  if (kind == OpenerKind::kDedicated) return {"opening dedicated stream", "dedicated "};
  return {"opening", ""};
}

}  // namespace

bool is_degraded(UpstreamPool& pool) {
  const auto health = pool.try_health();
  return health && health->open_until && *health->open_until > pool.now();
}

asio::awaitable<std::expected<std::string, IoError>> open_with_fallback(OpenerKind kind, std::string context,
                                                                       const UpstreamPoolTable& table,
                                                                       std::string requested_id,
                                                                       std::optional<std::string> fallback_id,
                                                                       OpenAttempt attempt) {
  const OpenerTexts t = texts_of(kind);
  const auto requested = table.find(requested_id);
  const auto fallback = fallback_id ? table.find(*fallback_id) : nullptr;
  // A warn line is only ever printed when one of the two pools exists.
  const auto speaker = requested ? requested : fallback;
  const auto warn = [&](const std::string& line) {
    if (speaker) speaker->diag("warn: " + context + ": " + line);
  };

  std::string current_id = requested_id;
  bool switched = false;
  if (requested && is_degraded(*requested) && fallback && *fallback_id != requested_id) {
    warn(tunnel(requested_id) + " degraded; " + std::string(t.degraded_opening) + " on fallback " +
         tunnel(*fallback_id));
    current_id = *fallback_id;
    switched = true;
  }
  const auto current = switched ? fallback : requested;
  if (!current) co_return std::unexpected(open_error(context + ": no pool for upstream `" + current_id + "`"));

  auto first = co_await attempt(current);
  if (first) co_return current_id;
  const std::string e1 = first.error().message;

  if (switched) {
    if (!requested) co_return std::unexpected(open_error(context + ": " + tunnel(*fallback_id) + " failed: " + e1));
    warn(std::string(t.prefix) + "fallback " + tunnel(*fallback_id) + " failed (" + e1 + "); probing original " +
         tunnel(requested_id) + " once");
    auto second = co_await attempt(requested);
    if (second) co_return requested_id;
    co_return std::unexpected(open_error(context + ": " + std::string(t.prefix) + "fallback " + tunnel(*fallback_id) +
                                         " failed: " + e1 + "; original " + tunnel(requested_id) +
                                         " failed: " + second.error().message));
  }
  if (fallback && *fallback_id != current_id) {
    warn(std::string(t.prefix) + tunnel(requested_id) + " failed (" + e1 + "); trying fallback " +
         tunnel(*fallback_id));
    auto second = co_await attempt(fallback);
    if (second) co_return *fallback_id;
    co_return std::unexpected(open_error(context + ": " + std::string(t.prefix) + tunnel(requested_id) +
                                         " failed: " + e1 + "; fallback " + tunnel(*fallback_id) +
                                         " failed: " + second.error().message));
  }
  co_return std::unexpected(open_error(context + ": " + std::string(t.prefix) + tunnel(current_id) + " failed: " + e1));
}

namespace {

asio::awaitable<std::expected<OpenedStream, IoError>> open_by(OpenerKind kind, std::string context,
                                                              std::vector<std::uint8_t> open_frame,
                                                              std::shared_ptr<const UpstreamPoolTable> table,
                                                              std::string requested_id,
                                                              std::optional<std::string> fallback_id) {
  std::optional<PooledStream> opened;
  OpenAttempt attempt = [&](std::shared_ptr<UpstreamPool> pool) -> asio::awaitable<std::expected<void, IoError>> {
    // One co_await per statement: g++ 12 mishandles temporaries of a full-expression with two.
    std::expected<PooledStream, IoError> s = std::unexpected(IoError{});
    if (kind == OpenerKind::kDedicated) {
      s = co_await open_dedicated_stream(pool, context, open_frame);
    } else {
      s = co_await acquire_stream(pool, context, open_frame);
    }
    if (!s) co_return std::unexpected(std::move(s.error()));
    opened.emplace(std::move(*s));
    co_return std::expected<void, IoError>{};
  };
  auto served = co_await open_with_fallback(kind, context, *table, std::move(requested_id), std::move(fallback_id),
                                            std::move(attempt));
  if (!served) co_return std::unexpected(std::move(served.error()));
  co_return OpenedStream{std::move(*opened), std::move(*served)};
}

enum class Watch { kMessage, kQuiet, kEnded };

// Waits for the stream's first message: kMessage with its bytes, kQuiet when the wait ran out,
// kEnded when the stream ended or the connection closed first.
asio::awaitable<std::pair<Watch, std::vector<std::uint8_t>>> watch_first_message(MuxStream& stream, bool confirms) {
  const auto wait = confirms ? std::chrono::steady_clock::duration(kConnectConfirmationWait)
                             : std::chrono::steady_clock::duration(kConnectCloseWatch);
  auto received = co_await with_deadline(
      [&]() -> asio::awaitable<std::expected<std::optional<StreamMessage>, IoError>> { co_return co_await stream.receive(); },
      std::chrono::steady_clock::now() + wait);
  if (!received) co_return std::pair{Watch::kQuiet, std::vector<std::uint8_t>{}};
  if (!*received || (*received)->kind != StreamMessage::Kind::kData) {
    co_return std::pair{Watch::kEnded, std::vector<std::uint8_t>{}};
  }
  co_return std::pair{Watch::kMessage, std::move((*received)->data)};
}

bool confirms_connect(const PooledStream& s) { return (s.negotiated.flags & vlxp::kCapsFlagConnectConfirm) != 0; }

}  // namespace

asio::awaitable<std::expected<OpenedStream, IoError>> open_stream_with_fallback(
    std::string context, std::vector<std::uint8_t> open_frame, std::shared_ptr<const UpstreamPoolTable> table,
    std::string requested_id, std::optional<std::string> fallback_id) {
  return open_by(OpenerKind::kPooled, std::move(context), std::move(open_frame), std::move(table),
                 std::move(requested_id), std::move(fallback_id));
}

asio::awaitable<std::expected<OpenedStream, IoError>> open_dedicated_with_fallback(
    std::string context, std::vector<std::uint8_t> open_frame, std::shared_ptr<const UpstreamPoolTable> table,
    std::string requested_id, std::optional<std::string> fallback_id) {
  return open_by(OpenerKind::kDedicated, std::move(context), std::move(open_frame), std::move(table),
                 std::move(requested_id), std::move(fallback_id));
}

asio::awaitable<std::expected<ConfirmedStream, IoError>> open_confirmed_connect(
    std::string context, std::vector<std::uint8_t> open_frame, std::shared_ptr<const UpstreamPoolTable> table,
    std::string requested_id, std::optional<std::string> fallback_id) {
  auto opened = co_await open_stream_with_fallback(context, open_frame, table, requested_id, fallback_id);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const std::string served_id = opened->upstream_id;
  const auto served = table->find(served_id);
  const bool confirms = confirms_connect(opened->stream);
  const std::string within = " did not confirm upstream connect within " +
                             std::to_string(kConnectConfirmationWait.count()) + "s";

  auto first = co_await watch_first_message(opened->stream.stream, confirms);
  if (first.first == Watch::kMessage || (first.first == Watch::kQuiet && !confirms)) {
    co_return ConfirmedStream{std::move(*opened), std::move(first.second)};
  }
  served->record_failure();
  if (first.first == Watch::kQuiet) co_return std::unexpected(open_error(context + ": " + tunnel(served_id) + within));

  const auto fallback = fallback_id ? table->find(*fallback_id) : nullptr;
  if (!fallback || *fallback_id == served_id) {
    co_return std::unexpected(open_error(context + ": " + tunnel(served_id) + " closed during HTTP CONNECT setup"));
  }
  served->diag("warn: " + context + ": " + tunnel(served_id) + " closed during HTTP CONNECT setup; retrying fallback " +
               tunnel(*fallback_id));
  auto retried = co_await acquire_stream(fallback, context, std::move(open_frame));
  if (!retried) co_return std::unexpected(std::move(retried.error()));
  const bool fallback_confirms = confirms_connect(*retried);
  auto again = co_await watch_first_message(retried->stream, fallback_confirms);
  if (again.first == Watch::kMessage || (again.first == Watch::kQuiet && !fallback_confirms)) {
    co_return ConfirmedStream{OpenedStream{std::move(*retried), *fallback_id}, std::move(again.second)};
  }
  if (again.first == Watch::kQuiet) co_return std::unexpected(open_error(context + ": fallback " + tunnel(*fallback_id) + within));
  co_return std::unexpected(open_error(context + ": fallback " + tunnel(*fallback_id) + " closed during HTTP CONNECT setup"));
}

}  // namespace ivek
