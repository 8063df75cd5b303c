// The control server of the client: one task that accepts clients on the control channel, and one
// handler task per client that reads one request, answers it and closes. A request that cannot be
// read or parsed closes the connection without a word; the server carries on.
//
//   build_status      the "status" answer from the shared state, never waiting for a pool's locks
//   answer_request    the response to one request, with its effect (active flag)
//   run_control_server  the server task, for the life of the process
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ivek-client/config/config.h"
#include "ivek-client/tun/game_policy.h"
#include "ivek-client/upstream/upstream_health.h"
#include "ivek-client/upstream/upstream_pool.h"
#include "ivek-control/request.h"
#include "ivek-control/response.h"
#include "ivek-observability/degradation.h"
#include "ivek-observability/transport_counters.h"
#include "ivek-routing/rule_set.h"

namespace ivek {

// How long the process lives on after answering "quit", so the answer reaches the tool.
inline constexpr std::chrono::milliseconds kQuitDelay{150};
// A client has this long to send its request and take the answer.
inline constexpr std::chrono::seconds kControlExchangeDeadline{10};

// The shared objects a control handler reads and changes; every member is set at start-up and
// never replaced. Handlers on any thread use it at once.
struct ControlContext {
  std::shared_ptr<const UpstreamPoolTable> pools;
  std::shared_ptr<const ClientConfig> config;
  std::shared_ptr<const RuleSet> rule_set;
  // Read by the mixed inbound listener for each new connection; written by "set_active".
  std::shared_ptr<std::atomic<bool>> active;
  std::shared_ptr<DegradationTracker> degradation;
  const TransportCounters* counters = &transport_counters();
  // GameBoost refusals so far; the status carries the GameBoost warning while this is not zero.
  const std::atomic<std::uint64_t>* gameboost_refusals = &gameboost_refusal_count();
  // Ends the process with status 0; called kQuitDelay after a "quit" was answered. Tests replace it.
  std::function<void()> exit_process;
};

// "circuit breaker open" while the breaker is open at `now`, else "rtt <ms> ms" once a setup time
// is known (no decimal places), else nothing; nothing too when the health lock was busy (nullopt).
[[nodiscard]] std::optional<std::string> upstream_last_error(const std::optional<UpstreamHealth>& health,
                                                             SteadyTime now);

// The first 8 bytes of SHA-256 over the UUID text exactly as written, as 16 lower-case hex digits.
[[nodiscard]] std::string anonymised_upstream_id(std::string_view uuid_text);

// The "status" answer. Takes each pool's entries and health locks only if they are free at once
// (a busy lock reports 0 warm connections or no last error), and closes an expired breaker on the
// way. Thread-safe.
[[nodiscard]] control::StatusReport build_status(const ControlContext& context);

// The response to `request`, after carrying out its effect on the active flag. "quit" is answered
// here; ending the process is up to the caller, once the answer is out.
[[nodiscard]] control::Response answer_request(const control::Request& request, const ControlContext& context);

// The server task: opens the control channel at `location` (retrying every second, with a line on
// standard error, while that fails) and serves each client on a task of its own. Never returns.
asio::awaitable<void> run_control_server(std::string location, std::shared_ptr<const ControlContext> context);

}  // namespace ivek
