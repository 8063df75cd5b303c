// Per-upstream pools of warm cloak connections and the ways streams are taken from them:
//
//   UpstreamPool        one upstream: its settings, the queue of PooledDispatcher entries (the
//                       entries lock) and its UpstreamHealth (the health lock)
//   UpstreamPoolTable   every pool of the configuration, built once at start-up
//   connect_dispatcher  one new connection: address race, fresh lookup, Caps, heartbeat
//   acquire_stream      a stream on a pooled connection (round robin, pruning, retries)
//   open_dedicated_stream  a stream on a connection of its own, never pooled
//   warm_up             the warm pool task
//
// Locking. Each lock is taken only inside one UpstreamPool member function, for in-memory work,
// and no such function calls another that locks: the entries lock and the health lock are never
// held together, and neither is held across a wait, a connection setup or a stream open.
//
// Ownership. The table owns the pools for the life of the process; a queued entry owns one handle
// of its connection and every stream handed out owns another, so dropping an entry never cuts a
// stream. Every function may be called from any task on any thread.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ivek-base/io_error.h"
#include "ivek-base/socket_address.h"
#include "ivek-client/config/config.h"
#include "ivek-client/upstream/upstream_health.h"
#include "ivek-cloak/cloak_mux.h"
#include "ivek-cloak/tls/orvane_tls.h"
#include "ivek-cloak/vlxp.h"
#include "ivek-crypto/uuid.h"
#include "ivek-dns/lookup.h"
#include "ivek-observability/output.h"

namespace ivek {

inline constexpr int OPEN_STREAM_RETRY_ATTEMPTS = 10;
inline constexpr int kConnectTriesPerAttempt = 2;
inline constexpr std::chrono::milliseconds kConnectRetryDelay{750};
inline constexpr std::chrono::milliseconds kStreamOpenRetryDelay{30};
inline constexpr std::chrono::milliseconds kFullPoolWait{20};
inline constexpr std::chrono::seconds kConnectDeadline{8};
inline constexpr std::chrono::seconds kAddressBudget{4};
inline constexpr std::chrono::seconds kWarmUpBudget{8};
inline constexpr std::chrono::seconds kMinimumLifetime{30};

// The process-wide pool keys of the configuration.
struct PoolSettings {
  std::size_t min_size = 1;
  std::size_t max_size = 4;
  std::size_t max_streams_per_conn = 8;
  std::chrono::seconds idle_timeout{90};
  std::optional<std::uint64_t> session_rotation_secs;

  [[nodiscard]] static PoolSettings from(const ClientConfig& config);
};

// Heartbeat intervals; tests shorten them.
struct HeartbeatTiming {
  std::chrono::steady_clock::duration interval = std::chrono::seconds(10);
  std::chrono::steady_clock::duration pong_deadline = std::chrono::seconds(20);
};

// What a pool takes from around it. Tests replace the resolvers, the output, the clock and the
// random source.
struct PoolEnvironment {
  // The resolver list for server names: the configured direct resolver, then these.
  std::optional<std::string> configured_resolver;
  dns::PublicResolvers public_resolvers = dns::builtin_public_resolvers();
  // Where the pool's diagnostic lines go.
  WarningSink diag = kStderrWarnings;
  // The instant used for idle, rotation and breaker decisions; the steady clock when empty.
  std::function<SteadyTime()> clock;
  // A uniform fraction in [0, 1) for the rotation lifetime; the operating system's generator when
  // empty.
  std::function<double()> random_fraction;
  HeartbeatTiming heartbeat{};
};

// A connection's lifetime when rotation is configured to `rotation_secs` = R:
// max(30, R - floor(R/4) + floor((R/2) * fraction)) seconds, i.e. within [0.75 R, 1.25 R).
[[nodiscard]] std::chrono::seconds rotation_lifetime(std::uint64_t rotation_secs, double fraction) noexcept;

// The handshake settings of an upstream: server name, certificate check (one verifier, shared by
// every connection to it), REALITY key and user. Errors: "failed to read trusted_cert_der_path
// `<path>`: <error>", "reality_public_key hex decode: <error>", "internal: reality upstream
// missing masquerade_domain after validation", "internal: reality upstream missing
// reality_public_key after validation", "uuid: <parse error>".
struct UpstreamHandshake {
  HandshakeParams tls;
  Uuid user{};
};
[[nodiscard]] std::expected<UpstreamHandshake, std::string> prepare_upstream_handshake(const UpstreamConfig& upstream);

// One pooled connection. Copies share the connection and its alive flag.
struct PooledDispatcher {
  Dispatcher dispatcher;
  // Cleared by the heartbeat when a pong is missed and by the pool when it drops the entry; the
  // dispatcher's own end counts as cleared too.
  std::shared_ptr<std::atomic<bool>> alive;
  ControlFrame::Caps negotiated{};
  SteadyTime created_at{};
  SteadyTime last_used{};
  std::optional<std::chrono::seconds> lifetime;
  // Held by the queue entry and by a dedicated stream, never by the heartbeat: when the last
  // holder lets go, the alive flag is cleared, so a connection nobody will hand out again stops
  // its heartbeat and closes once its open streams have ended.
  std::shared_ptr<void> lease;

  [[nodiscard]] bool is_alive() const noexcept;
  // Alive, with stream ids left, chosen within the idle timeout, and not past its lifetime.
  [[nodiscard]] bool is_usable(SteadyTime now, std::chrono::seconds idle_timeout) const noexcept;
};

// A stream handed out by a pool, with what the caller may need of its connection. Dropping it
// resets the stream unless it was shut down; a dedicated connection is retired with it.
struct PooledStream {
  MuxStream stream;
  ControlFrame::Caps negotiated{};
  std::shared_ptr<void> connection_lease;
};

class UpstreamPool {
 public:
  // `handshake` is prepare_upstream_handshake's result; when it failed, every connection setup
  // fails with that error.
  UpstreamPool(UpstreamConfig upstream, PoolSettings settings, std::expected<UpstreamHandshake, std::string> handshake,
               PoolEnvironment environment);
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  [[nodiscard]] const std::string& id() const noexcept { return upstream_.id; }
  [[nodiscard]] const UpstreamConfig& upstream() const noexcept { return upstream_; }
  [[nodiscard]] const PoolSettings& settings() const noexcept { return settings_; }
  [[nodiscard]] const PoolEnvironment& environment() const noexcept { return env_; }
  [[nodiscard]] const std::expected<UpstreamHandshake, std::string>& handshake() const noexcept { return handshake_; }
  [[nodiscard]] SteadyTime now() const;
  void diag(std::string_view line) const;

  // ---- entries lock -------------------------------------------------------------------------

  // The outcome of one scan of the queue: an entry, or the caller dials a connection (and ends
  // the dial with finish_dial), or it waits and scans again.
  struct Choice {
    std::optional<PooledDispatcher> entry;  // chosen (already moved to the back)
    bool dial = false;
  };
  // Drops unusable entries (clearing their alive flags, so their heartbeats end), then takes the
  // first entry with room for a stream, stamps it used at `now` and moves it to the back. With no
  // room, the caller counts among those waiting for room (`waiting` set; it calls waiting_done
  // once it has an entry or gives up), and it dials only while connections and dials in progress
  // stay within `max_size` and the dials in progress cannot already take every waiting caller: a
  // thousand streams opened at once dial a few connections, not a thousand.
  [[nodiscard]] Choice choose_entry(SteadyTime now, bool& waiting);
  void waiting_done();
  // Ends a dial that choose_entry asked for; a new connection joins the queue.
  void finish_dial(std::optional<PooledDispatcher> connected);
  void add_entry(PooledDispatcher entry);
  // Entries in the queue (takes the lock).
  [[nodiscard]] std::size_t warm_count() const;
  // The same without waiting: nullopt while another task holds the lock.
  [[nodiscard]] std::optional<std::size_t> try_warm_count() const;

  // ---- health lock --------------------------------------------------------------------------

  void record_success(double setup_ms);
  // Prints the breaker line when the failure opens the breaker.
  void record_failure();
  // The health record as it stands (takes the lock).
  [[nodiscard]] UpstreamHealth health() const;
  // Without waiting; an expired breaker is closed on the way, as the degraded test does. nullopt
  // while the lock is busy.
  [[nodiscard]] std::optional<UpstreamHealth> try_health();
  // The smoothed setup time in milliseconds (0 before the first success), without waiting and
  // without changing anything: an observer must not close an expired breaker, or the failure
  // right after the expiry would no longer open it again. nullopt while the lock is busy.
  [[nodiscard]] std::optional<double> try_connect_ewma_ms() const;

 private:
  const UpstreamConfig upstream_;
  const PoolSettings settings_;
  const std::expected<UpstreamHandshake, std::string> handshake_;
  const PoolEnvironment env_;

  mutable std::mutex entries_mutex_;
  std::deque<PooledDispatcher> entries_;
  std::size_t dialing_ = 0;
  std::size_t waiting_ = 0;

  mutable std::mutex health_mutex_;
  UpstreamHealth health_;
};

// Every upstream's pool, in configuration order, looked up by id. Immutable after start-up.
class UpstreamPoolTable {
 public:
  explicit UpstreamPoolTable(std::vector<std::shared_ptr<UpstreamPool>> pools);
  // nullptr when there is no such upstream.
  [[nodiscard]] std::shared_ptr<UpstreamPool> find(std::string_view id) const;
  [[nodiscard]] const std::vector<std::shared_ptr<UpstreamPool>>& pools() const noexcept { return pools_; }

 private:
  std::vector<std::shared_ptr<UpstreamPool>> pools_;
  std::map<std::string, std::shared_ptr<UpstreamPool>, std::less<>> by_id_;
};

// One empty pool per upstream of `config` (pinned addresses included), each with its handshake
// settings prepared once. A setting that cannot be prepared is written to `environment.diag` as
// "warn: upstream `<id>`: <error>"; that pool's connections then fail with the same error.
[[nodiscard]] std::shared_ptr<const UpstreamPoolTable> build_pool_table(const ClientConfig& config,
                                                                       PoolEnvironment environment);

// A new connection to the pool's upstream, not queued: the pinned (or live-resolved) addresses
// raced under one 8 s deadline (4 s each), one fresh lookup when every pinned address failed, the
// Caps exchange (bounded by what is left of the deadline), the heartbeat task, the rotation
// lifetime. Adds to reconnect_attempts and, in "reality" mode, to reality_handshakes_ok/_failed.
[[nodiscard]] asio::awaitable<std::expected<PooledDispatcher, IoError>> connect_dispatcher(
    std::shared_ptr<UpstreamPool> pool);

// A stream on a pooled connection whose open frame carries `open_frame`. Errors are prefixed with
// `context`: "<context>: acquire upstream: <error>", "<context>: <error> after 10 attempts",
// "<context>: <error>".
[[nodiscard]] asio::awaitable<std::expected<PooledStream, IoError>> acquire_stream(std::shared_ptr<UpstreamPool> pool,
                                                                                 std::string context,
                                                                                 std::vector<std::uint8_t> open_frame);

// A stream on a fresh connection that carries only it and ends with it. Errors: "<context>:
// acquire dedicated upstream: <error>", "<context>: dedicated stream open failed: <error>".
[[nodiscard]] asio::awaitable<std::expected<PooledStream, IoError>> open_dedicated_stream(
    std::shared_ptr<UpstreamPool> pool, std::string context, std::vector<std::uint8_t> open_frame);

// Entries in the pool's queue.
[[nodiscard]] std::size_t warm_count(const UpstreamPool& pool);

// The warm pool task: `pool_min_size` setups at once per upstream, one upstream after the other,
// each upstream within 8 s; then "ivek-client warm pool: <total> pre-handshaked Quellan
// connection(s) across <pools> upstream(s)" through `info`.
asio::awaitable<void> warm_up(std::shared_ptr<const UpstreamPoolTable> table, WarningSink info);

}  // namespace ivek
