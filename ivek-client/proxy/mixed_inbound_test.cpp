/*
 * Tests the per-/24 backoff against a hand-moved clock, the rule for printing a connection's end,
 * and the inbound handler on real loopback socket pairs. BackoffTest's clock returns the fixture's
 * `now`, so time passes only when a test adds to it. A Recorder captures every warning line for
 * comparison. HandlerTest builds a fresh context for each exchange, runs handle_inbound on its own
 * strand, and reads until the handler closes. The active flag is one shared object, so changing it
 * affects the next exchange.
 */
#include "ivek-client/proxy/mixed_inbound.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "ivek-client/config/config.h"
#include "ivek-client/routing.h"
#include "ivek-cloak/testing/io_threads.h"
#include "ivek-cloak/testing/loopback.h"

namespace ivek {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Collects warning lines under a mutex, because handlers write from the io threads while the test
// reads. The sink captures `this`, so a Recorder must outlive every sink it hands out.
class Recorder {
 public:
  WarningSink sink() {
    return [this](std::string_view line) {
      const std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  // Returns a copy, so callers get a snapshot taken under the lock.
  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

constexpr const char* kBackoffLine =
    "warn: per-/24 mixed-inbound backoff engaged for 192.0.2.0/24 (20 classifying errors in 60 s window)";

class BackoffTest : public ::testing::Test {
 protected:
  Clock::time_point now = Clock::now();
  Recorder diag;
  // `diag` is declared above, so it is built before `backoff` takes its sink and destroyed after
  // it. The clock reads `now` through `this`.
  InboundBackoff backoff{diag.sink(), [this] { return now; }};
};

TEST_F(BackoffTest, TwentyFirstErrorBlocksTheNetworkForSixtySeconds) {
  // Hosts .0 through .19 share one /24 key and so one count. Twenty errors reach kThreshold, but
  // only exceeding it blocks.
  for (int i = 0; i < 20; ++i) backoff.count_error(IpAddress::v4(192, 0, 2, static_cast<std::uint8_t>(i)));
  EXPECT_FALSE(backoff.is_blocked(IpAddress::v4(192, 0, 2, 99)));
  EXPECT_TRUE(diag.lines().empty());

  // This is the 21st error within the window: it starts the block and prints the only line so far.
  backoff.count_error(IpAddress::v4(192, 0, 2, 1));
  EXPECT_TRUE(backoff.is_blocked(IpAddress::v4(192, 0, 2, 200)));
  EXPECT_FALSE(backoff.is_blocked(IpAddress::v4(192, 0, 3, 1)));
  // Errors during the block neither extend it nor print again.
  for (int i = 0; i < 30; ++i) backoff.count_error(IpAddress::v4(192, 0, 2, 1));
  EXPECT_EQ(diag.lines(), std::vector<std::string>{kBackoffLine});

  // The block lasts exactly kBlock: at +59 s the network is still blocked, and at +60 s it is
  // free.
  now += 59s;
  EXPECT_TRUE(backoff.is_blocked(IpAddress::v4(192, 0, 2, 1)));
  now += 1s;
  EXPECT_FALSE(backoff.is_blocked(IpAddress::v4(192, 0, 2, 1)));

  // The window has run out: counting starts over, so 20 more errors do not block again.
  now += 1s;
  for (int i = 0; i < 20; ++i) backoff.count_error(IpAddress::v4(192, 0, 2, 1));
  EXPECT_FALSE(backoff.is_blocked(IpAddress::v4(192, 0, 2, 1)));
  backoff.count_error(IpAddress::v4(192, 0, 2, 1));
  EXPECT_TRUE(backoff.is_blocked(IpAddress::v4(192, 0, 2, 1)));
  // One line is printed for each block that starts.
  EXPECT_EQ(diag.lines().size(), 2u);
}

TEST_F(BackoffTest, ErrorsSpreadOverMoreThanAWindowNeverBlock) {
  // Each window runs out before a 16th error can land in it, so the count never passes 15.
  for (int i = 0; i < 40; ++i) {
    backoff.count_error(IpAddress::v4(192, 0, 2, 1));
    now += 4s;  // 15 errors per 60 s window at most
  }
  EXPECT_FALSE(backoff.is_blocked(IpAddress::v4(192, 0, 2, 1)));
  EXPECT_TRUE(diag.lines().empty());
}

// Errors from ever new networks must not grow the table without bound: past the cap the network
// whose window started first gives way, here a blocked one.
TEST_F(BackoffTest, TableIsBoundedOldestOut) {
  for (int i = 0; i < 21; ++i) backoff.count_error(IpAddress::v4(192, 0, 2, 1));
  ASSERT_TRUE(backoff.is_blocked(IpAddress::v4(192, 0, 2, 1)));
  const auto network = [](std::size_t n) {
    return IpAddress::v4(10, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 1);
  };
  // Adds kMaxEntries-1 further networks, filling the table to exactly kMaxEntries with no eviction
  // yet. network(n) yields 10.(n>>8).(n&255).1; for example, n=300 gives 10.1.44.1.
  for (std::size_t n = 0; n + 1 < InboundBackoff::kMaxEntries; ++n) {
    now += 1ms;
    backoff.count_error(network(n));
  }
  EXPECT_TRUE(backoff.is_blocked(IpAddress::v4(192, 0, 2, 1)));
  backoff.count_error(network(InboundBackoff::kMaxEntries));
  EXPECT_FALSE(backoff.is_blocked(IpAddress::v4(192, 0, 2, 1)));
}

TEST_F(BackoffTest, LoopbackAndIpv6PeersAreNeverTracked) {
  const IpAddress v6 = *parse_ip_address("2001:db8::1");
  for (int i = 0; i < 50; ++i) {
    backoff.count_error(IpAddress::v4(127, 0, 0, 1));
    backoff.count_error(IpAddress::v4(127, 9, 9, 9));
    backoff.count_error(v6);
  }
  EXPECT_FALSE(backoff.is_blocked(IpAddress::v4(127, 0, 0, 1)));
  EXPECT_FALSE(backoff.is_blocked(v6));
  EXPECT_TRUE(diag.lines().empty());
}

TEST(ConnEndReport, OrdinaryDisconnectsAreQuietUnlessVerbose) {
  // These codes use the system category, as socket errors do. Each case records whether it prints
  // when verbose is off.
  const auto system = [](int e) { return std::error_code(e, std::system_category()); };
  struct Case {
    IoError error;
    bool printed_quiet;
  };
  const Case cases[] = {
#ifndef _WIN32
      // Linux's numbers.
      {{system(ECONNRESET), "Connection reset by peer (os error 104)"}, false},
      {{system(ECONNABORTED), "Software caused connection abort (os error 103)"}, false},
      {{system(EPIPE), "Broken pipe (os error 32)"}, false},
      // Recognised by code, not by text: the same words with another code are printed.
      {{system(ETIMEDOUT), "Connection reset by peer"}, true},
#endif
      {{asio::error::connection_reset, "Connection reset by peer (os error 104)"}, false},
      // The Windows numbers (WSAECONNABORTED, WSAECONNRESET), whatever the text says.
      {{system(10053), "An established connection was aborted by the software in your host machine."}, false},
      {{system(10054), ""}, false},
      {{std::make_error_code(std::errc::connection_reset), "tunnel connection ended"}, false},
      // A text that merely mentions a disconnect is not one.
      {{std::make_error_code(std::errc::io_error), "tunnel stream reset: Broken pipe"}, true},
      {{std::make_error_code(std::errc::io_error), "open stream failed: dispatcher closed"}, false},
      {{std::make_error_code(std::errc::io_error), "dispatcher closed"}, false},
      {{std::make_error_code(std::errc::io_error), "invalid SOCKS5 request"}, true},
      {{std::make_error_code(std::errc::io_error), "early eof"}, true},
  };
  // With verbose on, every case is printed.
  for (const Case& c : cases) {
    EXPECT_EQ(should_report_conn_end(c.error, false), c.printed_quiet) << c.error.message;
    EXPECT_TRUE(should_report_conn_end(c.error, true)) << c.error.message;
  }
}

// ---- the handler on real sockets ------------------------------------------------------------

class HandlerTest : public ::testing::Test {
 protected:
  testing::IoThreads threads;
  Recorder diag;
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);

  // Each call builds a new InboundBackoff, so error counts do not carry between exchanges. The
  // backoff, route log and diag all write into the same Recorder.
  std::shared_ptr<const InboundContext> context() {
    auto config = load_client_config(
        "[[upstreams]]\nid = \"edge\"\nserver = \"127.0.0.1:9\"\nsni = \"cdn.example\"\n"
        "uuid = \"5f0c8e2a-3d1b-4a6f-9e27-8c4b1d2a6f30\"\n",
        [](std::string_view) {});
    EXPECT_TRUE(config.has_value()) << config.error();
    auto rules = RuleSet::compile(config->routing, config->upstream_ids(), config->default_upstream);
    EXPECT_TRUE(rules.has_value());
    auto ctx = std::make_shared<InboundContext>();
    ctx->config = std::make_shared<const ClientConfig>(std::move(*config));
    ctx->rule_set = std::make_shared<const RuleSet>(std::move(*rules));
    ctx->fake_ips = std::make_shared<dns::FakeIpTable>();
    ctx->backoff = std::make_shared<InboundBackoff>(diag.sink());
    ctx->active = active;
    ctx->route_log = std::make_shared<const RouteLog>(diag.sink());
    ctx->diag = diag.sink();
    return ctx;
  }

  // Sends `bytes` on a fresh connection to a handler and returns what comes back before the close.
  std::string exchange(const std::string& bytes, bool half_close = false) {
    // The server end is handed to the handler on a strand of its own, as handle_inbound requires.
    auto [client, server] = testing::socket_pair(threads.io());
    auto done = asio::co_spawn(asio::make_strand(threads.io()), handle_inbound(std::move(server), context()),
                               asio::use_future);
    // The handler may answer and close before everything is sent: errors here are part of the play.
    std::error_code ec;
    if (!bytes.empty()) asio::write(client, asio::buffer(bytes), ec);
    // Half-closing means a handler waiting for more bytes sees eof instead of waiting out its
    // deadline.
    if (half_close) client.shutdown(tcp::socket::shutdown_send, ec);
    std::string received;
    char buf[512];
    // Reads until eof or an error, which ends the loop once the handler closes its end.
    for (std::size_t n; (n = client.read_some(asio::buffer(buf), ec)) > 0 && !ec;) received.append(buf, n);
    // The handler's coroutine must finish within 10 s of the close.
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    return received;
  }
};

TEST_F(HandlerTest, FirstByteChoosesTheProtocol) {
  struct Case {
    const char* what;
    std::string sent;
    std::string reply_starts;
  };
  const Case cases[] = {
      {"0x05 is SOCKS5", std::string("\x05\x01\x02", 3), std::string("\x05\xFF", 2)},
      {"a capital letter is HTTP", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"a lower-case letter is neither", "get / HTTP/1.1\r\n\r\n", ""},
      {"a TLS ClientHello is neither", std::string("\x16\x03\x01\x00\x05\x01", 6), ""},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(exchange(c.sent, true).starts_with(c.reply_starts)) << c.what;
  }
  // None of these is a failure worth a line; loopback peers are never counted.
  EXPECT_TRUE(diag.lines().empty());
}

TEST_F(HandlerTest, InactiveClientDropsNewConnectionsUnanswered) {
  // While inactive, even a valid greeting is closed unanswered. Once the flag is back, the same
  // greeting gets 05 00, no authentication accepted.
  active->store(false);
  EXPECT_EQ(exchange(std::string("\x05\x01\x00", 3)), "");
  active->store(true);
  EXPECT_EQ(exchange(std::string("\x05\x01\x00", 3), true).substr(0, 2), std::string("\x05\x00", 2));
}

TEST_F(HandlerTest, APeerThatClosesAtOnceLeavesNoTrace) {
  // Eof before any byte is neither counted nor printed.
  EXPECT_EQ(exchange("", true), "");
  EXPECT_TRUE(diag.lines().empty());
}

TEST_F(HandlerTest, HandlerErrorsAreReported) {
  // Reserved byte 1: the failure reply, then "invalid SOCKS5 request".
  const std::string reply = exchange(std::string("\x05\x01\x00\x05\x01\x01\x01\x7f\x00\x00\x01\x00\x50", 13), true);
  EXPECT_EQ(reply, std::string("\x05\x00\x05\x01\x00\x01\x00\x00\x00\x00\x00\x00", 12));
  // A protocol error is not a reset, abort or broken pipe, so it prints even when verbose is off.
  EXPECT_EQ(diag.lines(), std::vector<std::string>{"client conn ended: invalid SOCKS5 request"});
}

}  // namespace
}  // namespace ivek
