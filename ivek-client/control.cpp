#include "ivek-client/control.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cstdio>
#include <vector>

#include "ivek-base/hex.h"
#include "ivek-control/framing.h"
#include "ivek-crypto/hash.h"
#include "ivek-observability/output.h"
#include "ivek-platform/control_channel.h"

namespace ivek {
namespace {

using namespace std::chrono_literals;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Pausing after a failed wait for a client keeps a lasting failure (no descriptors left) from
// spinning and flooding standard error.
constexpr auto kAcceptRetryDelay = 100ms;
constexpr auto kListenRetryDelay = 1s;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  (void)co_await timer.async_wait(kAsTuple);
}

// One request, one response. Every failure ends the handler quietly: the client only sees the
// connection close.
asio::awaitable<void> serve_client(ControlConnection connection, std::shared_ptr<const ControlContext> context) {
  const auto deadline = std::chrono::steady_clock::now() + kControlExchangeDeadline;
  std::array<std::uint8_t, control::kFrameHeaderLen> header{};
  if (co_await connection.read_exactly(header, deadline)) co_return;
  const std::uint32_t len = control::frame_length(header);
  if (!control::request_length_allowed(len)) co_return;
  std::vector<std::uint8_t> body(len);
  if (co_await connection.read_exactly(body, deadline)) co_return;
  const auto request = control::parse_request({reinterpret_cast<const char*>(body.data()), body.size()});
  if (!request) co_return;
  const auto frame = control::encode_frame(control::write_response(answer_request(*request, *context)));
  if (frame) (void)co_await connection.write_all(*frame, deadline);
  if (std::holds_alternative<control::Quit>(*request)) {
    // The answer is out (or the client is gone); the process ends a moment later, whatever the
    // client does.
    co_await sleep_for(kQuitDelay);
    context->exit_process();
  }
}

}  // namespace

std::optional<std::string> upstream_last_error(const std::optional<UpstreamHealth>& health, SteadyTime now) {
  if (!health) return std::nullopt;
  if (health->open_until && *health->open_until > now) return std::string(control::kBreakerOpenText);
  if (health->connect_ewma_ms != 0) {
    char text[64];
    std::snprintf(text, sizeof text, "rtt %.0f ms", health->connect_ewma_ms);
    return std::string(text);
  }
  return std::nullopt;
}

std::string anonymised_upstream_id(std::string_view uuid_text) {
  const auto digest = sha256({reinterpret_cast<const std::uint8_t*>(uuid_text.data()), uuid_text.size()});
  return to_hex(std::span(digest).first(8));
}

control::StatusReport build_status(const ControlContext& context) {
  const ClientConfig& config = *context.config;
  control::StatusReport s;
  s.active = context.active->load(std::memory_order_relaxed);
  s.mode = config.tun_enabled() ? "tun" : "proxy";
  s.default_action = context.rule_set->default_action().to_string();
  for (const UpstreamConfig& upstream : config.upstreams) {
    control::UpstreamStatus u;
    u.id = upstream.id;
    u.server = upstream.server;
    if (const auto pool = context.pools->find(upstream.id)) {
      u.warm_connections = static_cast<std::uint32_t>(pool->try_warm_count().value_or(0));
      u.last_error = upstream_last_error(pool->try_health(), pool->now());
    }
    u.tls_mode = upstream.mode == UpstreamMode::kReality ? "reality" : "standard";
    s.upstreams.push_back(std::move(u));
  }
  for (const UpstreamConfig& upstream : config.upstreams) {
    if (upstream.id == config.default_upstream) {
      s.active_upstream_id = anonymised_upstream_id(upstream.uuid);
      break;
    }
  }
  s.transport_counters = context.counters->snapshot();
  if (context.gameboost_refusals->load(std::memory_order_relaxed) != 0) {
    s.gameboost_warning = std::string(control::kGameBoostWarning);
  }
  const DegradationSummary degradation = context.degradation->summary();
  s.peak_degradation = degradation.report;
  s.degradation_samples = degradation.num_samples;
  return s;
}

control::Response answer_request(const control::Request& request, const ControlContext& context) {
  if (std::holds_alternative<control::Ping>(request)) return control::Pong{};
  if (std::holds_alternative<control::Status>(request)) return build_status(context);
  if (const auto* set = std::get_if<control::SetActive>(&request)) {
    context.active->store(set->active, std::memory_order_relaxed);
    return control::Ok{};
  }
  if (const auto* mode = std::get_if<control::SetMode>(&request)) {
    // The answer depends only on the mode asked for, not on the mode the client runs in.
    if (mode->mode == control::RequestedMode::kTun) return control::Err{std::string(control::kTunSwitchRefused)};
    return control::Ok{};
  }
  return control::Ok{};  // quit
}

asio::awaitable<void> run_control_server(std::string location, std::shared_ptr<const ControlContext> context) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto listener = ControlListener::open(executor, location);
    if (!listener) {
      print_diag("control pipe: failed to create server instance: " + listener.error().message());
      co_await sleep_for(kListenRetryDelay);
      continue;
    }
    for (;;) {
      auto connection = co_await listener->accept();
      if (!connection) {
        print_diag("control pipe: connect wait error: " + connection.error().message());
        co_await sleep_for(kAcceptRetryDelay);
        continue;
      }
      // Each read and write of the handler races its deadline (`||`), and Asio 1.22 cancels the
      // loser from whichever thread completed the winner: only a strand keeps the two apart.
      // A handler that fails in any way (even out of memory) just ends; the client sees the
      // connection close.
      asio::co_spawn(asio::make_strand(executor), serve_client(std::move(*connection), context),
                     [](const std::exception_ptr&) {});
    }
  }
}

}  // namespace ivek
