#include "ivek-client/upstream/upstream_heartbeat.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <variant>

#include "ivek-cloak/io/io_deadline.h"

namespace ivek {

SteadyTime next_heartbeat_tick(SteadyTime start, SteadyTime now, std::chrono::steady_clock::duration interval) noexcept {
  if (now < start) return start;
  return start + (((now - start) / interval) + 1) * interval;
}

namespace {

enum class PongWait { kAnswered, kRetire };

// Reads control frames until the pong for `token` or the deadline. Other frames, and frames that
// do not decode, are dropped: after the Caps exchange nothing else on this channel needs an answer.
asio::awaitable<PongWait> wait_for_pong(Dispatcher& dispatcher, std::array<std::uint8_t, 4> token, SteadyTime deadline) {
  for (;;) {
    auto received = co_await with_deadline(
        [&]() -> asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, IoError>> {
          co_return co_await dispatcher.receive_control();
        },
        deadline);
    if (!received || !*received) co_return PongWait::kRetire;
    auto frame = decode_control(**received);
    if (!frame) continue;
    const auto* pong = std::get_if<ControlFrame::HeartbeatPong>(&frame->value);
    if (pong != nullptr && pong->token == token) co_return PongWait::kAnswered;
  }
}

}  // namespace

asio::awaitable<void> run_heartbeat(std::shared_ptr<UpstreamPool> pool, Dispatcher dispatcher,
                                    std::shared_ptr<std::atomic<bool>> alive) {
  const HeartbeatTiming timing = pool->environment().heartbeat;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const SteadyTime start = std::chrono::steady_clock::now();
  SteadyTime tick = start;
  std::uint32_t counter = 1;
  for (;;) {
    timer.expires_at(tick);
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (!alive->load() || !dispatcher.is_alive()) co_return;
    const ControlFrame::HeartbeatPing ping = heartbeat_ping(counter++);
    const SteadyTime sent = std::chrono::steady_clock::now();
    tick = next_heartbeat_tick(start, sent, timing.interval);
    const bool sent_ok = static_cast<bool>(co_await dispatcher.send_control(*encode_control({ping})));
    if (sent_ok && co_await wait_for_pong(dispatcher, ping.token, sent + timing.pong_deadline) ==
                       PongWait::kAnswered) {
      continue;
    }
    if (sent_ok && dispatcher.is_alive()) {
      pool->diag("upstream `" + pool->id() + "` heartbeat timed out; retiring pooled dispatcher");
    }
    alive->store(false);
    co_return;
  }
}

}  // namespace ivek
