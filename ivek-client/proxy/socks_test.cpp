// The SOCKS5 server:
//   - the negotiation parsers, the replies and the UDP datagram header as tables of bytes;
//   - the handler on a real loopback connection: every refusal with its reply bytes and error,
//     fake addresses, block and direct routes;
//   - the tunnel path against the companion server's own stream handlers in this process (a real
//     cloak connection, real loopback targets): CONNECT with and without early data, a failing
//     upstream, and UDP ASSOCIATE with a UDP echo, its drop rules, its end and scripted servers
//     that misbehave before the association is ready.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ivek-client/config/config.h"
#include "ivek-client/routing.h"
#include "ivek-client/proxy/socks.h"
#include "ivek-client/proxy/socks_codec.h"
#include "ivek-client/upstream/upstream_pool.h"
#include "ivek-cloak/testing/cloak_test_server.h"
#include "ivek-cloak/testing/io_threads.h"
#include "ivek-cloak/testing/loopback.h"
#include "ivek-server/server_stream.h"

namespace ivek {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using Bytes8 = std::vector<std::uint8_t>;
namespace s5 = socks5;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

Bytes8 bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
Bytes8 cat(std::initializer_list<Bytes8> parts) {
  Bytes8 out;
  for (const Bytes8& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes8 be16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

TargetAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {TargetAddress::Ipv4{{a, b, c, d}}};
}
TargetAddress domain(std::string name) { return {TargetAddress::Domain{std::move(name)}}; }

const Bytes8 kLoopbackV6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// ---- the core ------------------------------------------------------------------------------

TEST(Socks5Codec, Greeting) {
  struct Case {
    const char* what;
    Bytes8 in;
    s5::GreetingParse want;
  };
  const Case cases[] = {
      {"nothing yet", {}, s5::NeedMore{2}},
      {"version only", {5}, s5::NeedMore{2}},
      {"methods missing", {5, 2, 0}, s5::NeedMore{4}},
      {"no authentication offered", {5, 1, 0}, s5::Greeting{0x00, 3}},
      {"among others", {5, 3, 2, 1, 0}, s5::Greeting{0x00, 5}},
      {"username/password only", {5, 1, 2}, s5::Greeting{0xFF, 3}},
      {"no methods at all", {5, 0}, s5::Greeting{0xFF, 2}},
      {"SOCKS4", {4, 1, 0}, s5::Refusal{}},
      {"the request behind it is not consumed", {5, 1, 0, 5, 1, 0, 1}, s5::Greeting{0x00, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(s5::parse_greeting(c.in), c.want);
  }
}

TEST(Socks5Codec, Request) {
  const s5::Refusal invalid{s5::Reply::kGeneralFailure, "invalid SOCKS5 request"};
  const Bytes8 connect_v4 = {5, 1, 0, 1, 127, 0, 0, 1, 0x01, 0xbb};
  struct Case {
    const char* what;
    Bytes8 in;
    s5::RequestParse want;
  };
  const Case cases[] = {
      {"header incomplete", {5, 1, 0}, s5::NeedMore{4}},
      {"IPv4 incomplete", {5, 1, 0, 1, 127, 0}, s5::NeedMore{10}},
      {"port incomplete", {5, 1, 0, 1, 127, 0, 0, 1, 0x01}, s5::NeedMore{10}},
      {"CONNECT IPv4", connect_v4, s5::Request{s5::Command::kConnect, v4(127, 0, 0, 1), 443, 10}},
      {"early data behind it is not consumed", cat({connect_v4, bytes_of("GET /")}),
       s5::Request{s5::Command::kConnect, v4(127, 0, 0, 1), 443, 10}},
      {"UDP ASSOCIATE", {5, 3, 0, 1, 0, 0, 0, 0, 0, 0},
       s5::Request{s5::Command::kUdpAssociate, v4(0, 0, 0, 0), 0, 10}},
      {"domain length missing", {5, 1, 0, 3}, s5::NeedMore{5}},
      {"domain incomplete", {5, 1, 0, 3, 3, 'a'}, s5::NeedMore{10}},
      {"domain", cat({{5, 1, 0, 3, 3}, bytes_of("a.b"), be16(80)}),
       s5::Request{s5::Command::kConnect, domain("a.b"), 80, 10}},
      {"an address sent as a name arrives as the address", cat({{5, 1, 0, 3, 4}, bytes_of("10.1"), be16(80)}),
       s5::Request{s5::Command::kConnect, v4(10, 0, 0, 1), 80, 11}},
      {"trailing dot dropped", cat({{5, 1, 0, 3, 4}, bytes_of("a.b."), be16(80)}),
       s5::Request{s5::Command::kConnect, domain("a.b"), 80, 11}},
      {"name with a NUL, refused once the port is read",
       cat({{5, 1, 0, 3, 3}, bytes_of(std::string("a\0b", 3)), be16(80)}),
       s5::Refusal{s5::Reply::kHostUnreachable, std::nullopt}},
      {"UTF-8 name is no host name", {5, 1, 0, 3, 2, 0xc3, 0xa9, 0, 80},
       s5::Refusal{s5::Reply::kHostUnreachable, std::nullopt}},
      {"UDP ASSOCIATE's unused address is not judged", cat({{5, 3, 0, 3, 1}, bytes_of("\n"), be16(0)}),
       s5::Request{s5::Command::kUdpAssociate, domain("\n"), 0, 8}},
      {"IPv6", cat({{5, 1, 0, 4}, kLoopbackV6, be16(8080)}),
       s5::Request{s5::Command::kConnect, {TargetAddress::Ipv6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}},
                   8080, 22}},
      {"IPv6 incomplete", cat({{5, 1, 0, 4}, Bytes8(15, 0)}), s5::NeedMore{22}},
      {"request version 4", {4, 1, 0, 1}, invalid},
      {"reserved byte 1", {5, 1, 1, 1}, invalid},
      {"BIND", {5, 2, 0, 1}, s5::Refusal{s5::Reply::kCommandNotSupported, std::nullopt}},
      {"command 0", {5, 0, 0, 1}, s5::Refusal{s5::Reply::kCommandNotSupported, std::nullopt}},
      {"command is checked before the address type", {5, 9, 0, 5},
       s5::Refusal{s5::Reply::kCommandNotSupported, std::nullopt}},
      {"address type 5", {5, 1, 0, 5},
       s5::Refusal{s5::Reply::kAddressTypeNotSupported, "unsupported SOCKS5 ATYP 0x05"}},
      {"address type 0x0a in lower-case hex", {5, 1, 0, 0x0a},
       s5::Refusal{s5::Reply::kAddressTypeNotSupported, "unsupported SOCKS5 ATYP 0x0a"}},
      {"address type 2", {5, 3, 0, 2},
       s5::Refusal{s5::Reply::kAddressTypeNotSupported, "unsupported SOCKS5 ATYP 0x02"}},
      {"domain length 0", {5, 1, 0, 3, 0}, s5::Refusal{std::nullopt, "invalid SOCKS5 domain length"}},
      {"domain not UTF-8", {5, 1, 0, 3, 2, 0xc3, 0x28, 0, 80},
       s5::Refusal{std::nullopt, "invalid UTF-8 in SOCKS5 domain"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(s5::parse_request(c.in), c.want);
  }
}

TEST(Socks5Codec, Replies) {
  const auto general_failure = s5::failure_reply(s5::Reply::kGeneralFailure);
  EXPECT_EQ(Bytes8(general_failure.begin(), general_failure.end()), (Bytes8{5, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(s5::failure_reply(s5::Reply::kAddressTypeNotSupported)[1], 0x08);
  EXPECT_EQ(s5::method_reply(0xFF), (std::array<std::uint8_t, 2>{5, 0xFF}));
  EXPECT_EQ(s5::success_reply({IpAddress::v4(127, 0, 0, 1), 0}), (Bytes8{5, 0, 0, 1, 127, 0, 0, 1, 0, 0}));
  EXPECT_EQ(s5::success_reply({IpAddress::v4(127, 0, 0, 1), 50000}), (Bytes8{5, 0, 0, 1, 127, 0, 0, 1, 0xc3, 0x50}));
  const SocketAddress v6 = {*parse_ip_address("::1"), 1080};
  EXPECT_EQ(s5::success_reply(v6), cat({{5, 0, 0, 4}, kLoopbackV6, be16(1080)}));
}

TEST(Socks5Codec, UdpDatagram) {
  const Bytes8 to_v4 = {0, 0, 0, 1, 127, 0, 0, 1, 0, 53};
  struct Case {
    const char* what;
    Bytes8 in;
    std::optional<TargetAddress> target;  // nullopt: dropped
    std::uint16_t port = 0;
    std::string payload;
  };
  const Case cases[] = {
      {"IPv4", cat({to_v4, bytes_of("hi")}), v4(127, 0, 0, 1), 53, "hi"},
      {"empty payload", to_v4, v4(127, 0, 0, 1), 53, ""},
      {"reserved bytes are not checked", cat({{0x12, 0x34}, Bytes8(to_v4.begin() + 2, to_v4.end()), bytes_of("x")}),
       v4(127, 0, 0, 1), 53, "x"},
      {"domain", cat({{0, 0, 0, 3, 4}, bytes_of("a.io"), be16(443), bytes_of("q")}), domain("a.io"), 443, "q"},
      {"IPv6", cat({{0, 0, 0, 4}, kLoopbackV6, be16(1), bytes_of("6")}),
       TargetAddress{TargetAddress::Ipv6{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}}, 1, "6"},
      {"empty", {}, std::nullopt},
      {"shorter than its header", {0, 0, 0}, std::nullopt},
      {"fragment 1", {0, 0, 1, 1, 127, 0, 0, 1, 0, 53, 'x'}, std::nullopt},
      {"address type 2", {0, 0, 0, 2, 127, 0, 0, 1, 0, 53}, std::nullopt},
      {"address cut short", {0, 0, 0, 1, 127, 0, 0}, std::nullopt},
      {"port cut short", {0, 0, 0, 1, 127, 0, 0, 1, 0}, std::nullopt},
      {"domain length 0", {0, 0, 0, 3, 0, 0, 53}, std::nullopt},
      {"domain beyond the datagram", {0, 0, 0, 3, 9, 'a', 'b', 0, 53}, std::nullopt},
      {"address sent as a name", cat({{0, 0, 0, 3, 9}, bytes_of("167772161"), be16(53), bytes_of("q")}),
       v4(10, 0, 0, 1), 53, "q"},
      {"name that is no host name", cat({{0, 0, 0, 3, 3}, bytes_of("a b"), be16(53)}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parsed = s5::parse_udp_datagram(c.in);
    ASSERT_EQ(parsed.has_value(), c.target.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->target, *c.target);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(std::string(parsed->payload.begin(), parsed->payload.end()), c.payload);
  }
}

TEST(Socks5Codec, UdpReply) {
  const Bytes8 payload = bytes_of("pong");
  EXPECT_EQ(s5::build_udp_reply(v4(10, 0, 0, 1), 53, payload), cat({{0, 0, 0, 1, 10, 0, 0, 1, 0, 53}, payload}));
  EXPECT_EQ(s5::build_udp_reply(domain("a.io"), 443, payload),
            cat({{0, 0, 0, 3, 4}, bytes_of("a.io"), be16(443), payload}));
  EXPECT_EQ(s5::build_udp_reply({TargetAddress::Ipv6{}}, 1, {}), cat({{0, 0, 0, 4}, Bytes8(16, 0), be16(1)}));
  EXPECT_EQ(s5::build_udp_reply(domain(std::string(255, 'a')), 1, {})->size(), 4u + 1 + 255 + 2);
  EXPECT_EQ(s5::build_udp_reply(domain(std::string(256, 'a')), 1, payload),
            std::unexpected(std::string("domain too long for SOCKS5")));
}

// ---- peers and a client -----------------------------------------------------------------------

// Closes `socket` on its strand, so never while its task uses it, and waits until it is closed.
template <typename Socket>
void close_on_executor(Socket& socket) {
  std::promise<void> closed;
  asio::post(socket.get_executor(), [&] {
    std::error_code ignored;
    socket.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
}

// A TCP echo on loopback.
class TcpEcho {
 public:
  explicit TcpEcho(asio::io_context& io)
      : acceptor_(asio::make_strand(io), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached);
  }
  ~TcpEcho() { close_on_executor(acceptor_); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(kNoThrow);
      if (ec) co_return;
      // The accepted socket shares the acceptor's strand; its echo runs there too.
      const auto executor = s.get_executor();
      asio::co_spawn(executor, testing::echo_stream(std::move(s)), asio::detached);
    }
  }
  tcp::acceptor acceptor_;
};

// A UDP echo on loopback.
class UdpEcho {
 public:
  explicit UdpEcho(asio::io_context& io)
      : socket_(asio::make_strand(io), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(socket_.get_executor(), loop(), asio::detached);
  }
  ~UdpEcho() { close_on_executor(socket_); }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  asio::awaitable<void> loop() {
    std::array<std::uint8_t, 2048> buf{};
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from, kNoThrow);
      if (ec) co_return;
      auto [sec, sn] = co_await socket_.async_send_to(asio::buffer(buf.data(), n), from, kNoThrow);
      if (sec) co_return;
    }
  }
  udp::socket socket_;
};

constexpr std::uint32_t kScriptedAssocId = 7;

// How the upstream answers a UDP association.
enum class UdpScript : std::uint8_t {
  kServe,             // the companion server's own handler: a real UDP socket
  kEarlyDatagram,     // ready, a datagram at once, then every datagram frame sent back as it came
  kCloseBeforeReady,  // ends the stream without a word
  kCapsInsteadOfReady,
  kSilent,            // accepts the stream and never answers
};

asio::awaitable<void> scripted_association(MuxStream stream, UdpScript script) {
  if (script == UdpScript::kCloseBeforeReady) {
    auto shut = co_await stream.shutdown();
    (void)shut;
    co_return;
  }
  if (script == UdpScript::kSilent) {
    auto m = co_await stream.receive();  // holds the stream until the client gives it up
    (void)m;
    co_return;
  }
  ControlFrame first{ControlFrame::UdpAssocReady{kScriptedAssocId}};
  if (script == UdpScript::kCapsInsteadOfReady) first.value = default_server_caps();
  auto sent = co_await stream.send(*encode_control(first));
  if (!sent || script == UdpScript::kCapsInsteadOfReady) co_return;
  const DatagramFrame early{kScriptedAssocId, v4(192, 0, 2, 1), 9, bytes_of("early")};
  sent = co_await stream.send(*encode_datagram(early));
  while (sent) {
    auto m = co_await stream.receive();
    if (!m || m->kind != StreamMessage::Kind::kData) co_return;
    sent = co_await stream.send(m->data);
  }
}

// The companion server's own stream handlers for Connect and UdpAssociate (private targets
// allowed), or the scripted association that `script` names.
asio::awaitable<void> serve_stream(ServerStream s, std::shared_ptr<const std::atomic<UdpScript>> script) {
  const StreamPolicy policy{.allow_private_targets = true};
  if (s.request.command == OpenRequest::Command::Connect) {
    co_await serve_connect(std::move(s.stream), std::move(s.request), policy);
  } else if (const UdpScript udp = *script; udp == UdpScript::kServe) {
    co_await serve_udp_association(std::move(s.stream), policy);
  } else {
    co_await scripted_association(std::move(s.stream), udp);
  }
}

// ---- the client side ------------------------------------------------------------------------

constexpr auto kWait = 20s;
// Route lines and pool diagnostics are not what these tests look at.
const WarningSink kQuiet = [](std::string_view) {};  // generous: sanitizer builds on two cores

// Blocking reads with a bound, on the socket's descriptor (Asio's own blocking reads wait
// forever).
bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) == 1;
}

Bytes8 read_exactly(tcp::socket& s, std::size_t len) {
  Bytes8 out(len);
  std::size_t have = 0;
  while (have < len && wait_readable(s.native_handle())) {
    const ssize_t n = ::recv(s.native_handle(), out.data() + have, len - have, 0);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

// Everything until the server closes.
Bytes8 read_to_eof(tcp::socket& s) {
  Bytes8 out;
  std::array<std::uint8_t, 4096> buf{};
  while (wait_readable(s.native_handle())) {
    const ssize_t n = ::recv(s.native_handle(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
  return out;
}

std::optional<Bytes8> receive_datagram(udp::socket& s) {
  if (!wait_readable(s.native_handle())) return std::nullopt;
  Bytes8 buf(65536);
  const ssize_t n = ::recv(s.native_handle(), buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

void send_all(tcp::socket& s, const Bytes8& bytes) { asio::write(s, asio::buffer(bytes)); }

const Bytes8 kGreeting = {5, 1, 0};
const Bytes8 kMethodAccepted = {5, 0};
Bytes8 connect_request(const Bytes8& address, std::uint16_t port) { return cat({{5, 1, 0}, address, be16(port)}); }
Bytes8 ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {1, a, b, c, d}; }
Bytes8 failure(std::uint8_t code) { return {5, code, 0, 1, 0, 0, 0, 0, 0, 0}; }
const Bytes8 kTunnelSuccess = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
const Bytes8 kDirectSuccess = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};

asio::awaitable<std::expected<void, IoError>> serve(tcp::socket socket, std::shared_ptr<const InboundContext> context) {
  auto served = co_await serve_socks5(socket, *context);
  co_return served;
}

// One connection to the handler, which runs on a strand of its own as the listener runs it; the
// handler's socket is closed when it ends.
struct Session {
  tcp::socket client;
  std::future<std::expected<void, IoError>> result;

  // The handler's outcome: "" for a normal end, else its error text.
  std::string outcome() {
    if (result.wait_for(kWait) != std::future_status::ready) return "still running";
    auto r = result.get();
    return r ? "" : r.error().message;
  }
};

class SocksTest : public ::testing::Test {
 protected:
  testing::IoThreads rt;
  std::shared_ptr<std::atomic<UdpScript>> udp_script = std::make_shared<std::atomic<UdpScript>>(UdpScript::kServe);
  // The companion server's side of the cloak protocol in this process; it records every Open frame.
  testing::CloakTestServer upstream{rt.io(), [script = udp_script](ServerStream s) { return serve_stream(std::move(s), script); }};
  TcpEcho direct_echo{rt.io()};
  TcpEcho tunnel_echo{rt.io()};
  // A port nothing listens on (routed direct, like the direct echo's).
  const std::uint16_t closed_port = [this] {
    tcp::acceptor a(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
  }();
  std::shared_ptr<dns::FakeIpTable> fake_ips = std::make_shared<dns::FakeIpTable>();

  // The client's shared objects from a configuration file: one reality upstream `edge` (this
  // process's server, or `upstream_port`), block for blocked.test, direct for the direct echo's
  // port and the closed port, the tunnel for everything else.
  std::shared_ptr<const InboundContext> context(std::uint64_t zero_rtt_max = 1024,
                                                std::optional<std::uint16_t> upstream_port = std::nullopt) {
    const std::uint16_t port = upstream_port.value_or(upstream.port());
    const std::string text = "zero_rtt_max = " + std::to_string(zero_rtt_max) +
                             "\n"
                             "[[upstreams]]\n"
                             "id = \"edge\"\n"
                             "server = \"127.0.0.1:" +
                             std::to_string(port) +
                             "\"\n"
                             "sni = \"" +
                             std::string(testing::kCloakTestServerName) +
                             "\"\n"
                             "uuid = \"" +
                             std::string(testing::kCloakTestUser) +
                             "\"\n"
                             "mode = \"reality\"\n"
                             "masquerade_domain = \"www.masquerade.example\"\n"
                             "reality_public_key = \"" +
                             upstream.reality_public_key() +
                             "\"\n"
                             "verify_cert = false\n"
                             "[routing]\n"
                             "default_action = { kind = \"proxy\", upstream = \"edge\" }\n"
                             "[[routing.rules]]\n"
                             "match_domain_exact = [\"blocked.test\"]\n"
                             "action = { kind = \"block\" }\n"
                             "[[routing.rules]]\n"
                             "match_port = [" +
                             std::to_string(direct_echo.port()) + ", " + std::to_string(closed_port) +
                             "]\n"
                             "action = { kind = \"direct\" }\n";
    auto config = load_client_config(text, kQuiet);
    EXPECT_TRUE(config.has_value()) << config.error();
    config->upstreams.at(0).pinned_addresses = {{IpAddress::v4(127, 0, 0, 1), port}};
    auto rules = RuleSet::compile(config->routing, config->upstream_ids(), config->default_upstream);
    EXPECT_TRUE(rules.has_value()) << rules.error();

    PoolEnvironment env;
    // Nothing answers DNS here; no lookup leaves the machine.
    env.public_resolvers = {.primary = {IpAddress::v4(127, 0, 0, 1), 9}, .fallbacks = {}};
    env.diag = kQuiet;
    // Short heartbeat ticks end the heartbeats of closed connections soon after a test.
    env.heartbeat = {.interval = 50ms, .pong_deadline = 5s};

    auto ctx = std::make_shared<InboundContext>();
    ctx->config = std::make_shared<const ClientConfig>(std::move(*config));
    ctx->pools = build_pool_table(*ctx->config, env);
    ctx->rule_set = std::make_shared<const RuleSet>(std::move(*rules));
    ctx->fake_ips = fake_ips;
    ctx->route_log = std::make_shared<const RouteLog>(kQuiet);
    return ctx;
  }

  Session start(std::shared_ptr<const InboundContext> ctx) {
    auto [client, server] = testing::socket_pair(rt.io());
    auto result =
        asio::co_spawn(asio::make_strand(rt.io()), serve(std::move(server), std::move(ctx)), asio::use_future);
    return {std::move(client), std::move(result)};
  }

};

// ---- negotiation and CONNECT without a tunnel -------------------------------------------------

TEST_F(SocksTest, RefusalsAndRoutesWithoutATunnel) {
  const IpAddress blocked_fake =
      *fake_ips->assign("blocked.test", fake_ips->ttl_secs(), std::chrono::steady_clock::now());
  const Bytes8 blocked_fake_v4 = ipv4(blocked_fake.bytes[0], blocked_fake.bytes[1], blocked_fake.bytes[2],
                                      blocked_fake.bytes[3]);
  struct Case {
    const char* what;
    Bytes8 sent;
    bool half_close;  // the client ends its sending direction after `sent`
    Bytes8 replies;   // everything the client receives before the connection closes
    std::string outcome;  // "*": any error
  };
  const Case cases[] = {
      {"only username/password offered", {5, 1, 2}, false, {5, 0xFF}, ""},
      {"greeting of SOCKS4", {4, 1, 0}, false, {}, ""},
      {"reserved byte 1", cat({kGreeting, {5, 1, 1, 1, 127, 0, 0, 1, 0, 80}}), false,
       cat({kMethodAccepted, failure(0x01)}), "invalid SOCKS5 request"},
      {"BIND", cat({kGreeting, {5, 2, 0, 1, 127, 0, 0, 1, 0, 80}}), false, cat({kMethodAccepted, failure(0x07)}), ""},
      {"address type 5", cat({kGreeting, {5, 1, 0, 5}}), false, cat({kMethodAccepted, failure(0x08)}),
       "unsupported SOCKS5 ATYP 0x05"},
      {"domain length 0", cat({kGreeting, {5, 1, 0, 3, 0}}), false, kMethodAccepted, "invalid SOCKS5 domain length"},
      {"domain not UTF-8", cat({kGreeting, {5, 1, 0, 3, 1, 0xff, 0, 80}}), false, kMethodAccepted,
       "invalid UTF-8 in SOCKS5 domain"},
      {"end of input in the greeting", {5, 2, 0}, true, {}, "early eof"},
      {"end of input in the address", cat({kGreeting, {5, 1, 0, 1, 127}}), true, kMethodAccepted, "early eof"},
      {"IPv6 target", cat({kGreeting, connect_request(cat({{4}, kLoopbackV6}), 80)}), false,
       cat({kMethodAccepted, failure(0x04)}), ""},
      {"fake address without a name", cat({kGreeting, connect_request(ipv4(198, 18, 0, 5), 80)}), false,
       cat({kMethodAccepted, failure(0x04)}), ""},
      {"fake address whose name is blocked", cat({kGreeting, connect_request(blocked_fake_v4, 80)}), false,
       cat({kMethodAccepted, failure(0x02)}), ""},
      {"blocked name", cat({kGreeting, {5, 1, 0, 3, 12}, bytes_of("blocked.test"), be16(443)}), false,
       cat({kMethodAccepted, failure(0x02)}), ""},
      // Nothing listens on that port: the connection fails only after the client was told it
      // succeeded.
      {"direct route to a closed port", cat({kGreeting, connect_request(ipv4(127, 0, 0, 1), closed_port)}), false,
       cat({kMethodAccepted, kDirectSuccess}), "*"},
      {"nothing sent within the deadline", {}, false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s = start(context());
    if (!c.sent.empty()) send_all(s.client, c.sent);
    if (c.half_close) s.client.shutdown(tcp::socket::shutdown_send);
    const std::string outcome = s.outcome();
    EXPECT_EQ(read_to_eof(s.client), c.replies);
    if (c.outcome == "*") {
      EXPECT_NE(outcome, "");
      EXPECT_NE(outcome, "still running");
    } else {
      EXPECT_EQ(outcome, c.outcome);
    }
  }
}

TEST_F(SocksTest, DirectConnectIsAnsweredThenRelayed) {
  Session s = start(context());
  send_all(s.client, cat({kGreeting, connect_request(ipv4(127, 0, 0, 1), direct_echo.port())}));
  EXPECT_EQ(read_exactly(s.client, 12), cat({kMethodAccepted, kDirectSuccess}));
  send_all(s.client, bytes_of("ping"));
  EXPECT_EQ(read_exactly(s.client, 4), bytes_of("ping"));
  s.client.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_to_eof(s.client), Bytes8{});
  EXPECT_EQ(s.outcome(), "");
  // Nothing of it reached the upstream.
  EXPECT_TRUE(upstream.opens().empty());
}

// ---- the tunnel path ----------------------------------------------------------------------------

TEST_F(SocksTest, TunnelConnectWithAndWithoutEarlyData) {
  struct Case {
    const char* what;
    std::uint64_t zero_rtt_max;
    bool pipelined;           // request and first bytes in one write, before any reply
    std::string initial_data; // what the Open frame carries
  };
  const Case cases[] = {
      {"early data off", 0, true, ""},
      {"pipelined bytes ride in the Open frame", 1024, true, "hello"},
      {"no more of them than zero_rtt_max", 3, true, "hel"},
      {"a client that waits for the reply", 1024, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t opens_before = upstream.opens().size();
    Session s = start(context(c.zero_rtt_max));
    const Bytes8 request = cat({kGreeting, connect_request(ipv4(127, 0, 0, 1), tunnel_echo.port())});
    send_all(s.client, c.pipelined ? cat({request, bytes_of("hello")}) : request);
    EXPECT_EQ(read_exactly(s.client, 12), cat({kMethodAccepted, kTunnelSuccess}));
    if (!c.pipelined) send_all(s.client, bytes_of("hello"));
    // Whatever part travelled in the Open frame, the target saw all of it, once, in order.
    EXPECT_EQ(read_exactly(s.client, 5), bytes_of("hello"));

    const std::vector<OpenRequest> opens = upstream.opens();
    ASSERT_EQ(opens.size(), opens_before + 1);
    EXPECT_EQ(opens.back().command, OpenRequest::Command::Connect);
    EXPECT_EQ(opens.back().target, v4(127, 0, 0, 1));
    EXPECT_EQ(opens.back().port, tunnel_echo.port());
    EXPECT_EQ(opens.back().initial_data, bytes_of(c.initial_data));

    // The client's end travels to the target and the target's end back: the relay ends normally.
    s.client.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(read_to_eof(s.client), Bytes8{});
    EXPECT_EQ(s.outcome(), "");
  }
}

TEST_F(SocksTest, UpstreamThatCannotBeReached) {
  const auto ctx = context(1024, closed_port);
  {
    SCOPED_TRACE("CONNECT");
    Session s = start(ctx);
    send_all(s.client, cat({kGreeting, connect_request(ipv4(127, 0, 0, 1), tunnel_echo.port())}));
    EXPECT_EQ(s.outcome().rfind("open stream failed: open SOCKS TCP stream: tunnel(edge) failed: ", 0), 0u);
    EXPECT_EQ(read_to_eof(s.client), cat({kMethodAccepted, failure(0x01)}));
  }
  {
    SCOPED_TRACE("UDP ASSOCIATE: the shared pool is tried after the dedicated connection");
    Session s = start(ctx);
    send_all(s.client, cat({kGreeting, {5, 3, 0, 1, 0, 0, 0, 0, 0, 0}}));
    EXPECT_EQ(s.outcome().rfind("open SOCKS UDP stream (shared pool fallback): tunnel(edge) failed: ", 0), 0u);
    EXPECT_EQ(read_to_eof(s.client), kMethodAccepted);
  }
}

// ---- UDP ASSOCIATE ----------------------------------------------------------------------------

const Bytes8 kUdpAssociate = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};

Bytes8 udp_datagram(std::uint8_t fragment, const Bytes8& address, std::uint16_t port, std::string_view payload) {
  return cat({{0, 0, fragment}, address, be16(port), bytes_of(payload)});
}

// Negotiates an association and returns the relay's address from the success reply.
udp::endpoint associate(tcp::socket& client) {
  send_all(client, cat({kGreeting, kUdpAssociate}));
  const Bytes8 reply = read_exactly(client, 12);
  if (reply.size() != 12) return {};
  EXPECT_EQ(Bytes8(reply.begin(), reply.begin() + 10), cat({kMethodAccepted, {5, 0, 0, 1, 127, 0, 0, 1}}));
  return {asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(reply[10] << 8 | reply[11])};
}

TEST_F(SocksTest, UdpAssociationRelaysDropsMalformedDatagramsAndEndsWithTheConnection) {
  UdpEcho echo{rt.io()};
  Session s = start(context());
  const udp::endpoint relay = associate(s.client);
  ASSERT_NE(relay.port(), 0);
  const std::vector<OpenRequest> opens = upstream.opens();
  ASSERT_FALSE(opens.empty());
  EXPECT_EQ(opens.back().command, OpenRequest::Command::UdpAssociate);
  EXPECT_EQ(opens.back().target, v4(0, 0, 0, 0));
  EXPECT_EQ(opens.back().port, 0);
  EXPECT_TRUE(opens.back().initial_data.empty());

  udp::socket app(rt.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const Bytes8 echo_v4 = ipv4(127, 0, 0, 1);
  // Each of these is dropped on its own; had one gone through, its echo would arrive first.
  const Bytes8 dropped[] = {
      udp_datagram(1, echo_v4, echo.port(), "fragment 1"),
      {0, 0, 0},                                          // shorter than the header
      {0, 0, 0, 2, 127, 0, 0, 1, 0, 7},                   // address type 2
      {0, 0, 0, 3, 0, 0, 7},                              // empty domain
      {0, 0, 0, 1, 127, 0, 0},                            // cut inside the address
  };
  for (const Bytes8& d : dropped) app.send_to(asio::buffer(d), relay);
  for (const std::string_view payload : {"one", "two"}) {
    app.send_to(asio::buffer(udp_datagram(0, echo_v4, echo.port(), payload)), relay);
    EXPECT_EQ(receive_datagram(app), udp_datagram(0, echo_v4, echo.port(), payload));
  }

  // The end of the TCP connection ends the association and gives its relay port back.
  s.client.close();
  EXPECT_EQ(s.outcome(), "");
  udp::socket rebound(rt.io());
  rebound.open(udp::v4());
  std::error_code ec;
  rebound.bind(relay, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(SocksTest, UdpServerDatagramsBeforeTheClientsFirstAreDropped) {
  *udp_script = UdpScript::kEarlyDatagram;
  Session s = start(context());
  const udp::endpoint relay = associate(s.client);
  ASSERT_NE(relay.port(), 0);
  udp::socket app(rt.io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const Bytes8 ping = udp_datagram(0, ipv4(127, 0, 0, 1), 9, "ping");
  app.send_to(asio::buffer(ping), relay);
  // The scripted server sent "early" before it, and sends the ping back as it came.
  EXPECT_EQ(receive_datagram(app), ping);
  s.client.close();
  EXPECT_EQ(s.outcome(), "");
}

TEST_F(SocksTest, UdpServerThatIsNotReady) {
  struct Case {
    UdpScript script;
    std::string error_prefix;
  };
  const Case cases[] = {
      {UdpScript::kCloseBeforeReady, "server closed UDP_ASSOCIATE stream before READY"},
      {UdpScript::kCapsInsteadOfReady, "expected UDP assoc ready, got Caps"},
      {UdpScript::kSilent, "timed out waiting for UdpAssocReady after 10s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_prefix);
    *udp_script = c.script;
    Session s = start(context());
    send_all(s.client, cat({kGreeting, kUdpAssociate}));
    EXPECT_EQ(s.outcome().rfind(c.error_prefix, 0), 0u);
    EXPECT_EQ(read_to_eof(s.client), kMethodAccepted);
  }
}

}  // namespace
}  // namespace ivek
