// Leased host routes, first against a scripted installer that checks every add and remove, then
// for real: a namespace of the test's own whose IPv4 traffic goes into a TUN device nobody reads,
// beside a "gateway" namespace holding the server.
#include "ivek-tun-win/direct_egress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "ivek-dns/testing/dns_message.h"
#include "ivek-dns/testing/process.h"
#include "ivek-dns/testing/udp_responder.h"
#include "ivek-tun-win/host_route_pinner.h"
#include "ivek-tun-win/system_route_manager.h"
#include "ivek-tun-win/testing/netns.h"

namespace ivek::tun {
namespace {

using dns::testing::run_program;

// Fails the test on an add of an installed route or a remove of a missing one.
class ScriptedInstaller : public HostRouteInstaller {
 public:
  std::expected<void, TunError> add_host_route(const IpAddress& address) override {
    std::this_thread::yield();
    std::lock_guard lock(mutex_);
    ++adds;
    log.push_back("add " + address.to_string());
    if (refuse) return std::unexpected(TunError::command_failed("route add", 1));
    EXPECT_TRUE(installed.insert(address).second) << "added twice: " << address.to_string();
    return {};
  }
  void remove_host_route(const IpAddress& address) override {
    std::this_thread::yield();
    std::lock_guard lock(mutex_);
    ++removes;
    log.push_back("remove " + address.to_string());
    EXPECT_EQ(installed.erase(address), 1u) << "removed without a route: " << address.to_string();
  }
  std::mutex mutex_;
  std::set<IpAddress> installed;
  std::vector<std::string> log;
  int adds = 0;
  int removes = 0;
  bool refuse = false;
};

TEST(HostRouteLeases, CountsPerAddressAndRemovesWithTheLastLease) {
  auto installer = std::make_shared<ScriptedInstaller>();
  auto leases = std::make_shared<HostRouteLeases>(installer);
  const auto a = IpAddress::v4(198, 51, 100, 10);
  const auto b = IpAddress::v4(198, 51, 100, 11);
  {
    auto first = leases->acquire(a);
    auto second = leases->acquire(a);
    auto other = leases->acquire(b);
    ASSERT_TRUE(first && second && other);
    EXPECT_EQ(installer->adds, 2);
    *first = HostRouteLease();
    EXPECT_EQ(installer->removes, 0) << "the second flow to the address still needs its route";
    HostRouteLease moved = std::move(*second);
    EXPECT_FALSE(second->held());
    EXPECT_EQ(installer->removes, 0);
  }
  EXPECT_EQ(installer->removes, 2);
  EXPECT_EQ(leases->num_addresses(), 0u);

  // A refused add is the caller's error and leaves nothing behind; the next acquire tries again.
  installer->refuse = true;
  const auto refused = leases->acquire(a);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "command failed (exit 1): route add");
  EXPECT_EQ(leases->num_addresses(), 0u);
  installer->refuse = false;
  EXPECT_TRUE(leases->acquire(a));
  EXPECT_EQ(installer->adds, 4);
  EXPECT_TRUE(installer->installed.empty());
}

// Many threads taking and dropping leases on two addresses: a remove never overtakes the next add.
TEST(HostRouteLeases, ConcurrentLeasesNeverLoseARoute) {
  auto installer = std::make_shared<ScriptedInstaller>();
  auto leases = std::make_shared<HostRouteLeases>(installer);
  std::vector<std::thread> threads;
  std::atomic<int> missing{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      const auto address = IpAddress::v4(198, 51, 100, static_cast<std::uint8_t>(t % 2));
      for (int i = 0; i < 300; ++i) {
        auto lease = leases->acquire(address);
        std::lock_guard lock(installer->mutex_);
        if (!lease || !installer->installed.contains(address)) ++missing;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_TRUE(installer->installed.empty());
  EXPECT_EQ(installer->adds, installer->removes);
  EXPECT_EQ(leases->num_addresses(), 0u);
}

TEST(HostRoutePinner, CapsItsRoutesOldestFirstAndSharesThemWithDirectConnections) {
  auto installer = std::make_shared<ScriptedInstaller>();
  auto leases = std::make_shared<HostRouteLeases>(installer);
  std::vector<std::string> diag;
  const auto a = IpAddress::v4(192, 0, 2, 1);
  const auto b = IpAddress::v4(192, 0, 2, 2);
  const auto c = IpAddress::v4(192, 0, 2, 3);
  const auto d = IpAddress::v4(192, 0, 2, 4);
  const auto e = IpAddress::v4(192, 0, 2, 5);
  auto pinner = std::make_unique<HostRoutePinner>(leases, IpAddress::v4(10, 99, 0, 1), 3,
                                                  [&](std::string_view l) { diag.emplace_back(l); });
  const std::vector<IpAddress> first = {a, b, *parse_ip_address("2001:db8::1"), c, a};
  pinner->pin(first);
  // A direct connection to c holds its own lease on the same route.
  auto connection = leases->acquire(c);
  ASSERT_TRUE(connection);
  const std::vector<IpAddress> again = {a, d, e};  // a becomes the newest; b, then c make room
  pinner->pin(again);
  EXPECT_EQ(pinner->pinned(), (std::vector<IpAddress>{a, d, e}));
  EXPECT_EQ(installer->log, (std::vector<std::string>{"add 192.0.2.1", "add 192.0.2.2", "add 192.0.2.3",
                                                      "remove 192.0.2.2", "add 192.0.2.4", "add 192.0.2.5"}));
  *connection = HostRouteLease();
  EXPECT_EQ(installer->log.back(), "remove 192.0.2.3");

  installer->refuse = true;
  const std::vector<IpAddress> refused = {b};
  pinner->pin(refused);
  EXPECT_EQ(diag, std::vector<std::string>{
                      "ivek-dns: /32 bypass route 192.0.2.2/32 via 10.99.0.1 failed: command failed (exit 1): route add"});
  installer->refuse = false;
  pinner.reset();
  EXPECT_TRUE(installer->installed.empty()) << "teardown lets go of every pinned route";
  EXPECT_EQ(leases->num_addresses(), 0u);
}

TEST(DirectEgress, Ipv6TargetTouchesNoRoute) {
  auto installer = std::make_shared<ScriptedInstaller>();
  HostRouteLeases leases(installer);
  const auto connected = direct_egress_connect_blocking(leases, *parse_ip_address("2001:db8::1"), 443);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().message, "direct egress supports IPv4 targets only");
  EXPECT_EQ(installer->adds, 0);
}

// The query echoed with the reply flags and `answer` as its one answer record.
std::vector<dns::testing::UdpResponder::Datagram> reply_with(std::span<const std::uint8_t> query,
                                                             const std::vector<std::uint8_t>& answer) {
  std::vector<std::uint8_t> reply(query.begin(), query.end());
  if (reply.size() < 12) return {};
  reply[2] = 0x81;
  reply[3] = 0x80;
  reply[7] = 1;
  reply.insert(reply.end(), answer.begin(), answer.end());
  return {{dns::testing::UdpResponder::Source::kServer, reply}};
}

TEST(DirectEgress, ResolveAsksEachServerUnderItsOwnRoute) {
  using dns::testing::Msg;
  using dns::testing::UdpResponder;
  UdpResponder cname_only([](auto query) { return reply_with(query, Msg().raw("c00c000500010000003c0008").name("b.test").bytes); });
  UdpResponder answers([](auto query) { return reply_with(query, Msg().a_record(192, 0, 2, 7).bytes); });
  const SocketAddress v6{*parse_ip_address("::1"), 53};
  struct Case {
    const char* name;
    std::string lookup;
    std::vector<SocketAddress> servers;
    bool refuse;
    std::string outcome;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"CNAME only: empty answer, the route goes before the next server is asked", "a.test",
       {cname_only.address(), answers.address()}, false, "ok 192.0.2.7",
       {"add 127.0.0.1", "remove 127.0.0.1", "add 127.0.0.1", "remove 127.0.0.1"}},
      {"every server without A records", "a.test", {cname_only.address()}, false, "empty DNS answer",
       {"add 127.0.0.1", "remove 127.0.0.1"}},
      {"a name that cannot be queried fails before any route", "a..test", {answers.address(), answers.address()},
       false, "invalid DNS label", {}},
      {"an IPv6 server touches no route", "a.test", {v6}, false, "direct DNS server must be IPv4", {}},
      {"route refused", "a.test", {answers.address()}, true,
       "DNS host route install failed: command failed (exit 1): route add", {"add 127.0.0.1"}},
      {"no servers", "a.test", {}, false, "no DNS answer", {}},
  };
  asio::thread_pool pool(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto installer = std::make_shared<ScriptedInstaller>();
    installer->refuse = c.refuse;
    auto leases = std::make_shared<HostRouteLeases>(installer);
    asio::io_context io;
    auto result = asio::co_spawn(io, direct_egress_resolve(pool, leases, c.lookup, c.servers, std::chrono::seconds(5)),
                                 asio::use_future);
    io.run();
    const auto r = result.get();
    EXPECT_EQ(r ? "ok " + r->front().to_string() : r.error().message, c.outcome);
    EXPECT_EQ(installer->log, c.log);
    EXPECT_EQ(leases->num_addresses(), 0u);
  }
}

constexpr std::size_t kTransferLen = 64u << 20;
constexpr std::uint16_t kPort = 8443;

// The server side, in the gateway namespace: every accepted connection gets kTransferLen bytes.
void serve(const std::string& netns, int num_connections, std::atomic<bool>& listening) {
  const int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ns, 0);
  ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0);
  ::close(ns);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  listening = true;
  std::vector<std::thread> writers;
  for (int i = 0; i < num_connections; ++i) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    writers.emplace_back([fd] {
      std::vector<char> chunk(1 << 16, 'x');
      for (std::size_t sent = 0; sent < kTransferLen;) {
        const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), kTransferLen - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  for (auto& w : writers) w.join();
  ::close(listener);
}

// Reads to the end from the non-blocking descriptor; the byte count.
std::size_t drain(int fd) {
  std::vector<char> buf(1 << 16);
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLIN, 0};
      (void)::poll(&p, 1, 10000);
      continue;
    }
    return total;
  }
}

TEST(DirectEgress, ConnectionsOutliveTheirSetUpAndLeaveNoRoute) {
  auto ns = testing::NetnsScope::enter("ivek-egress");
  if (!ns) GTEST_SKIP() << ns.error();
  const std::string gw_ns = (*ns)->name() + "-gw";
  ASSERT_EQ(run_program({"ip", "netns", "add", gw_ns}).exit_status, 0);
  struct GatewayNs {
    std::string name;
    ~GatewayNs() { (void)run_program({"ip", "netns", "del", name}); }
  } gateway_ns{gw_ns};
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "add", "phys0", "type", "veth", "peer", "name", "gw0", "netns", gw_ns},
           {"addr", "add", "10.99.0.2/24", "dev", "phys0"},
           {"link", "set", "phys0", "up"},
           {"route", "add", "default", "via", "10.99.0.1"},
           {"tuntap", "add", "dev", "ivektun0", "mode", "tun"},
       }) {
    const auto done = (*ns)->ip(args);
    ASSERT_TRUE(done) << done.error();
  }
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"link", "set", "lo", "up"},
           {"addr", "add", "10.99.0.1/24", "dev", "gw0"},
           {"addr", "add", "198.51.100.10/32", "dev", "lo"},
           {"link", "set", "gw0", "up"},
       }) {
    std::vector<std::string> argv = {"ip", "-n", gw_ns};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run_program(argv);
    ASSERT_EQ(r.exit_status, 0) << r.output;
  }

  const auto dir = std::filesystem::temp_directory_path() / (*ns)->name();
  std::filesystem::create_directories(dir);
  struct RemoveDir {
    std::filesystem::path path;
    ~RemoveDir() { std::filesystem::remove_all(path); }
  } remove_dir{dir};
  auto manager = std::make_shared<LinuxRouteManager>(system_command_runner(),
                                                     LinuxRouteOptions{dir / "journal", dir / "resolv.conf", false});
  RouteRequest request;
  request.dns_servers = {IpAddress::v4(10, 7, 0, 1)};
  request.interface_name = "ivektun0";
  request.gateway = IpAddress::v4(10, 99, 0, 1);
  request.tun_address = IpAddress::v4(10, 7, 0, 2);
  ASSERT_TRUE(manager->apply(request, [](std::string_view) {}));
  const std::string routes_applied = run_program({"ip", "-4", "route", "show"}).output;
  ASSERT_NE(run_program({"ip", "route", "get", "198.51.100.10"}).output.find("dev ivektun0"), std::string::npos)
      << "without a host route the server is behind the adapter";

  std::atomic<bool> listening{false};
  std::thread server(serve, gw_ns, 2, std::ref(listening));
  while (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  auto leases = std::make_shared<HostRouteLeases>(manager);
  asio::io_context io;
  asio::thread_pool pool(2);
  const auto target = IpAddress::v4(198, 51, 100, 10);
  auto first = asio::co_spawn(io, direct_egress_connect(pool, leases, target, kPort), asio::use_future);
  auto second = asio::co_spawn(io, direct_egress_connect(pool, leases, target, kPort), asio::use_future);
  io.run();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_NE(run_program({"ip", "route", "show", "198.51.100.10"}).output.find("via 10.99.0.1 dev phys0"),
            std::string::npos);

  // Both connections carry their whole transfer after set-up, at the same time.
  std::size_t received_b = 0;
  std::thread reader([&] { received_b = drain(static_cast<int>(b->socket)); });
  EXPECT_EQ(drain(static_cast<int>(a->socket)), kTransferLen);
  reader.join();
  EXPECT_EQ(received_b, kTransferLen);
  server.join();

  *a = DirectConnection();
  EXPECT_NE(run_program({"ip", "route", "show", "198.51.100.10"}).output, "") << "the second connection still uses it";
  *b = DirectConnection();
  EXPECT_EQ(run_program({"ip", "route", "show", "198.51.100.10"}).output, "");
  EXPECT_EQ(run_program({"ip", "-4", "route", "show"}).output, routes_applied);
  EXPECT_EQ(leases->num_addresses(), 0u);
}

}  // namespace
}  // namespace ivek::tun
