// The handler of one connection accepted on the mixed inbound port: the per-/24 backoff against
// networks that keep sending unclassifiable traffic, the active flag, the first-byte dispatch to
// SOCKS5 or the HTTP proxy, and the report of how the connection ended.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "ivek-base/io_error.h"
#include "ivek-base/socket_address.h"
#include "ivek-client/proxy/inbound_context.h"
#include "ivek-observability/output.h"

namespace ivek {

// Per-/24 counts of connections that were not classified (no byte within 2 s, a failed peek, a
// first byte that is neither 0x05 nor a capital letter). More than 20 within 60 s block the /24's
// new connections for 60 s. Only IPv4 peers outside 127.0.0.0/8 are tracked. The lock is only ever
// tried: a busy table skips the check or the count instead of delaying a connection.
class InboundBackoff {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::uint32_t kThreshold = 20;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::seconds kBlock{60};
  // Networks tracked at most; a new one beyond it takes the place of the one whose window started
  // first, so a listener open to many networks cannot be made to grow the table without bound.
  static constexpr std::size_t kMaxEntries = 4096;

  explicit InboundBackoff(WarningSink diag = kStderrWarnings, Clock clock = std::chrono::steady_clock::now);

  [[nodiscard]] bool is_blocked(const IpAddress& peer);
  // Prints "warn: per-/24 mixed-inbound backoff engaged for <a.b.c>.0/24 (20 classifying errors in
  // 60 s window)" when this error starts a block.
  void count_error(const IpAddress& peer);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point window_start;
    std::uint32_t count = 0;
    std::optional<std::chrono::steady_clock::time_point> blocked_until;
  };

  WarningSink diag_;
  Clock clock_;
  std::mutex mutex_;
  // Keyed by the first three octets; at most kMaxEntries.
  std::unordered_map<std::uint32_t, Entry> entries_;
};

// Whether the end of a connection is printed ("client conn ended: <error>", "tun tcp: <error>"):
// resets, aborts and broken pipes (recognised by their code) and the end of the tunnel
// connection under a stream only in verbose mode.
[[nodiscard]] bool should_report_conn_end(const IoError& error, bool verbose);

// Runs until the connection is done. The socket's executor must be a strand of its own.
asio::awaitable<void> handle_inbound(asio::ip::tcp::socket client, std::shared_ptr<const InboundContext> context);

}  // namespace ivek
