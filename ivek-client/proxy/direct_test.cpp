#include "ivek-client/proxy/direct.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <asio/co_spawn.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "ivek-base/hex.h"
#include "ivek-base/os_error.h"
#include "ivek-cloak/cloak_mux.h"
#include "ivek-cloak/testing/cloak_test_server.h"
#include "ivek-cloak/testing/io_threads.h"
#include "ivek-cloak/testing/loopback.h"
#include "ivek-cloak/transport.h"

namespace ivek {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

TargetAddress loopback() { return {TargetAddress::Ipv4{{127, 0, 0, 1}}}; }

class DirectTest : public ::testing::Test {
 protected:
  testing::IoThreads threads;

  // Runs connect_direct for the server end of a fresh loopback pair; returns the client end and
  // the relay's future outcome ("" or the error text).
  std::pair<tcp::socket, std::future<std::string>> start(TargetAddress target, std::uint16_t port,
                                                         std::string first_bytes, std::uint16_t own_port = 0) {
    auto [client, server] = testing::socket_pair(threads.io());
    auto task = [](tcp::socket s, TargetAddress t, std::uint16_t p, std::string first,
                   std::uint16_t own) -> asio::awaitable<std::string> {
      auto relayed =
          co_await connect_direct(s, std::move(t), p, std::vector<std::uint8_t>(first.begin(), first.end()), own);
      co_return relayed ? std::string() : relayed.error().message;
    };
    auto outcome = asio::co_spawn(asio::make_strand(threads.io()),
                                  task(std::move(server), std::move(target), port, std::move(first_bytes), own_port),
                                  asio::use_future);
    return {std::move(client), std::move(outcome)};
  }
};

TEST_F(DirectTest, TargetsThatCannotBeReached) {
  tcp::acceptor closed(threads.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t closed_port = closed.local_endpoint().port();
  closed.close();
  // Stands for the proxy's own listener: any address of this machine on its port is refused
  // before a connection is tried.
  tcp::acceptor own(threads.io(), tcp::endpoint(asio::ip::make_address("0.0.0.0"), 0));
  const std::uint16_t own_port = own.local_endpoint().port();
  const std::string own_text = ":" + std::to_string(own_port) + " is this proxy's own listener";
  struct Case {
    TargetAddress target;
    std::uint16_t port;
    std::string error;
    std::uint16_t own_port = 0;
  };
  const Case cases[] = {
      {{TargetAddress::Ipv6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}},
       443,
       "IPv6 direct target is disabled in IVEK IPv4-only mode"},
      {loopback(), closed_port, io_error(asio::error::connection_refused).message},
      {loopback(), own_port, "direct target 127.0.0.1" + own_text, own_port},
      {{TargetAddress::Ipv4{{127, 0, 0, 2}}}, own_port, "direct target 127.0.0.2" + own_text, own_port},
      {{TargetAddress::Ipv4{{0, 0, 0, 0}}}, own_port, "direct target 0.0.0.0" + own_text, own_port},
      {{TargetAddress::Domain{"localhost"}}, own_port, "direct target 127.0.0.1" + own_text, own_port},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto [client, outcome] = start(c.target, c.port, "", c.own_port);
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), c.error);
  }
}

// The origin reads everything until the client's end of stream, then answers with what it got
// and a large body: the client's half-close must not end the other direction.
TEST_F(DirectTest, FirstBytesLeadAndAHalfClosedClientStillGetsTheWholeAnswer) {
  tcp::acceptor origin(threads.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string body(300 * 1024, 'b');
  std::thread origin_thread([&] {
    tcp::socket s = origin.accept();
    std::string got;
    std::error_code ec;
    asio::read(s, asio::dynamic_buffer(got), ec);
    asio::write(s, asio::buffer("got:" + got + "\n" + body));
  });

  auto [client, outcome] = start(loopback(), origin.local_endpoint().port(), "GET / HTTP/1.1\r\n\r\n");
  asio::write(client, asio::buffer(std::string("later")));
  client.shutdown(tcp::socket::shutdown_send);
  std::string answer;
  std::error_code ec;
  asio::read(client, asio::dynamic_buffer(answer), ec);
  origin_thread.join();
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(answer, "got:GET / HTTP/1.1\r\n\r\nlater\n" + body);
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "");
}

TEST_F(DirectTest, AResetOnOneSideEndsTheRelayWithItsError) {
#ifdef _WIN32
  // Wine's sockets report a reset on loopback as an end of stream (Windows reports WSAECONNRESET).
  if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "wine reports a reset as an end of stream";
  }
#endif
  tcp::acceptor origin(threads.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread origin_thread([&] {
    tcp::socket s = origin.accept();
    // Linger 0 turns the close into a reset.
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();
  });
  auto [client, outcome] = start(loopback(), origin.local_endpoint().port(), "");
  origin_thread.join();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  // The client never closed: the relay must not wait for it once the other side failed.
  EXPECT_EQ(outcome.get(), io_error(asio::error::connection_reset).message);
}

// The tunnel relay towards a real cloak server in this process: how the server's side of the
// stream ends is how the application's connection ends, a reset as a reset.
TEST(RelayTunnel, TheApplicationSeesTheStreamsEndAsItWas) {
  struct Case {
    const char* what;
    int ending;  // how the server's side ends: 0 end of stream, 1 reset, 2 its connection closed
    std::string app_sees;
    std::string relay_result;
  };
  const Case cases[] = {
      {"end of stream", 0, std::error_code(asio::error::eof).message(), ""},
      {"reset", 1, std::error_code(asio::error::connection_reset).message(), "tunnel stream reset"},
      {"connection gone", 2, std::error_code(asio::error::connection_reset).message(), "tunnel connection ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::IoThreads threads;
    testing::CloakTestServer server(threads.io(), [ending = c.ending](ServerStream s) -> asio::awaitable<void> {
      (void)co_await s.stream.send(as_bytes("partial"));
      if (ending == 1) co_return;  // dropped without an end: reset
      if (ending == 0) (void)co_await s.stream.shutdown();
      while (co_await s.stream.receive()) {
      }
    });

    HandshakeParams params;
    params.server_name = std::string(testing::kCloakTestServerName);
    X25519Key key{};
    const auto key_bytes = *from_hex(server.reality_public_key());
    std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
    params.reality_key = key;
    auto conn = threads.run(connect_cloak(server.address(), params, *parse_uuid(testing::kCloakTestUser),
                                          std::chrono::steady_clock::now() + 10s));
    ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
    Dispatcher d = Dispatcher::create(std::move(conn->stream), MuxSettings{});
    OpenRequest open{OpenRequest::Command::Connect, {TargetAddress::Ipv4{{127, 0, 0, 1}}}, 80, 0, {}};
    auto stream = threads.run(d.open_stream(*encode_open(open)));
    ASSERT_TRUE(stream.has_value()) << stream.error().to_string();

    auto [app, relay_end] = testing::socket_pair(threads.io());
    auto relay = [](tcp::socket s, MuxStream st) -> asio::awaitable<std::string> {
      auto relayed = co_await relay_tunnel(s, st, {});
      co_return relayed ? std::string() : relayed.error().message;
    };
    auto outcome =
        asio::co_spawn(asio::make_strand(threads.io()), relay(std::move(relay_end), std::move(*stream)), asio::use_future);
    std::string got(7, '\0');
    asio::read(app, asio::buffer(got));
    EXPECT_EQ(got, "partial");
    if (c.ending == 0) app.shutdown(tcp::socket::shutdown_send);  // so the relay ends both ways
    if (c.ending == 2) server.close_connection(0);
    std::error_code ec;
    std::array<char, 16> more{};
    app.read_some(asio::buffer(more), ec);
    EXPECT_EQ(ec.message(), c.app_sees);
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), c.relay_result);
  }
}

}  // namespace
}  // namespace ivek
