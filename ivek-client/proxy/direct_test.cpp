#include "ivek-client/proxy/direct.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "ivek-cloak/testing/io_threads.h"
#include "ivek-cloak/testing/loopback.h"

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
      {loopback(), closed_port, "Connection refused (os error 111)"},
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
  EXPECT_EQ(outcome.get(), "Connection reset by peer (os error 104)");
}

}  // namespace
}  // namespace ivek
