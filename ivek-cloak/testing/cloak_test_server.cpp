#include "ivek-cloak/testing/cloak_test_server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "ivek-base/hex.h"
#include "ivek-cloak/testing/test_pki.h"
#include "ivek-crypto/uuid.h"
#include "ivek-crypto/x25519.h"

namespace ivek::testing {

using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

const TestCertificate& server_certificate() {
  static const TestCertificate cert =
      make_self_signed_leaf({.dns_name = std::string(kCloakTestServerName)}, static_cast<std::int64_t>(std::time(nullptr)));
  return cert;
}

}  // namespace

// What the connection and stream tasks share with the server object; they hold it, so it outlives
// the object when they do.
struct CloakTestServer::State {
  State(asio::io_context& io, StreamHandler h)
      : executor(io.get_executor()),
        handler(std::move(h)),
        settings{.auth = {.handshake = {.certificate_chain = {server_certificate().der},
                                        .signing_key = *ServerSigningKey::load(server_certificate().key_bytes()),
                                        .reality_private_key = reality_key.private_key},
                          .allowed_users = {*parse_uuid(kCloakTestUser)}}} {}

  const asio::io_context::executor_type executor;
  const StreamHandler handler;
  const X25519KeyPair reality_key = x25519_generate();
  CloakServerSettings settings;
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> handshaking{0};
  mutable std::mutex mutex;
  std::condition_variable opened;
  std::vector<Dispatcher> dispatchers;
  std::vector<OpenRequest> opens;
};

struct CloakTestServer::Listener {
  explicit Listener(asio::io_context& io) : acceptor(asio::make_strand(io), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  tcp::acceptor acceptor;
};

namespace {

using State = CloakTestServer::State;

asio::awaitable<void> run_handler(std::shared_ptr<State> state, ServerStream stream) {
  co_await state->handler(std::move(stream));
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<State> state) {
  auto conn = co_await CloakServerConnection::accept(std::move(socket), state->settings);
  if (conn) ++state->accepted;
  --state->handshaking;
  if (!conn) co_return;
  {
    const std::lock_guard lock(state->mutex);
    state->dispatchers.push_back(conn->dispatcher());
  }
  for (;;) {
    auto stream = co_await conn->accept_stream();
    if (!stream) co_return;
    {
      const std::lock_guard lock(state->mutex);
      state->opens.push_back(stream->request);
    }
    state->opened.notify_all();
    asio::co_spawn(asio::make_strand(state->executor), run_handler(state, std::move(*stream)), asio::detached);
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<State> state) {
  for (;;) {
    // The connection's socket and its task share a strand of their own.
    const asio::any_io_executor strand = asio::make_strand(state->executor);
    auto [ec, socket] = co_await acceptor.async_accept(strand, kNoThrow);
    if (ec) co_return;
    ++state->handshaking;
    asio::co_spawn(strand, serve_connection(std::move(socket), state), asio::detached);
  }
}

}  // namespace

CloakTestServer::CloakTestServer(asio::io_context& io, StreamHandler handler)
    : state_(std::make_shared<State>(io, std::move(handler))), listener_(std::make_unique<Listener>(io)) {
  asio::co_spawn(listener_->acceptor.get_executor(), accept_loop(listener_->acceptor, state_), asio::detached);
}

CloakTestServer::~CloakTestServer() { close_all(); }

CloakServerSettings& CloakTestServer::settings() noexcept { return state_->settings; }

SocketAddress CloakTestServer::address() const { return {IpAddress::v4(127, 0, 0, 1), port()}; }

std::uint16_t CloakTestServer::port() const { return listener_->acceptor.local_endpoint().port(); }

std::string CloakTestServer::reality_public_key() const { return to_hex(state_->reality_key.public_key); }

std::size_t CloakTestServer::accepted() const {
  for (int i = 0; i < 1000 && state_->handshaking.load() != 0; ++i) std::this_thread::sleep_for(10ms);
  return state_->accepted.load();
}

std::vector<OpenRequest> CloakTestServer::opens() const {
  const std::lock_guard lock(state_->mutex);
  return state_->opens;
}

std::optional<OpenRequest> CloakTestServer::open_request(std::size_t i) const {
  std::unique_lock lock(state_->mutex);
  if (!state_->opened.wait_for(lock, 15s, [&] { return state_->opens.size() > i; })) return std::nullopt;
  return state_->opens[i];
}

void CloakTestServer::close_connection(std::size_t i) {
  const std::lock_guard lock(state_->mutex);
  if (i < state_->dispatchers.size()) state_->dispatchers[i].close();
}

void CloakTestServer::close_all() {
  {
    const std::lock_guard lock(state_->mutex);
    for (Dispatcher& d : state_->dispatchers) d.close();
  }
  // On the acceptor's strand, so never while the accept loop uses it.
  std::promise<void> closed;
  asio::post(listener_->acceptor.get_executor(), [&] {
    std::error_code ignored;
    listener_->acceptor.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
}

}  // namespace ivek::testing
