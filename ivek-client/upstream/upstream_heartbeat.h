// The heartbeat of a pooled connection: a HeartbeatPing on the control channel every 10 s, the
// connection retired (its alive flag cleared) when the matching pong is not back within 20 s, when
// the channel closes, or when a ping cannot be sent. So a connection whose server stopped
// answering is retired within 30 s of its last pong.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "ivek-client/upstream/upstream_pool.h"

namespace ivek {

// The first tick after `now` of the schedule start, start + interval, ...: ticks missed while a
// round ran late are skipped, never bunched.
[[nodiscard]] SteadyTime next_heartbeat_tick(SteadyTime start, SteadyTime now,
                                             std::chrono::steady_clock::duration interval) noexcept;

// The heartbeat task of a connection, spawned by the connection setup. Ends when `alive` is clear
// (or the dispatcher has ended) at a tick, or by retiring it; prints "upstream `<id>` heartbeat timed out;
// retiring pooled dispatcher" through the pool's diagnostics when it retires a connection that
// had not ended already.
asio::awaitable<void> run_heartbeat(std::shared_ptr<UpstreamPool> pool, Dispatcher dispatcher,
                                    std::shared_ptr<std::atomic<bool>> alive);

}  // namespace ivek
