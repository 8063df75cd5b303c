// Server address bootstrap: the splitting rules as a table, then resolution and start-up pinning
// against a real unbound on loopback (the public resolvers replaced by loopback servers), and a
// scripted server for answers that repeat an address.
#include "ivek-client/upstream/dns_bootstrap.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ivek-dns/testing/dns_message.h"
#include "ivek-dns/testing/local_unbound.h"
#include "ivek-dns/testing/udp_responder.h"

namespace ivek {
namespace {

using dns::testing::LocalUnbound;
using dns::testing::UdpResponder;
using Addresses = std::expected<std::vector<SocketAddress>, IoError>;

template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return std::move(*out);
}

void run(asio::awaitable<void> task) {
  asio::io_context io;
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

std::string outcome(const Addresses& r) {
  if (!r) return "error: " + r.error().message;
  std::string out = "ok:";
  for (const SocketAddress& a : *r) out += " " + a.to_string();
  return out;
}

TEST(SplitServerText, HostAndPortRules) {
  struct Case {
    const char* text;
    std::string expected;  // "host|port" or the error
  } cases[] = {
      {"203.0.113.7", "203.0.113.7|443"},
      {"203.0.113.7:8443", "203.0.113.7|8443"},
      {"relay1:+8443", "relay1|8443"},
      {"relay1:0", "relay1|0"},
      {"relay1:00443", "relay1|443"},
      {"relay1:65535", "relay1|65535"},
      {"relay1:", "invalid server port"},
      {"relay1:+", "invalid server port"},
      {"relay1:-", "invalid server port"},
      {"relay1:-1", "invalid server port"},
      {"relay1:++1", "invalid server port"},
      {"relay1:65536", "invalid server port"},
      {"relay1:44a", "invalid server port"},
      {"relay1: 44", "invalid server port"},
      // An IPv6 literal is never split, brackets or not.
      {"2001:db8::1", "2001:db8::1|443"},
      {"[2001:db8::1]:8443", "[2001:db8::1]:8443|443"},
      // The only colon is the first character: not a split point.
      {":443", ":443|443"},
      {"relay1", "relay1|443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto split = split_server_text(c.text);
    EXPECT_EQ(split ? split->host + "|" + std::to_string(split->port) : split.error().message, c.expected);
    if (!split) {
      EXPECT_EQ(split.error().code, std::make_error_code(std::errc::invalid_argument));
    }
  }
}

TEST(Ipv4AddressesWithPort, KeepsOrderDropsRepeatsAndIpv6) {
  const std::vector<IpAddress> answers{IpAddress::v4(192, 0, 2, 2), *parse_ip_address("2001:db8::1"),
                                       IpAddress::v4(192, 0, 2, 1), IpAddress::v4(192, 0, 2, 2)};
  EXPECT_EQ(outcome(ipv4_addresses_with_port("relay1", answers, 8443)), "ok: 192.0.2.2:8443 192.0.2.1:8443");
  const std::vector<IpAddress> only_v6{*parse_ip_address("2001:db8::1")};
  const auto none = ipv4_addresses_with_port("relay1", only_v6, 443);
  EXPECT_EQ(outcome(none), "error: no IPv4 address for `relay1`");
  EXPECT_EQ(none.error().code, std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST(PinnedLine, Format) {
  const std::vector<SocketAddress> two{{IpAddress::v4(192, 0, 2, 1), 443}, {IpAddress::v4(192, 0, 2, 2), 443}};
  EXPECT_EQ(pinned_line("edge", two), "upstream `edge` pinned to [192.0.2.1:443, 192.0.2.2:443]");
}

class Bootstrap : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(unbound_.ready()) << "unbound did not start:\n" << unbound_.log(); }

  // The fixed resolvers point at a server that counts queries and never answers, so a test sees
  // any lookup that falls through to them.
  [[nodiscard]] dns::PublicResolvers fixed() const { return {silent_.address(), {}}; }
  [[nodiscard]] std::string unbound_text() const { return unbound_.address().to_string(); }

  LocalUnbound unbound_;
  UdpResponder silent_{[](auto) { return std::vector<UdpResponder::Datagram>{}; }};
};

TEST_F(Bootstrap, ResolvesLiteralsWithoutTrafficAndNamesThroughTheConfiguredResolver) {
  struct Case {
    const char* server;
    std::string expected;
  } cases[] = {
      {"203.0.113.7", "ok: 203.0.113.7:443"},
      {"203.0.113.7:8443", "ok: 203.0.113.7:8443"},
      {"2001:db8::1", "ok: [2001:db8::1]:443"},
      {"a.test:8443", "ok: 192.0.2.1:8443"},
      {"multi.test", "ok: 192.0.2.10:443 192.0.2.11:443 192.0.2.12:443"},
      // An A query for a name with only AAAA records gets an answer without A records.
      {"v6only.test", "error: entity not found"},
      {"[2001:db8::1]:8443", "error: entity not found"},
      {"a.test:44a", "error: invalid server port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(outcome(run(resolve_server_address(c.server, unbound_text(), fixed()))), c.expected);
  }
  EXPECT_EQ(silent_.num_queries(), 0);
}

TEST_F(Bootstrap, FixedResolversServeWhenNoneIsConfigured) {
  // An unparsable configured resolver is ignored; the fixed list then holds unbound.
  const dns::PublicResolvers via_unbound{unbound_.address(), {silent_.address()}};
  EXPECT_EQ(outcome(run(resolve_server_address("a.test", std::nullopt, via_unbound))), "ok: 192.0.2.1:443");
  EXPECT_EQ(outcome(run(resolve_server_address("a.test", "not-an-address", via_unbound))), "ok: 192.0.2.1:443");
  EXPECT_EQ(silent_.num_queries(), 0);
}

TEST(BootstrapRepeats, SameAddressTwiceYieldsItOnce) {
  UdpResponder server([](std::span<const std::uint8_t> query) {
    dns::testing::Msg reply;
    reply.bytes.assign(query.begin(), query.end());
    reply.bytes[2] = 0x81;
    reply.bytes[3] = 0x80;
    reply.bytes[7] = 3;  // ANCOUNT
    reply.a_record(192, 0, 2, 7).a_record(192, 0, 2, 8).a_record(192, 0, 2, 7);
    return std::vector<UdpResponder::Datagram>{{UdpResponder::Source::kServer, std::move(reply.bytes)}};
  });
  EXPECT_EQ(outcome(run(resolve_server_address("relay.test", server.address().to_string(), {server.address(), {}}))),
            "ok: 192.0.2.7:443 192.0.2.8:443");
}

TEST_F(Bootstrap, ServerAddressesPrefersThePinnedList) {
  UpstreamConfig pinned;
  pinned.server = "missing.test";
  pinned.pinned_addresses = {{IpAddress::v4(198, 51, 100, 1), 443}};
  EXPECT_EQ(outcome(run(server_addresses(pinned, unbound_text(), fixed()))), "ok: 198.51.100.1:443");

  UpstreamConfig live;
  live.server = "a.test";
  EXPECT_EQ(outcome(run(server_addresses(live, unbound_text(), fixed()))), "ok: 192.0.2.1:443");
  live.server = "relay1:44a";
  EXPECT_EQ(outcome(run(server_addresses(live, unbound_text(), fixed()))),
            "error: server address `relay1:44a` did not resolve: invalid server port");
  live.server = "missing.test:8443";
  EXPECT_EQ(outcome(run(server_addresses(live, unbound_text(), fixed()))),
            "error: server address `missing.test:8443` did not resolve: entity not found");
}

TEST_F(Bootstrap, PinsEveryUpstreamAndPrintsItsLines) {
  ClientConfig config;
  for (const auto& [id, server] : std::vector<std::pair<std::string, std::string>>{{"literal", "203.0.113.7:8443"},
                                                                                   {"named", "multi.test"},
                                                                                   {"gone", "missing.test"},
                                                                                   {"badport", "a.test:x"},
                                                                                   {"v6", "2001:db8::1"}}) {
    UpstreamConfig u;
    u.id = id;
    u.server = server;
    config.upstreams.push_back(u);
  }
  config.dns.emplace();
  config.dns->upstream_direct = unbound_text();
  std::vector<std::string> lines;
  run(pin_server_addresses(config, fixed(), [&](std::string_view line) { lines.emplace_back(line); }));

  const std::vector<std::string> expected{
      "warn: upstream `gone` startup DNS lookup failed (entity not found); falling back to live DNS on demand",
      "warn: upstream `badport` startup DNS lookup failed (invalid server port); falling back to live DNS on demand",
      "upstream `literal` pinned to [203.0.113.7:8443]",
      "upstream `named` pinned to [192.0.2.10:443, 192.0.2.11:443, 192.0.2.12:443]",
      "upstream `v6` pinned to [[2001:db8::1]:443]",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(config.upstreams[1].pinned_addresses.size(), 3u);
  EXPECT_TRUE(config.upstreams[2].pinned_addresses.empty());
  EXPECT_TRUE(config.upstreams[3].pinned_addresses.empty());
  EXPECT_EQ(silent_.num_queries(), 0);
}

}  // namespace
}  // namespace ivek
