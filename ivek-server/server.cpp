// Map of this file:
//   1. ServerMisbehaviours: names on the command line.
//   2. serve_peer: one accepted TCP connection, from the handshake to its last stream.
//   3. accept_loop and run_server: the listener, the worker threads, the return of freed memory,
//      the stop on a signal.
#include "ivek-server/server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "ivek-cloak/cloak_server.h"
#include "ivek-cloak/vlxp_wire.h"
#include "ivek-observability/output.h"
#include "ivek-platform/listener.h"
#include "ivek-server/server_stream.h"

namespace ivek {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------------------------------------
// 1. Misbehaviour names

constexpr std::array<std::pair<std::string_view, bool ServerMisbehaviours::*>, 6> kMisbehaviourNames{{
    {"silent", &ServerMisbehaviours::silent},
    {"no-caps", &ServerMisbehaviours::no_caps},
    {"bad-caps-version", &ServerMisbehaviours::bad_caps_version},
    {"no-pong", &ServerMisbehaviours::no_pong},
    {"close-streams", &ServerMisbehaviours::close_streams},
    {"no-flow-control", &ServerMisbehaviours::no_flow_control},
}};

// ---------------------------------------------------------------------------------------------
// 2. One peer

struct Shared {
  Shared(CloakServerSettings s, StreamPolicy p, ServerMisbehaviours m)
      : settings(std::move(s)), policy(std::move(p)), misbehave(m) {}

  CloakServerSettings settings;
  StreamPolicy policy;
  ServerMisbehaviours misbehave;
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> refused{0};
};

std::string peer_text(const tcp::socket& socket) {
  asio::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "unknown peer";
  return to_socket_address(endpoint.address(), endpoint.port()).to_string();
}

// Takes whatever the peer sends and never answers, until the peer gives up.
asio::awaitable<void> stay_silent(tcp::socket socket) {
  std::array<std::uint8_t, 4096> sink{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kNoThrow);
    if (ec) co_return;
  }
}

asio::awaitable<void> serve_peer(tcp::socket socket, std::shared_ptr<Shared> shared) {
  const std::string peer = peer_text(socket);
  if (shared->misbehave.silent) {
    co_await stay_silent(std::move(socket));
    co_return;
  }

  auto connection = co_await CloakServerConnection::accept(std::move(socket), shared->settings);
  if (!connection) {
    const std::uint64_t n = shared->refused.fetch_add(1, std::memory_order_relaxed) + 1;
    print_diag("ivek-server: refused " + peer + ": " + connection.error().to_string() + " (" + std::to_string(n) +
               " refused so far)");
    co_return;
  }
  shared->accepted.fetch_add(1, std::memory_order_relaxed);
  const auto& users = shared->settings.auth.allowed_users;
  const auto user_index = std::find(users.begin(), users.end(), connection->user()) - users.begin();
  // The user is named by its place in the configuration: the UUID itself is a secret.
  print_diag("ivek-server: accepted " + peer + " (user " + std::to_string(user_index + 1) + " of " +
             std::to_string(users.size()) + ")");

  StreamPolicy policy = shared->policy;
  policy.pending_lookups = std::make_shared<std::atomic<std::size_t>>(0);
  if (const auto limit = shared->misbehave.close_after_bytes) {
    auto relayed = std::make_shared<std::atomic<std::uint64_t>>(0);
    policy.on_relayed = [relayed, limit = *limit, dispatcher = connection->dispatcher()](std::size_t n) mutable {
      if (relayed->fetch_add(n, std::memory_order_relaxed) + n >= limit) dispatcher.close();
    };
  }
  const auto executor = co_await asio::this_coro::executor;
  while (auto opened = co_await connection->accept_stream()) {
    if (shared->misbehave.close_streams) continue;  // dropping the stream resets it
    // Each stream's relay halves share a strand, so cancelling one half from the other is safe.
    auto strand = asio::make_strand(executor);
    if (opened->request.command == OpenRequest::Command::Connect) {
      asio::co_spawn(strand, serve_connect(std::move(opened->stream), std::move(opened->request), policy), asio::detached);
    } else {
      asio::co_spawn(strand, serve_udp_association(std::move(opened->stream), policy), asio::detached);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// 3. Listener and runtime

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<Shared> shared) {
  asio::steady_timer backoff(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (!ec) {
      asio::co_spawn(acceptor.get_executor(), serve_peer(std::move(socket), shared), asio::detached);
      continue;
    }
    if (ec == asio::error::operation_aborted) co_return;
    // Out of descriptors or memory: wait instead of spinning; anything else concerns one pending
    // connection only.
    if (ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM) {
      backoff.expires_after(100ms);
      co_await backoff.async_wait(kNoThrow);
    }
  }
}

// glibc keeps what the relays free in its arenas, so after a burst of streams the process would
// stay at its peak size for good. Every few seconds, free memory held beyond a few MiB is given
// back to the system.
asio::awaitable<void> return_free_memory() {
  constexpr std::size_t kKeptFreeBytes = 8u << 20;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(5s);
    co_await timer.async_wait(kNoThrow);
    if (::mallinfo2().fordblks > kKeptFreeBytes) ::malloc_trim(0);
  }
}

ControlFrame::Caps caps_for(const ServerConfig& config, const ServerMisbehaviours& misbehave) {
  ControlFrame::Caps caps = default_server_caps();
  caps.max_streams = config.max_streams_per_conn;
  if (config.caps_connect_confirm) caps.flags |= vlxp::kCapsFlagConnectConfirm;
  if (misbehave.bad_caps_version) caps.version = 1;
  if (misbehave.no_flow_control) caps.flags &= ~vlxp::kCapsFlagFlowControl;
  return caps;
}

}  // namespace

bool ServerMisbehaviours::set(std::string_view name) {
  for (const auto& [n, flag] : kMisbehaviourNames) {
    if (n == name) {
      this->*flag = true;
      return true;
    }
  }
  return false;
}

std::string ServerMisbehaviours::describe() const {
  std::string out;
  for (const auto& [n, flag] : kMisbehaviourNames) {
    if (this->*flag) out += (out.empty() ? "" : ",") + std::string(n);
  }
  if (close_after_bytes) out += (out.empty() ? "" : ",") + ("close-after-bytes=" + std::to_string(*close_after_bytes));
  return out.empty() ? "none" : out;
}

int run_server(const ServerConfig& config, ServerHandshakeConfig handshake, const ServerMisbehaviours& misbehave) {
  auto shared = std::make_shared<Shared>(
      CloakServerSettings{.auth = {.handshake = std::move(handshake),
                               .allowed_users = config.users,
                               .max_clock_skew_seconds = config.max_clock_skew_secs,
                               .unix_now = [] {
                                 return std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                     .count();
                               }},
                      .setup_timeout = std::chrono::seconds(config.handshake_timeout_secs),
                      .max_streams = config.max_streams_per_conn,
                      .caps = misbehave.no_caps ? std::nullopt : std::optional(caps_for(config, misbehave)),
                      .answer_heartbeats = !misbehave.no_pong},
      StreamPolicy{.allow_private_targets = config.allow_private_targets,
                   .connect_timeout = std::chrono::seconds(config.connect_timeout_secs),
                   .target_stall_timeout = std::chrono::seconds(config.target_stall_timeout_secs)},
      misbehave);

  asio::io_context io;
  tcp::acceptor acceptor(io);
  if (const std::error_code ec = listen_tcp(acceptor, to_tcp_endpoint(config.listen))) {
    print_diag("Error: listening on " + config.listen.to_string() + ": " + ec.message());
    return 1;
  }
  asio::error_code ec;
  const auto local = acceptor.local_endpoint(ec);
  print_info("ivek-server " + std::string(config.mode == ServerMode::kReality ? "reality" : "standard") + " mode, " +
             std::to_string(config.users.size()) + " user(s), private targets " +
             (config.allow_private_targets ? "allowed" : "refused") + ", test misbehaviours: " + misbehave.describe());
  print_info("ivek-server listening on " + to_socket_address(local.address(), local.port()).to_string());

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& e, int signal_number) {
    if (e) return;
    print_diag("ivek-server: stopping on signal " + std::to_string(signal_number) + "; " +
               std::to_string(shared->accepted.load()) + " peer(s) accepted, " + std::to_string(shared->refused.load()) +
               " refused");
    io.stop();
  });
  asio::co_spawn(io, accept_loop(acceptor, shared), asio::detached);
  asio::co_spawn(io, return_free_memory(), asio::detached);

  const unsigned num_workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < num_workers; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : workers) t.join();
  // Connections still open are cut by the process exit, as the client does: their tasks are not
  // unwound one by one, which could only delay the exit the signal asked for.
  std::_Exit(0);
}

}  // namespace ivek
