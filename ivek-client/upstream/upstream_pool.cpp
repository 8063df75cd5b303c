// The pool itself (entries and health under their two locks), the table, stream acquisition,
// dedicated streams and the warm-up. Connection setup is in upstream_connect.cpp.
#include "ivek-client/upstream/upstream_pool.h"

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ivek-client/upstream/child_tasks.h"

namespace ivek {
namespace {

using Clock = std::chrono::steady_clock;

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  std::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

double elapsed_ms(SteadyTime since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

IoError prefixed(std::string_view context, const IoError& e) { return e.with_context(context); }

}  // namespace

PoolSettings PoolSettings::from(const ClientConfig& config) {
  return {.min_size = config.pool_min_size,
          .max_size = config.pool_max_size,
          .max_streams_per_conn = config.pool_max_streams_per_conn,
          .idle_timeout = std::chrono::seconds(config.pool_idle_timeout_secs),
          .session_rotation_secs = config.session_rotation_secs};
}

bool PooledDispatcher::is_alive() const noexcept { return alive->load() && dispatcher.is_alive(); }

bool PooledDispatcher::is_usable(SteadyTime now, std::chrono::seconds idle_timeout) const noexcept {
  if (!is_alive() || dispatcher.ids_exhausted()) return false;
  if (now - last_used > idle_timeout) return false;
  return !lifetime || now - created_at <= *lifetime;
}

UpstreamPool::UpstreamPool(UpstreamConfig upstream, PoolSettings settings,
                           std::expected<UpstreamHandshake, std::string> handshake, PoolEnvironment environment)
    : upstream_(std::move(upstream)),
      settings_(settings),
      handshake_(std::move(handshake)),
      env_(std::move(environment)) {}

SteadyTime UpstreamPool::now() const { return env_.clock ? env_.clock() : Clock::now(); }

void UpstreamPool::diag(std::string_view line) const {
  if (env_.diag) env_.diag(line);
}

UpstreamPool::Choice UpstreamPool::choose_entry(SteadyTime now, bool& waiting) {
  const std::lock_guard lock(entries_mutex_);
  std::erase_if(entries_, [&](const PooledDispatcher& e) {
    if (e.is_usable(now, settings_.idle_timeout)) return false;
    // Leaving the queue retires the connection: its heartbeat ends at the next tick, and the
    // connection closes once the streams still open on it have ended.
    e.alive->store(false);
    return true;
  });
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // The dispatcher's limit is the smaller of ours and the server's.
    if (!it->is_alive() || it->dispatcher.active_streams() >= it->dispatcher.stream_limit()) continue;
    PooledDispatcher chosen = *it;
    entries_.erase(it);
    chosen.last_used = now;
    entries_.push_back(chosen);
    return {.entry = std::move(chosen), .dial = false};
  }
  if (!std::exchange(waiting, true)) ++waiting_;
  const bool room_to_dial = entries_.size() + dialing_ < settings_.max_size;
  const bool dials_cover_waiters = dialing_ * std::max<std::size_t>(settings_.max_streams_per_conn, 1) >= waiting_;
  if (!room_to_dial || (dialing_ > 0 && dials_cover_waiters)) return {.entry = std::nullopt, .dial = false};
  ++dialing_;
  return {.entry = std::nullopt, .dial = true};
}

void UpstreamPool::waiting_done() {
  const std::lock_guard lock(entries_mutex_);
  --waiting_;
}

void UpstreamPool::finish_dial(std::optional<PooledDispatcher> connected) {
  const std::lock_guard lock(entries_mutex_);
  --dialing_;
  if (connected) entries_.push_back(std::move(*connected));
}

void UpstreamPool::add_entry(PooledDispatcher entry) {
  const std::lock_guard lock(entries_mutex_);
  entries_.push_back(std::move(entry));
}

std::size_t UpstreamPool::warm_count() const {
  const std::lock_guard lock(entries_mutex_);
  return entries_.size();
}

std::optional<std::size_t> UpstreamPool::try_warm_count() const {
  const std::unique_lock lock(entries_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return entries_.size();
}

void UpstreamPool::record_success(double setup_ms) {
  const std::lock_guard lock(health_mutex_);
  record_setup_success(health_, setup_ms);
}

void UpstreamPool::record_failure() {
  std::optional<std::string> line;
  {
    const std::lock_guard lock(health_mutex_);
    line = ivek::record_failure(health_, now());
  }
  if (line) diag(*line);
}

UpstreamHealth UpstreamPool::health() const {
  const std::lock_guard lock(health_mutex_);
  return health_;
}

std::optional<UpstreamHealth> UpstreamPool::try_health() {
  const std::unique_lock lock(health_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  (void)breaker_open(health_, now());
  return health_;
}

std::optional<double> UpstreamPool::try_connect_ewma_ms() const {
  const std::unique_lock lock(health_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return health_.connect_ewma_ms;
}

UpstreamPoolTable::UpstreamPoolTable(std::vector<std::shared_ptr<UpstreamPool>> pools) : pools_(std::move(pools)) {
  for (const auto& p : pools_) by_id_.emplace(p->id(), p);
}

std::shared_ptr<UpstreamPool> UpstreamPoolTable::find(std::string_view id) const {
  const auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

std::shared_ptr<const UpstreamPoolTable> build_pool_table(const ClientConfig& config, PoolEnvironment environment) {
  const PoolSettings settings = PoolSettings::from(config);
  if (!environment.configured_resolver && config.dns) environment.configured_resolver = config.dns->upstream_direct;
  std::vector<std::shared_ptr<UpstreamPool>> pools;
  for (const UpstreamConfig& upstream : config.upstreams) {
    auto handshake = prepare_upstream_handshake(upstream);
    if (!handshake && environment.diag) environment.diag("warn: upstream `" + upstream.id + "`: " + handshake.error());
    pools.push_back(std::make_shared<UpstreamPool>(upstream, settings, std::move(handshake), environment));
  }
  return std::make_shared<const UpstreamPoolTable>(std::move(pools));
}

std::size_t warm_count(const UpstreamPool& pool) { return pool.warm_count(); }

namespace {

// The pool's counts of callers waiting for room and of dials in progress stay right however the
// caller's task ends: an error, or a cancellation that unwinds it in the middle of a wait.
class WaitingForRoom {
 public:
  explicit WaitingForRoom(UpstreamPool& pool) : pool_(pool) {}
  WaitingForRoom(const WaitingForRoom&) = delete;
  WaitingForRoom& operator=(const WaitingForRoom&) = delete;
  ~WaitingForRoom() {
    if (counted) pool_.waiting_done();
  }
  bool counted = false;  // set by the pool's first scan that finds no room

 private:
  UpstreamPool& pool_;
};

class DialInProgress {
 public:
  explicit DialInProgress(UpstreamPool& pool) : pool_(&pool) {}
  DialInProgress(const DialInProgress&) = delete;
  DialInProgress& operator=(const DialInProgress&) = delete;
  ~DialInProgress() {
    if (pool_ != nullptr) pool_->finish_dial(std::nullopt);
  }
  void finish(std::optional<PooledDispatcher> connected) { std::exchange(pool_, nullptr)->finish_dial(std::move(connected)); }

 private:
  UpstreamPool* pool_;
};

// A connection with room for one more stream: a queued one, or one this caller dials when the
// pool lets it; otherwise it waits for room.
asio::awaitable<std::expected<PooledDispatcher, IoError>> connection_with_room(std::shared_ptr<UpstreamPool> pool) {
  int connect_tries = 0;
  WaitingForRoom waiting(*pool);
  for (;;) {
    UpstreamPool::Choice choice = pool->choose_entry(pool->now(), waiting.counted);
    if (choice.entry) co_return std::move(*choice.entry);
    if (!choice.dial) {
      co_await sleep_for(kFullPoolWait);
      continue;
    }
    DialInProgress dial(*pool);
    const SteadyTime started = Clock::now();
    auto fresh = co_await connect_dispatcher(pool);
    if (fresh) {
      pool->record_success(elapsed_ms(started));
      dial.finish(*fresh);
      co_return std::move(*fresh);
    }
    dial.finish(std::nullopt);
    pool->record_failure();
    ++connect_tries;
    if (connect_tries >= kConnectTriesPerAttempt) co_return std::unexpected(fresh.error());
    const auto delay = connect_tries * kConnectRetryDelay;
    pool->diag("upstream `" + pool->id() + "`: acquire failed (attempt " + std::to_string(connect_tries) + "/" +
               std::to_string(kConnectTriesPerAttempt) + "), retrying in " + std::to_string(delay.count()) +
               "ms: " + fresh.error().message);
    co_await sleep_for(delay);
  }
}

}  // namespace

asio::awaitable<std::expected<PooledStream, IoError>> acquire_stream(std::shared_ptr<UpstreamPool> pool,
                                                                     std::string context,
                                                                     std::vector<std::uint8_t> open_frame) {
  for (int attempt = 1; attempt <= OPEN_STREAM_RETRY_ATTEMPTS; ++attempt) {
    auto chosen = co_await connection_with_room(pool);
    if (!chosen) co_return std::unexpected(prefixed(context, chosen.error().with_context("acquire upstream")));

    auto stream = co_await chosen->dispatcher.open_stream(open_frame);
    if (stream) co_return PooledStream{std::move(*stream), chosen->negotiated, nullptr};
    const MuxError& e = stream.error();
    if (e.kind == MuxError::Kind::Closed) {
      pool->record_failure();
    } else if (e.kind != MuxError::Kind::TooManyStreams) {
      co_return std::unexpected(make_io_error(std::errc::io_error, context + ": " + e.to_string()));
    }
    if (attempt == OPEN_STREAM_RETRY_ATTEMPTS) {
      co_return std::unexpected(make_io_error(std::errc::io_error, context + ": " + e.to_string() + " after " +
                                                                       std::to_string(OPEN_STREAM_RETRY_ATTEMPTS) +
                                                                       " attempts"));
    }
    co_await sleep_for(attempt * kStreamOpenRetryDelay);
  }
  co_return std::unexpected(
      make_io_error(std::errc::invalid_argument, "OPEN_STREAM_RETRY_ATTEMPTS must be greater than zero"));
}

asio::awaitable<std::expected<PooledStream, IoError>> open_dedicated_stream(std::shared_ptr<UpstreamPool> pool,
                                                                            std::string context,
                                                                            std::vector<std::uint8_t> open_frame) {
  const SteadyTime started = Clock::now();
  auto fresh = co_await connect_dispatcher(pool);
  if (!fresh) {
    pool->record_failure();
    co_return std::unexpected(prefixed(context, fresh.error().with_context("acquire dedicated upstream")));
  }
  pool->record_success(elapsed_ms(started));
  auto stream = co_await fresh->dispatcher.open_stream(std::move(open_frame));
  if (!stream) {
    pool->record_failure();
    fresh->alive->store(false);
    fresh->dispatcher.close();
    co_return std::unexpected(
        make_io_error(std::errc::io_error, context + ": dedicated stream open failed: " + stream.error().to_string()));
  }
  co_return PooledStream{std::move(*stream), fresh->negotiated, fresh->lease};
}

namespace {

// One upstream's warm-up, on a strand: its setups at once, collected until the 8 s budget ends.
asio::awaitable<void> warm_pool(std::shared_ptr<UpstreamPool> pool) {
  using Result = std::expected<PooledDispatcher, IoError>;
  const SteadyTime deadline = Clock::now() + kWarmUpBudget;
  // Fetched on its own: g++ 12 destroys the temporaries of a full-expression that contains a
  // co_await twice.
  const auto executor = co_await asio::this_coro::executor;
  ChildTasks<Result> setups(
      executor, pool->settings().min_size, [&](std::size_t) { return connect_dispatcher(pool); },
      [](std::exception_ptr) -> Result {
        return std::unexpected(make_io_error(std::errc::io_error, "connection setup failed unexpectedly"));
      });
  while (setups.pending() > 0) {
    auto done = co_await setups.next(deadline);
    if (!done) {
      pool->diag("upstream `" + pool->id() + "`: pool warm-up timed out after " +
                 std::to_string(kWarmUpBudget.count()) + " s; will retry on demand");
      co_return;
    }
    if (done->second) {
      pool->add_entry(std::move(*done->second));
    } else {
      pool->diag("upstream `" + pool->id() + "`: pool warmup skipped (will retry on demand): " +
                 done->second.error().message);
    }
  }
}

}  // namespace

asio::awaitable<void> warm_up(std::shared_ptr<const UpstreamPoolTable> table, WarningSink info) {
  for (const auto& pool : table->pools()) {
    if (pool->settings().min_size == 0) continue;
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(strand, warm_pool(pool), asio::use_awaitable);
  }
  std::size_t total = 0;
  for (const auto& pool : table->pools()) total += warm_count(*pool);
  info("ivek-client warm pool: " + std::to_string(total) + " pre-handshaked Quellan connection(s) across " +
       std::to_string(table->pools().size()) + " upstream(s)");
}

}  // namespace ivek
