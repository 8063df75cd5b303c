// Connection setup of a pool: the handshake settings prepared once per upstream, and
// connect_dispatcher with its address race, the fresh lookup after the pinned addresses failed,
// the Caps exchange and the start of the heartbeat.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <set>

#include "ivek-base/hex.h"
#include "ivek-base/os_error.h"
#include "ivek-client/upstream/child_tasks.h"
#include "ivek-client/upstream/dns_bootstrap.h"
#include "ivek-client/upstream/upstream_heartbeat.h"
#include "ivek-client/upstream/upstream_pool.h"
#include "ivek-cloak/io/io_deadline.h"
#include "ivek-cloak/tls/tls_certificate.h"
#include "ivek-cloak/transport.h"
#include "ivek-cloak/vlxp_wire.h"
#include "ivek-crypto/random.h"
#include "ivek-crypto/x25519.h"
#include "ivek-observability/transport_counters.h"

namespace ivek {
namespace {

using Clock = std::chrono::steady_clock;

// A certificate is a few KiB; the bound only keeps a wrong path (a disk image) from being read whole.
constexpr std::size_t kMaxCertificateFileLen = 16 * 1024 * 1024;

std::expected<std::vector<std::uint8_t>, std::string> read_binary_file(const std::string& path) {
  auto bytes = read_whole_file(path, kMaxCertificateFileLen);
  if (!bytes) return std::unexpected(os_error_text(bytes.error()));
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

IoError setup_error(std::string message) { return make_io_error(std::errc::io_error, std::move(message)); }

std::string upstream_prefix(const UpstreamPool& pool) { return "upstream `" + pool.id() + "`: "; }

using RaceResult = std::expected<CloakConnection, std::string>;

// One address of a race: connect_cloak bounded by `deadline`.
asio::awaitable<RaceResult> connect_one(SocketAddress address, HandshakeParams tls, Uuid user, SteadyTime deadline,
                                        bool global_deadline_first) {
  auto connected = co_await connect_cloak(address, std::move(tls), user, deadline);
  if (connected) co_return std::move(*connected);
  // When the global deadline comes first the race itself reports it; the per-address budget is
  // what a task reports as its own timeout.
  if (!global_deadline_first && Clock::now() >= deadline) {
    co_return std::unexpected(address.to_string() + ": timed out after " + std::to_string(kAddressBudget.count()) +
                              " s");
  }
  co_return std::unexpected(address.to_string() + ": " + connected.error().to_string());
}

// Every address of `candidates` not tried yet, at once; the first that connects wins and the
// others are cancelled. Runs on a strand (see ChildTasks).
asio::awaitable<std::expected<CloakConnection, IoError>> race_addresses(std::shared_ptr<UpstreamPool> pool,
                                                                       std::vector<SocketAddress> candidates,
                                                                       std::string label, SteadyTime deadline,
                                                                       std::set<SocketAddress>* tried) {
  std::vector<SocketAddress> addresses;
  for (const SocketAddress& a : candidates) {
    if (tried->insert(a).second) addresses.push_back(a);
  }
  const std::string prefix = upstream_prefix(*pool);
  if (addresses.empty()) co_return std::unexpected(setup_error(prefix + label + " produced no new addresses"));

  const UpstreamHandshake& handshake = *pool->handshake();
  const SteadyTime started = Clock::now();
  // The executor is fetched on its own: g++ 12 destroys the temporaries of a full-expression that
  // contains a co_await twice.
  const auto executor = co_await asio::this_coro::executor;
  ChildTasks<RaceResult> tasks(
      executor, addresses.size(),
      [&](std::size_t i) {
        const SteadyTime own = started + kAddressBudget;
        return connect_one(addresses[i], handshake.tls, handshake.user, std::min(own, deadline), deadline < own);
      },
      [prefix](std::exception_ptr e) -> RaceResult {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          return std::unexpected(prefix + "connect task failed: " + ex.what());
        } catch (...) {
          return std::unexpected(prefix + "connect task failed: unknown exception");
        }
      });
  std::string last_error;
  while (tasks.pending() > 0) {
    auto done = co_await tasks.next(deadline);
    if (!done) {
      co_return std::unexpected(
          setup_error(prefix + "connect exceeded global " + std::to_string(kConnectDeadline.count()) + " s deadline"));
    }
    RaceResult& result = done->second;
    if (result) {
      pool->diag(prefix + label + " connected to " + addresses[done->first].to_string());
      co_return std::move(*result);
    }
    last_error = std::move(result.error());
  }
  if (last_error.empty()) last_error = prefix + label + " addresses failed";
  co_return std::unexpected(setup_error(std::move(last_error)));
}

asio::awaitable<std::expected<CloakConnection, IoError>> race_on_strand(std::shared_ptr<UpstreamPool> pool,
                                                                       std::vector<SocketAddress> candidates,
                                                                       std::string label, SteadyTime deadline,
                                                                       std::set<SocketAddress>* tried) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // co_spawn's result must be default-constructible; an optional makes it so.
  auto race = [&]() -> asio::awaitable<std::optional<std::expected<CloakConnection, IoError>>> {
    co_return co_await race_addresses(std::move(pool), std::move(candidates), std::move(label), deadline, tried);
  };
  auto result = co_await asio::co_spawn(strand, race(), asio::use_awaitable);
  co_return std::move(*result);
}

// Steps of the setup up to an authenticated transport: the address list, the race and, when
// pinned addresses all failed, one fresh lookup and a second race.
asio::awaitable<std::expected<CloakConnection, IoError>> connect_transport(std::shared_ptr<UpstreamPool> pool,
                                                                          SteadyTime deadline) {
  const UpstreamConfig& upstream = pool->upstream();
  const PoolEnvironment& env = pool->environment();
  const bool pinned = !upstream.pinned_addresses.empty();
  std::vector<SocketAddress> addresses = upstream.pinned_addresses;
  if (!pinned) {
    auto resolved = co_await with_deadline(
        [&] { return server_addresses(upstream, env.configured_resolver, env.public_resolvers); }, deadline);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    addresses = std::move(*resolved);
  }
  // Counted once per setup whose transport came from a race: one success, or the final failure.
  const auto counted = [&](std::expected<CloakConnection, IoError> r) {
    if (upstream.mode == UpstreamMode::kReality) {
      transport_counters().add(r ? Counter::reality_handshakes_ok : Counter::reality_handshakes_failed);
    }
    return r;
  };
  std::set<SocketAddress> tried;
  auto first = co_await race_on_strand(pool, addresses, "resolved", deadline, &tried);
  if (first || !pinned) co_return counted(std::move(first));

  pool->diag(upstream_prefix(*pool) + "all " + std::to_string(upstream.pinned_addresses.size()) +
             " pinned IP(s) failed — performing fresh DNS lookup");
  if (Clock::now() >= deadline) co_return counted(std::move(first));
  auto fresh = co_await with_deadline(
      [&] { return resolve_server_address(upstream.server, env.configured_resolver, env.public_resolvers); },
      deadline);
  if (!fresh) co_return counted(std::move(first));
  auto second = co_await race_on_strand(pool, std::move(*fresh), "fresh DNS", deadline, &tried);
  if (second) pool->diag(upstream_prefix(*pool) + "fresh DNS connected");
  co_return counted(std::move(second));
}

// The server speaks first on the control channel; a server that says nothing must not hold the
// setup past its deadline.
asio::awaitable<std::expected<ControlFrame::Caps, IoError>> exchange_capabilities(Dispatcher& dispatcher,
                                                                                  SteadyTime deadline) {
  auto first = co_await with_deadline(
      [&]() -> asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, IoError>> {
        co_return co_await dispatcher.receive_control();
      },
      deadline);
  if (!first) co_return std::unexpected(setup_error("no CAPS from the server within the connect deadline"));
  auto exchanged = exchange_caps(*first ? std::optional<Bytes>(**first) : std::nullopt);
  if (!exchanged) co_return std::unexpected(std::move(exchanged.error()));
  if (!co_await dispatcher.send_control(std::move(exchanged->reply))) {
    co_return std::unexpected(setup_error("connection closed before CAPS"));
  }
  co_return exchanged->negotiated;
}

double os_random_fraction() {
  std::uint64_t bits = 0;
  random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&bits), sizeof bits));
  return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

}  // namespace

std::expected<UpstreamHandshake, std::string> prepare_upstream_handshake(const UpstreamConfig& upstream) {
  UpstreamHandshake out;
  auto user = parse_uuid(upstream.uuid);
  if (!user) return std::unexpected("uuid: " + std::string(to_string(user.error())));
  out.user = *user;

  if (upstream.mode == UpstreamMode::kReality) {
    if (!upstream.masquerade_domain) return std::unexpected("internal: reality upstream missing masquerade_domain after validation");
    if (!upstream.reality_public_key) return std::unexpected("internal: reality upstream missing reality_public_key after validation");
    const auto key = from_hex(*upstream.reality_public_key);
    if (!key) return std::unexpected(std::string("reality_public_key hex decode: invalid hex text"));
    if (key->size() != kX25519KeyLen) {
      return std::unexpected("reality_public_key hex decode: expected 32 bytes, got " + std::to_string(key->size()));
    }
    X25519Key reality_key{};
    std::copy(key->begin(), key->end(), reality_key.begin());
    out.tls.reality_key = reality_key;
    out.tls.server_name = *upstream.masquerade_domain;
  } else {
    out.tls.server_name = upstream.sni;
  }

  CertificateCheck check{.trust = CertificateTrust::kNone, .pinned_der = {}};
  if (upstream.verify_cert) {
    check.trust = CertificateTrust::kPublicRoots;
    if (upstream.trusted_cert_der_path) {
      auto der = read_binary_file(*upstream.trusted_cert_der_path);
      if (!der) {
        return std::unexpected("failed to read trusted_cert_der_path `" + *upstream.trusted_cert_der_path +
                               "`: " + der.error());
      }
      check = {.trust = CertificateTrust::kPinned, .pinned_der = std::move(*der)};
    }
  }
  out.tls.certificate_verifier = CertificateVerifier::create(check);
  return out;
}

std::chrono::seconds rotation_lifetime(std::uint64_t rotation_secs, double fraction) noexcept {
  const std::uint64_t r = rotation_secs;
  const auto spread = static_cast<std::uint64_t>(std::floor(static_cast<double>(r / 2) * fraction));
  const std::uint64_t lifetime = r - r / 4 + spread;
  return std::chrono::seconds(std::max<std::uint64_t>(static_cast<std::uint64_t>(kMinimumLifetime.count()), lifetime));
}

asio::awaitable<std::expected<PooledDispatcher, IoError>> connect_dispatcher(std::shared_ptr<UpstreamPool> pool) {
  if (!pool->handshake()) co_return std::unexpected(setup_error(pool->handshake().error()));
  transport_counters().add(Counter::reconnect_attempts);
  const SteadyTime deadline = Clock::now() + kConnectDeadline;
  auto transport = co_await connect_transport(pool, deadline);
  if (!transport) co_return std::unexpected(std::move(transport.error()));

  const MuxSettings mux{.role = MuxRole::kClient,
                        .stream_limit = pool->settings().max_streams_per_conn,
                        .keepalive_interval = mux::kKeepaliveInterval};
  Dispatcher dispatcher = Dispatcher::create(std::move(transport->stream), mux);
  auto caps = co_await exchange_capabilities(dispatcher, deadline);
  if (!caps) {
    dispatcher.close();
    co_return std::unexpected(std::move(caps.error()));
  }
  // A server refuses streams above its own limit with a reset as they open, so the smaller limit
  // rules (0 states none).
  if (caps->max_streams != 0) dispatcher.lower_stream_limit(caps->max_streams);
  if (caps->flags & vlxp::kCapsFlagFlowControl) dispatcher.enable_stream_windows();

  PooledDispatcher entry{.dispatcher = dispatcher,
                         .alive = std::make_shared<std::atomic<bool>>(true),
                         .negotiated = *caps,
                         .created_at = {},
                         .last_used = {},
                         .lifetime = std::nullopt,
                         .lease = nullptr};
  entry.lease = std::shared_ptr<void>(nullptr, [alive = entry.alive](void*) { alive->store(false); });
  if (const auto& rotation = pool->settings().session_rotation_secs) {
    const auto& random = pool->environment().random_fraction;
    entry.lifetime = rotation_lifetime(*rotation, random ? random() : os_random_fraction());
  }
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_heartbeat(pool, dispatcher, entry.alive), asio::detached);
  entry.created_at = entry.last_used = pool->now();
  co_return entry;
}

}  // namespace ivek
