#include "ivek-client/proxy/mixed_inbound.h"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <string>

#include "ivek-base/os_error.h"
#include "ivek-client/proxy/http_connect.h"
#include "ivek-client/routing.h"
#include "ivek-client/proxy/socks.h"
#include "ivek-cloak/io/io_deadline.h"
#include "ivek-platform/listener.h"

namespace ivek {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::chrono::seconds kFirstByteWait{2};

// Loopback clients are the user's own programs; IPv6 peers have no /24 to speak of.
std::optional<std::uint32_t> tracked_prefix(const IpAddress& peer) {
  if (!peer.is_v4() || peer.bytes[0] == 127) return std::nullopt;
  return (std::uint32_t{peer.bytes[0]} << 16) | (std::uint32_t{peer.bytes[1]} << 8) | peer.bytes[2];
}

std::string prefix_text(std::uint32_t prefix) {
  return std::to_string(prefix >> 16) + "." + std::to_string((prefix >> 8) & 0xFF) + "." + std::to_string(prefix & 0xFF);
}

// The first byte, left in the stream for the protocol handler; nullopt when the peer closed.
asio::awaitable<std::expected<std::optional<std::uint8_t>, IoError>> peek_first_byte(tcp::socket& client) {
  auto peeked = co_await with_deadline(
      [&client]() -> asio::awaitable<std::expected<std::optional<std::uint8_t>, IoError>> {
        std::uint8_t byte = 0;
        auto [ec, n] = co_await client.async_receive(asio::buffer(&byte, 1), tcp::socket::message_peek,
                                                     asio::experimental::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof || (!ec && n == 0)) co_return std::nullopt;
        if (ec) co_return std::unexpected(io_error(ec));
        co_return byte;
      },
      std::chrono::steady_clock::now() + kFirstByteWait);
  co_return peeked;
}

enum class Protocol : std::uint8_t { kSocks5, kHttp, kUnclassified };

Protocol classify(std::uint8_t first) {
  if (first == 0x05) return Protocol::kSocks5;
  if (first >= 'A' && first <= 'Z') return Protocol::kHttp;
  return Protocol::kUnclassified;
}

}  // namespace

InboundBackoff::InboundBackoff(WarningSink diag, Clock clock) : diag_(std::move(diag)), clock_(std::move(clock)) {}

bool InboundBackoff::is_blocked(const IpAddress& peer) {
  const auto prefix = tracked_prefix(peer);
  if (!prefix) return false;
  const std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  const auto it = entries_.find(*prefix);
  return it != entries_.end() && it->second.blocked_until && *it->second.blocked_until > clock_();
}

void InboundBackoff::count_error(const IpAddress& peer) {
  const auto prefix = tracked_prefix(peer);
  if (!prefix) return;
  const std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const auto now = clock_();
  if (entries_.size() >= kMaxEntries && !entries_.contains(*prefix)) {
    const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.window_start < b.second.window_start;
    });
    entries_.erase(oldest);
  }
  auto [it, inserted] = entries_.try_emplace(*prefix, Entry{.window_start = now, .count = 0, .blocked_until = {}});
  Entry& e = it->second;
  if (now - e.window_start > kWindow) e = Entry{.window_start = now, .count = 0, .blocked_until = {}};
  if (e.count < UINT32_MAX) ++e.count;
  if (e.count > kThreshold && !e.blocked_until) {
    e.blocked_until = now + kBlock;
    diag_("warn: per-/24 mixed-inbound backoff engaged for " + prefix_text(*prefix) + ".0/24 (" +
          std::to_string(kThreshold) + " classifying errors in " + std::to_string(kWindow.count()) + " s window)");
  }
}

bool should_report_conn_end(const IoError& error, bool verbose) {
  if (verbose) return true;
  if (is_ordinary_disconnect(error.code)) return false;
  return error.message.find("dispatcher closed") == std::string::npos;
}

asio::awaitable<void> handle_inbound(tcp::socket client, std::shared_ptr<const InboundContext> context) {
  std::error_code ec;
  const tcp::endpoint peer_endpoint = client.remote_endpoint(ec);
  if (ec) co_return;
  // An IPv4 client of a dual-stack listener is tracked by its /24 like any other IPv4 client.
  const IpAddress peer = to_socket_address(unmapped(peer_endpoint.address()), peer_endpoint.port()).ip;

  if (context->backoff->is_blocked(peer)) co_return;
  if (!context->active->load()) co_return;

  auto first = co_await peek_first_byte(client);
  if (first && !*first) co_return;
  const Protocol protocol = first ? classify(**first) : Protocol::kUnclassified;
  if (protocol == Protocol::kUnclassified) {
    context->backoff->count_error(peer);
    co_return;
  }

  std::expected<void, IoError> served;
  if (protocol == Protocol::kSocks5) {
    served = co_await serve_socks5(client, *context);
  } else {
    served = co_await serve_web_proxy(client, *context);
  }
  if (!served && should_report_conn_end(served.error(), verbose_routes_enabled())) {
    context->diag("client conn ended: " + served.error().message);
  }
}

}  // namespace ivek
