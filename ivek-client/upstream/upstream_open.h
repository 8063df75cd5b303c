// Opening tunnel streams with fallback between upstreams: the degraded test, the two openers (a
// pooled stream, a stream on a dedicated connection) that try the configured fallback upstream
// when the requested one is degraded or fails, and the confirmed open of HTTP CONNECT.
//
// Every opener runs in the caller's task, holds no lock across an attempt, makes at most two
// attempts (each with the retries of the pool), writes its "warn: " lines through the diagnostics
// of the requested upstream's pool, and returns errors prefixed with the caller's `context`.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ivek-base/io_error.h"
#include "ivek-client/upstream/upstream_pool.h"

namespace ivek {

// True while the pool's breaker is open. Never waits: a busy health lock counts as not degraded.
// An expired breaker is closed here.
[[nodiscard]] bool is_degraded(UpstreamPool& pool);

// A stream together with the upstream that served it.
struct OpenedStream {
  PooledStream stream;
  std::string upstream_id;
};

[[nodiscard]] asio::awaitable<std::expected<OpenedStream, IoError>> open_stream_with_fallback(
    std::string context, std::vector<std::uint8_t> open_frame, std::shared_ptr<const UpstreamPoolTable> table,
    std::string requested_id, std::optional<std::string> fallback_id);

[[nodiscard]] asio::awaitable<std::expected<OpenedStream, IoError>> open_dedicated_with_fallback(
    std::string context, std::vector<std::uint8_t> open_frame, std::shared_ptr<const UpstreamPoolTable> table,
    std::string requested_id, std::optional<std::string> fallback_id);

// The first bytes the server sent on a confirmed stream (possibly none).
struct ConfirmedStream {
  OpenedStream opened;
  std::vector<std::uint8_t> first_bytes;
};

// How long a new CONNECT stream is watched: for the server's confirmation when the connection
// negotiated flag 0x20, otherwise only for a stream the server closes at once.
inline constexpr std::chrono::seconds kConnectConfirmationWait{10};
inline constexpr std::chrono::milliseconds kConnectCloseWatch{250};

// open_stream_with_fallback, then the watch above; a stream that ends during it charges the
// serving upstream's health and is retried once on the fallback's pool.
[[nodiscard]] asio::awaitable<std::expected<ConfirmedStream, IoError>> open_confirmed_connect(
    std::string context, std::vector<std::uint8_t> open_frame, std::shared_ptr<const UpstreamPoolTable> table,
    std::string requested_id, std::optional<std::string> fallback_id);

// ---- the opener's state machine, for the two openers and their tests -------------------------

enum class OpenerKind : std::uint8_t { kPooled, kDedicated };

// One attempt on a pool; on success the attempt keeps its stream itself.
using OpenAttempt = std::function<asio::awaitable<std::expected<void, IoError>>(std::shared_ptr<UpstreamPool>)>;

// The fallback logic with the texts of `kind`; returns the id of the upstream whose attempt
// succeeded.
[[nodiscard]] asio::awaitable<std::expected<std::string, IoError>> open_with_fallback(
    OpenerKind kind, std::string context, const UpstreamPoolTable& table, std::string requested_id,
    std::optional<std::string> fallback_id, OpenAttempt attempt);

}  // namespace ivek
