// The HTTP proxy:
//   - the core as tables: head scan, request parser and rewrite, authority parser;
//   - the handler on a real loopback connection, with a context built from a TOML configuration:
//     the 408 cases, the refusals (400, 403, 502, fake addresses with and without a name), direct
//     CONNECT and GET against a loopback origin, and tunnel streams through the server side of
//     ivek-cloak in this process, which records the Open frames it receives.
#include "ivek-client/proxy/http_connect.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "ivek-base/os_error.h"
#include "ivek-client/proxy/http_head.h"
#include "ivek-client/routing.h"
#include "ivek-cloak/testing/cloak_test_server.h"
#include "ivek-cloak/testing/io_threads.h"
#include "ivek-cloak/testing/loopback.h"
#include "ivek-observability/transport_counters.h"

namespace ivek {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using http::Authority;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
Authority domain(std::string name, std::uint16_t port) { return {{TargetAddress::Domain{std::move(name)}}, port}; }
Authority v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) { return {{TargetAddress::Ipv4{octets}}, port}; }
Authority v6_loopback(std::uint16_t port) {
  TargetAddress::Ipv6 ip{};
  ip.octets[15] = 1;
  return {{ip}, port};
}

// ---- the core ------------------------------------------------------------------------------

TEST(HttpHead, Scan) {
  using State = http::HeadScan::State;
  const std::string over_limit(http::kMaxHeadLen + 1, 'a');
  struct Case {
    const char* what;
    std::string received;
    http::HeadScan scan;
  };
  const Case cases[] = {
      {"nothing yet", "", {State::kNeedMore, 0}},
      {"one line", "GET / HTTP/1.1\r\n", {State::kNeedMore, 0}},
      {"bare line feeds do not end a head", "GET / HTTP/1.1\n\n", {State::kNeedMore, 0}},
      {"complete, leftover behind it", "CONNECT h HTTP/1.1\r\n\r\nhello\r\n\r\n", {State::kComplete, 22}},
      {"exactly the limit, incomplete", std::string(http::kMaxHeadLen, 'a'), {State::kNeedMore, 0}},
      {"one byte over the limit", over_limit, {State::kTooLarge, 0}},
      {"a head over the limit that is complete is still a head", over_limit + "\r\n\r\n",
       {State::kComplete, over_limit.size() + 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(http::scan_head(as_bytes(c.received)), c.scan);
  }
}

TEST(HttpHead, Authority) {
  struct Case {
    const char* what;
    std::string_view text;
    std::optional<Authority> parsed;
  };
  const Case cases[] = {
      {"user information dropped, port kept", "user:pass@example.com:81", domain("example.com", 81)},
      {"only up to the first at sign, and '@' is no host name byte", "a@b@example.com", std::nullopt},
      {"default port", "example.com", domain("example.com", 80)},
      {"surrounding white space", " \texample.com:8080 ", domain("example.com", 8080)},
      {"IPv4 literal", "192.0.2.1", v4({192, 0, 2, 1}, 80)},
      {"IPv4 literal with port", "192.0.2.1:8443", v4({192, 0, 2, 1}, 8443)},
      {"bare IPv6 literal takes the default port", "::1", v6_loopback(80)},
      {"bracketed IPv6", "[::1]", v6_loopback(80)},
      {"bracketed IPv6 with port", "[::1]:8443", v6_loopback(8443)},
      {"bracketed IPv6, port not a number", "[::1]:https", std::nullopt},
      {"bracketed IPv6, port 0", "[::1]:0", std::nullopt},
      {"bracketed IPv6, trailing text", "[::1]x", std::nullopt},
      {"brackets around IPv4", "[192.0.2.1]", std::nullopt},
      {"unclosed bracket", "[::1", std::nullopt},
      // A port that does not parse stays in the host, which is then no host name.
      {"port 0", "example.com:0", std::nullopt},
      {"port out of range", "example.com:65536", std::nullopt},
      {"highest port", "example.com:65535", domain("example.com", 65535)},
      {"signed port", "example.com:+81", std::nullopt},
      {"empty port", "example.com:", std::nullopt},
      {"split at the first colon", "a:b:81", std::nullopt},
      {"address in disguise", "167772161:81", v4({10, 0, 0, 1}, 81)},
      {"trailing dot", "example.com.:81", domain("example.com", 81)},
      {"empty", "", std::nullopt},
      {"only user information", "user@", std::nullopt},
      {"no host before the port", ":81", std::nullopt},
      {"not ASCII", "b\xc3\xa4r.example", std::nullopt},
      {"longer than a domain may be", std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                                                        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                                                        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                                                        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(http::parse_authority(c.text, 80), c.parsed);
  }
}

TEST(HttpHead, Requests) {
  struct Case {
    const char* what;
    std::string head;
    std::string leftover;
    std::optional<http::ProxyRequest> parsed;
  };
  const std::string headers = "\r\nHost: ignored.example\r\nAccept: */*\r\n\r\n";
  // What every plain request leaves with after its request line and Host field.
  const std::string tail = "Accept: */*\r\nConnection: close\r\n\r\n";
  const Case cases[] = {
      {"CONNECT in lower case without a port", "connect example.com HTTP/1.1\r\n\r\n", "\x16\x03\x01",
       http::ProxyRequest{true, domain("example.com", 443), bytes_of("\x16\x03\x01")}},
      {"CONNECT with user information and port", "CONNECT user:pw@example.com:81 HTTP/1.1\r\nHost: x\r\n\r\n", "",
       http::ProxyRequest{true, domain("example.com", 81), {}}},
      {"CONNECT to a bracketed IPv6 literal", "CONNECT [::1]:443 HTTP/1.1\r\n\r\n", "",
       http::ProxyRequest{true, v6_loopback(443), {}}},
      {"absolute URI: its authority wins over the Host field", "GET http://example.com/a?b HTTP/1.1" + headers, "body",
       http::ProxyRequest{false, domain("example.com", 80),
                          bytes_of("GET /a?b HTTP/1.1\r\nHost: example.com\r\n" + tail + "body")}},
      {"absolute URI without a path", "GET HTTP://Example.com:8080 HTTP/1.0" + headers, "",
       http::ProxyRequest{false, domain("Example.com", 8080),
                          bytes_of("GET / HTTP/1.0\r\nHost: Example.com:8080\r\n" + tail)}},
      {"absolute URI ending its authority at a query", "HEAD http://example.com?q=1 HTTP/1.1" + headers, "",
       http::ProxyRequest{false, domain("example.com", 80),
                          bytes_of("HEAD /?q=1 HTTP/1.1\r\nHost: example.com\r\n" + tail)}},
      {"fragment dropped", "GET http://example.com/a#frag HTTP/1.1" + headers, "",
       http::ProxyRequest{false, domain("example.com", 80),
                          bytes_of("GET /a HTTP/1.1\r\nHost: example.com\r\n" + tail)}},
      {"fragment right after the authority", "GET http://example.com#frag HTTP/1.1" + headers, "",
       http::ProxyRequest{false, domain("example.com", 80),
                          bytes_of("GET / HTTP/1.1\r\nHost: example.com\r\n" + tail)}},
      {"address in disguise routed and named as the address", "GET http://167772161/ HTTP/1.1" + headers, "",
       http::ProxyRequest{false, v4({10, 0, 0, 1}, 80), bytes_of("GET / HTTP/1.1\r\nHost: 10.0.0.1\r\n" + tail)}},
      {"the proxy's hop-by-hop fields and those Connection names are dropped, framing kept",
       "POST http://h/ HTTP/1.1\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive, X-Secret, "
       "Content-Length\r\nKeep-Alive: 5\r\nProxy-Authorization: Basic dTpw\r\nX-Secret: 1\r\nContent-Length: 2\r\n"
       "Accept: */*\r\n\r\n",
       "ok",
       http::ProxyRequest{false, domain("h", 80),
                          bytes_of("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n" + tail + "ok")}},
      {"origin form takes its one Host header, any case",
       "GET /x#f HTTP/1.1\r\nX-Host: other\r\nHoSt:  example.com:81 \r\nAccept: */*\r\n\r\n", "",
       http::ProxyRequest{false, domain("example.com", 81),
                          bytes_of("GET /x HTTP/1.1\r\nHost: example.com:81\r\nX-Host: other\r\n" + tail)}},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: example.com\r\n\r\n", "",
       http::ProxyRequest{false, domain("example.com", 80),
                          bytes_of("OPTIONS * HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n")}},
      {"words split on any white space", "GET\t/x\xe3\x80\x80HTTP/1.1\r\nHost: h\r\n\r\n", "",
       http::ProxyRequest{false, domain("h", 80), bytes_of("GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")}},
      {"two Host fields", "GET /x HTTP/1.1\r\nHost: a.example\r\nHost: blocked.example\r\n\r\n", "", std::nullopt},
      {"Host that is no host name", "GET /x HTTP/1.1\r\nHost: a.example\x01\r\n\r\n", "", std::nullopt},
      {"folded header line", "GET http://h/ HTTP/1.1\r\nX-A: 1\r\n  continued\r\n\r\n", "", std::nullopt},
      {"bare CR inside a value", "GET http://h/ HTTP/1.1\r\nX-A: 1\rHost: evil\r\n\r\n", "", std::nullopt},
      {"header line without a colon", "GET http://h/ HTTP/1.1\r\nX-A\r\n\r\n", "", std::nullopt},
      {"origin form without Host", "GET /x HTTP/1.1\r\nAccept: */*\r\n\r\n", "", std::nullopt},
      {"a space before the colon is no Host header", "GET /x HTTP/1.1\r\nHost : h\r\n\r\n", "", std::nullopt},
      {"Host value that does not parse", "GET /x HTTP/1.1\r\nHost: [::1\r\n\r\n", "", std::nullopt},
      {"encrypted web scheme", "GET https://example.com/ HTTP/1.1" + headers, "", std::nullopt},
      {"relative target", "GET example.com/ HTTP/1.1" + headers, "", std::nullopt},
      {"CONNECT target that does not parse", "CONNECT [::1]:x HTTP/1.1\r\n\r\n", "", std::nullopt},
      {"two words", "GET /\r\nHost: h\r\n\r\n", "", std::nullopt},
      {"four words", "GET / HTTP/1.1 x\r\nHost: h\r\n\r\n", "", std::nullopt},
      {"version without slash", "GET / HTTP1.1\r\nHost: h\r\n\r\n", "", std::nullopt},
      {"version in lower case", "GET / http/1.1\r\nHost: h\r\n\r\n", "", std::nullopt},
      {"head not UTF-8", "GET /\xff HTTP/1.1\r\nHost: h\r\n\r\n", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(http::parse_request(c.head, as_bytes(c.leftover)), c.parsed);
  }
}

// ---- the handler on real connections ---------------------------------------------------------

constexpr std::string_view kServerHello = "hello from the server";

// The server side of the tunnel: confirms every stream with one message, then echoes what follows.
asio::awaitable<void> confirm_then_echo(ServerStream s) {
  if (!co_await s.stream.send(as_bytes(kServerHello))) co_return;
  while (auto m = co_await s.stream.receive()) {
    if (m->kind != StreamMessage::Kind::kData) break;
    if (!co_await s.stream.send(m->data)) co_return;
  }
  (void)co_await s.stream.shutdown();
}

// A loopback port with nothing listening: connections to it are refused at once.
std::uint16_t refused_port(asio::io_context& io) {
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

std::string upstream_toml(std::string_view id, std::uint16_t port, std::string_view reality_public_key) {
  return "[[upstreams]]\nid = \"" + std::string(id) + "\"\nserver = \"127.0.0.1:" + std::to_string(port) +
         "\"\nsni = \"" + std::string(testing::kCloakTestServerName) + "\"\nuuid = \"" +
         std::string(testing::kCloakTestUser) +
         "\"\nmode = \"reality\"\nmasquerade_domain = \"www.masquerade.example\"\nreality_public_key = \"" +
         std::string(reality_public_key) + "\"\n";
}

class WebProxy : public ::testing::Test {
 protected:
  WebProxy() {
    // Flag 0x20: the client waits for each CONNECT stream's first message.
    server.settings().caps->flags |= 0x20;
    const std::string toml = "default_upstream = \"edge\"\n" + upstream_toml("edge", server.port(), server.reality_public_key()) +
                             upstream_toml("dead", refused_port(rt.io()), server.reality_public_key()) +
                             "[routing]\ndefault_action = { kind = \"direct\" }\n"
                             "[[routing.rules]]\nmatch_domain_exact = [\"blocked.example\"]\n"
                             "action = { kind = \"block\" }\n"
                             "[[routing.rules]]\nmatch_domain_suffix = [\"tunnel.example\"]\n"
                             "action = { kind = \"proxy\", upstream = \"edge\" }\n"
                             "[[routing.rules]]\nmatch_domain_exact = [\"dead.example\"]\n"
                             "action = { kind = \"proxy\", upstream = \"dead\" }\n";
    auto config = load_client_config(toml, [](std::string_view) {});
    EXPECT_TRUE(config.has_value()) << config.error();
    auto rules = RuleSet::compile(config->routing, config->upstream_ids(), config->default_upstream);
    EXPECT_TRUE(rules.has_value()) << rules.error();

    PoolEnvironment env;
    // Nothing answers DNS here; no lookup may leave the machine.
    env.public_resolvers = {.primary = {IpAddress::v4(127, 0, 0, 1), 9}, .fallbacks = {}};
    // Short ticks let the heartbeats of closed connections end soon after a test.
    env.heartbeat = {.interval = 50ms, .pong_deadline = 5s};
    context.pools = build_pool_table(*config, env);
    context.config = std::make_shared<const ClientConfig>(std::move(*config));
    context.rule_set = std::make_shared<const RuleSet>(std::move(*rules));
    context.fake_ips = fake_ips;
    context.route_log = std::make_shared<const RouteLog>();
  }

  // A client connection with the handler serving its other end on a strand of its own.
  struct Served {
    tcp::socket client;
    std::future<std::expected<void, IoError>> outcome;
  };
  Served serve() {
    auto [client, accepted] = testing::socket_pair(rt.io());
    auto task = [](tcp::socket s, const InboundContext& c) -> asio::awaitable<std::expected<void, IoError>> {
      auto r = co_await serve_web_proxy(s, c);
      co_return r;
    };
    auto outcome = asio::co_spawn(asio::make_strand(rt.io()), task(std::move(accepted), context), asio::use_future);
    return {std::move(client), std::move(outcome)};
  }

  // Everything the proxy writes until it closes the connection.
  static std::string read_to_end(tcp::socket& s) {
    std::string out;
    std::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    EXPECT_EQ(ec, asio::error::eof);
    return out;
  }
  static std::string read_exactly(tcp::socket& s, std::size_t n) {
    std::string out(n, '\0');
    std::error_code ec;
    asio::read(s, asio::buffer(out), ec);
    EXPECT_FALSE(ec) << ec.message();
    return out;
  }
  static std::expected<void, IoError> outcome_of(Served& served) {
    EXPECT_EQ(served.outcome.wait_for(30s), std::future_status::ready);
    return served.outcome.get();
  }

  testing::IoThreads rt;
  // The server side of the tunnel in this process; it keeps every Open frame it received.
  testing::CloakTestServer server{rt.io(), confirm_then_echo};
  std::shared_ptr<dns::FakeIpTable> fake_ips = std::make_shared<dns::FakeIpTable>();
  InboundContext context;
};

TEST_F(WebProxy, HeadNotReadGets408) {
  struct Case {
    const char* what;
    std::string sent;
    bool close_after;
  };
  const Case cases[] = {
      {"more than 8192 bytes without the end of a head", "GET / HTTP/1.1\r\n" + std::string(8193 - 16, 'a'), false},
      {"client ends its side before the head is complete", "GET / HTTP/1.1\r\nHost: h\r\n", true},
      {"silent client, after the 5 s deadline", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Served s = serve();
    asio::write(s.client, asio::buffer(c.sent));
    if (c.close_after) s.client.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(read_to_end(s.client), http::kRequestTimeout);
    EXPECT_TRUE(outcome_of(s).has_value());
  }
}

TEST_F(WebProxy, RefusalsEndQuietly) {
  const IpAddress named =
      *fake_ips->assign("blocked.example", fake_ips->ttl_secs(), std::chrono::steady_clock::now());
  const std::string unnamed = "198.19.255.1";
  struct Case {
    const char* what;
    std::string request;
    std::string_view response;
  };
  const Case cases[] = {
      {"origin form without Host", "GET /x HTTP/1.1\r\nAccept: */*\r\n\r\n", http::kBadRequest},
      {"encrypted web scheme", "GET https://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n", http::kBadRequest},
      {"bracketed IPv6 literal", "CONNECT [::1]:443 HTTP/1.1\r\n\r\n", http::kBadGateway},
      {"fake address nobody was given", "CONNECT " + unnamed + ":443 HTTP/1.1\r\n\r\n", http::kBadGateway},
      {"blocked name", "GET http://blocked.example/ HTTP/1.1\r\n\r\n", http::kForbidden},
      {"fake address routed by its name", "CONNECT " + named.to_string() + ":443 HTTP/1.1\r\n\r\n", http::kForbidden},
      {"blocked name with a trailing dot", "CONNECT blocked.example.:443 HTTP/1.1\r\n\r\n", http::kForbidden},
      {"name cut short by a NUL", std::string("GET /x HTTP/1.1\r\nHost: a.blocked.example\0.x\r\n\r\n", 47),
       http::kBadRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Served s = serve();
    asio::write(s.client, asio::buffer(c.request));
    EXPECT_EQ(read_to_end(s.client), c.response);
    // The refusal lingers for the client's end, at most a short while; this client ends at once.
    s.client.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(outcome_of(s).has_value());
  }
}

// A refusal while the client's body is still unread: a plain close would go out as a reset, which
// may destroy the answer at the client. The answer must arrive whole and end in an orderly end of
// stream, and the handler ends once the client is done.
TEST_F(WebProxy, RefusalWithUnreadBodyEndsInAnOrderlyClose) {
  const std::string body(64 * 1024, 'b');
  struct Case {
    const char* what;
    std::string head;
    std::string_view response;
  };
  const Case cases[] = {
      {"blocked", "POST http://blocked.example/ HTTP/1.1\r\nContent-Length: 65536\r\n\r\n", http::kForbidden},
      {"malformed", "POST /x HTTP/1.1\r\nContent-Length: 65536\r\n\r\n", http::kBadRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Served s = serve();
    asio::write(s.client, asio::buffer(c.head + body));
    EXPECT_EQ(read_to_end(s.client), c.response);
    s.client.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(outcome_of(s).has_value());
  }
}

TEST_F(WebProxy, DirectConnectAnswersBeforeConnecting) {
  // Nothing listens on the target: the 200 must already be out when the attempt fails.
  const std::uint16_t port = refused_port(rt.io());
  Served s = serve();
  asio::write(s.client, asio::buffer("CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(read_to_end(s.client), http::kConnectionEstablished);
  const auto outcome = outcome_of(s);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code, asio::error::connection_refused) << outcome.error().message;
}

TEST_F(WebProxy, DirectRequestsReachTheOriginRewrittenAndFirst) {
  struct Case {
    const char* what;
    std::string head;  // {port} stands for the origin's port
    std::string origin_sees;
    std::string client_sees;
  };
  const Case cases[] = {
      {"absolute URI", "GET http://127.0.0.1:{port}/a?b HTTP/1.1\r\nHost: x\r\n\r\n",
       "GET /a?b HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\nearly", ""},
      {"origin form", "GET /x HTTP/1.1\r\nhost: 127.0.0.1:{port}\r\n\r\n",
       "GET /x HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\nearly", ""},
      {"CONNECT: the bytes behind the head come first", "CONNECT 127.0.0.1:{port} HTTP/1.1\r\n\r\n", "early",
       std::string(http::kConnectionEstablished)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tcp::acceptor origin(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string port = std::to_string(origin.local_endpoint().port());
    const auto with_port = [&](std::string text) {
      for (std::size_t at; (at = text.find("{port}")) != std::string::npos;) text.replace(at, 6, port);
      return text;
    };
    Served s = serve();
    asio::write(s.client, asio::buffer(with_port(c.head) + "early"));
    tcp::socket upstream = origin.accept();
    EXPECT_EQ(read_exactly(upstream, with_port(c.origin_sees).size()), with_port(c.origin_sees));
    EXPECT_EQ(read_exactly(s.client, c.client_sees.size()), c.client_sees);
    // Later bytes follow, and the answer flows back until both sides are done.
    asio::write(s.client, asio::buffer(std::string_view("later")));
    s.client.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(read_to_end(upstream), "later");
    asio::write(upstream, asio::buffer(std::string_view("answer")));
    upstream.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(read_to_end(s.client), "answer");
    const auto outcome = outcome_of(s);
    EXPECT_TRUE(outcome.has_value()) << outcome.error().message;
  }
}

TEST_F(WebProxy, TunnelCarriesTheFirstBytesInTheOpenFrame) {
  struct Case {
    const char* what;
    std::string head;
    std::uint16_t port;
    std::string initial_data;  // the Open frame's
    std::string client_sees;   // before the server's first message
  };
  // A ClientHello right behind the head; with the head it fits one read, so all of it is leftover.
  const std::string burst(512, '\x16');
  const Case cases[] = {
      {"CONNECT", "CONNECT www.tunnel.example HTTP/1.1\r\n\r\n", 443, burst, std::string(http::kConnectionEstablished)},
      {"origin form", "GET /x HTTP/1.1\r\nHost: www.tunnel.example:81\r\n\r\n", 81,
       "GET /x HTTP/1.1\r\nHost: www.tunnel.example:81\r\nConnection: close\r\n\r\n" + burst, ""},
  };
  std::size_t streams = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t sent_before = transport_counters().get(Counter::data_bytes_sent);
    Served s = serve();
    asio::write(s.client, asio::buffer(c.head + burst));
    const auto open = server.open_request(streams++);
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(open->target, TargetAddress{TargetAddress::Domain{"www.tunnel.example"}});
    EXPECT_EQ(open->port, c.port);
    EXPECT_EQ(open->initial_data, bytes_of(c.initial_data));
    // For CONNECT the server's confirmation comes right after the 200.
    EXPECT_EQ(read_exactly(s.client, c.client_sees.size() + kServerHello.size()), c.client_sees + std::string(kServerHello));
    EXPECT_GE(transport_counters().get(Counter::data_bytes_sent) - sent_before, c.initial_data.size());
    asio::write(s.client, asio::buffer(std::string_view("ping")));
    EXPECT_EQ(read_exactly(s.client, 4), "ping");
    s.client.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(read_to_end(s.client), "");
    const auto outcome = outcome_of(s);
    EXPECT_TRUE(outcome.has_value()) << outcome.error().message;
  }
}

TEST_F(WebProxy, FailedOpenIsReportedWithoutAnAnswer) {
  Served s = serve();
  asio::write(s.client, asio::buffer(std::string_view("GET http://dead.example/ HTTP/1.1\r\n\r\n")));
  EXPECT_EQ(read_to_end(s.client), "");
  const auto outcome = outcome_of(s);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().message.starts_with("open stream failed: open HTTP proxy stream: tunnel(dead) failed: "))
      << outcome.error().message;
}

}  // namespace
}  // namespace ivek
