// The asynchronous drivers over real loopback TCP: our client against our server in "reality"
// mode (with a HelloRetryRequest, so several flights cross), data both ways afterwards, and the
// ends of a handshake that never completes: a silent peer (deadline) and a peer that hangs up.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <ctime>
#include <thread>

#include "ivek-base/protocol_labels.h"
#include "ivek-cloak/tls/orvane_tls.h"
#include "ivek-cloak/tls/orvane_tls_server.h"
#include "ivek-cloak/testing/loopback.h"
#include "ivek-cloak/testing/test_pki.h"

namespace ivek {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

const std::int64_t kNow = static_cast<std::int64_t>(std::time(nullptr));

using testing::socket_pair;

ExporterRequest cloak_exporter() {
  return {std::string(kTlsExporterLabel), std::vector<std::uint8_t>(kTlsExporterContext.begin(), kTlsExporterContext.end())};
}

TEST(Drivers, RealityHandshakeWithRetryThenDataBothWays) {
  const testing::TestCertificate cert = testing::make_self_signed_leaf({.dns_name = "cdn.example"}, kNow);
  const X25519KeyPair server_key = x25519_generate();
  HandshakeParams params;
  params.server_name = "cdn.example";
  params.reality_key = server_key.public_key;
  params.exporter = cloak_exporter();
  ServerHandshakeConfig config{.certificate_chain = {cert.der}, .signing_key = *ServerSigningKey::load(cert.key_bytes())};
  config.reality_private_key = server_key.private_key;
  config.exporter = cloak_exporter();
  config.test.hello_retry = true;
  config.test.new_session_ticket = true;

  asio::io_context io;
  auto [a, b] = socket_pair(io);
  std::string client_got, server_got, error;
  std::optional<std::array<std::uint8_t, kTlsExporterLen>> client_exporter, server_exporter;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  asio::co_spawn(
      io,
      [&, s = std::move(a)]() mutable -> asio::awaitable<void> {
        auto session = co_await client_handshake(std::move(s), params, deadline);
        if (!session) {
          error += "client: " + session.error().to_string();
          co_return;
        }
        client_exporter = session->exporter;
        (void)co_await session->stream.tls_write(as_bytes("up"));
        std::array<std::uint8_t, 16> buf{};
        auto n = co_await session->stream.tls_read(buf);
        if (n) client_got.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&, s = std::move(b)]() mutable -> asio::awaitable<void> {
        auto session = co_await server_handshake(std::move(s), config, deadline);
        if (!session) {
          error += "server: " + session.error().to_string();
          co_return;
        }
        server_exporter = session->exporter;
        EXPECT_EQ(session->server_name, "cdn.example");
        std::array<std::uint8_t, 16> buf{};
        auto n = co_await session->stream.tls_read(buf);
        if (n) server_got.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        (void)co_await session->stream.tls_write(as_bytes("down"));
      },
      asio::detached);
  io.run_for(15s);
  EXPECT_EQ(error, "");
  EXPECT_EQ(server_got, "up");
  EXPECT_EQ(client_got, "down");
  ASSERT_TRUE(client_exporter && server_exporter);
  EXPECT_EQ(*client_exporter, *server_exporter);
}

TEST(Drivers, SilentOrVanishingPeers) {
  struct Case {
    const char* what;
    bool hang_up;  // the peer closes after reading the ClientHello; else it stays silent
    const char* expected;
  };
  const Case cases[] = {
      {"silent server", false, "orvane TLS I/O: timed out"},
      {"server hangs up", true, "orvane TLS I/O: early eof"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    auto [a, b] = socket_pair(io);
    HandshakeParams params;
    params.server_name = "localhost";
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    asio::co_spawn(
        io,
        [&, s = std::move(a)]() mutable -> asio::awaitable<void> {
          auto session = co_await client_handshake(std::move(s), params, started + 300ms);
          error = session ? "no error" : session.error().to_string();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&, peer = std::move(b)]() mutable -> asio::awaitable<void> {
          std::array<std::uint8_t, 4096> buf{};
          std::error_code ec;
          (void)co_await peer.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          if (c.hang_up) {
            peer.close();
            co_return;
          }
          // Keep the connection open, silently, until the client gives up.
          while (!ec) (void)co_await peer.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        },
        asio::detached);
    io.run_for(5s);
    EXPECT_EQ(error, c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
}

TEST(Drivers, ServerGivesUpOnASilentClient) {
  const testing::TestCertificate cert = testing::make_self_signed_leaf({.dns_name = "localhost"}, kNow);
  ServerHandshakeConfig config{.certificate_chain = {cert.der}, .signing_key = *ServerSigningKey::load(cert.key_bytes())};
  asio::io_context io;
  auto [a, b] = socket_pair(io);
  std::string error;
  asio::co_spawn(
      io,
      [&, s = std::move(b)]() mutable -> asio::awaitable<void> {
        auto session = co_await server_handshake(std::move(s), config, std::chrono::steady_clock::now() + 200ms);
        error = session ? "no error" : session.error().to_string();
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_EQ(error, "orvane TLS server I/O: timed out");
}

// The deadline's cancellation must be safe when the runtime has several threads: many handshakes
// whose servers trickle a record that never ends, so reads keep completing on one thread while the
// deadline fires on another (run it under the tsan preset to see races).
TEST(Drivers, DeadlinesFireSafelyOnAMultiThreadedRuntime) {
  constexpr int kHandshakes = 32;
  asio::io_context io(4);
  std::atomic<int> timed_out{0};
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kHandshakes; ++i) {
    auto [a, b] = socket_pair(io);
    HandshakeParams params;
    params.server_name = "localhost";
    asio::co_spawn(
        io,
        [&, params, s = std::move(a)]() mutable -> asio::awaitable<void> {
          auto session = co_await client_handshake(std::move(s), params, started + 100ms);
          if (!session && session.error().to_string() == "orvane TLS I/O: timed out") ++timed_out;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [peer = std::move(b)]() mutable -> asio::awaitable<void> {
          // A handshake record header announcing 16384 bytes, then its body a byte at a time.
          const std::array<std::uint8_t, 5> header{0x16, 0x03, 0x03, 0x40, 0x00};
          std::error_code ec;
          co_await asio::async_write(peer, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
          asio::steady_timer tick(co_await asio::this_coro::executor);
          for (int n = 0; n < 400 && !ec; ++n) {
            const std::uint8_t byte = 0;
            co_await asio::async_write(peer, asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
            tick.expires_after(500us);
            co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          }
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run_for(10s); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(timed_out.load(), kHandshakes);
}

}  // namespace
}  // namespace ivek
