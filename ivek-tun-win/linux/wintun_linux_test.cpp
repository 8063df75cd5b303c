// The adapter on a real TUN device, inside a network namespace each test makes for itself: the
// open outcomes, kernel packets arriving through the receive thread, our built packets accepted
// by the kernel and delivered to its sockets, and the teardown under load.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "ivek-cloak/testing/temp_dir.h"
#include "ivek-dns/testing/process.h"
#include "ivek-tun-win/ip_wire.h"
#include "ivek-tun-win/packet.h"
#include "ivek-tun-win/testing/netns.h"
#include "ivek-tun-win/testing/pcap.h"
#include "ivek-tun-win/wintun.h"

namespace ivek::tun {
namespace {

using namespace std::chrono_literals;
using testing::NetnsScope;

constexpr const char* kAdapter = "ivektun0";
const Ipv4Address kHost{10, 77, 0, 1};    // the kernel's side of the device
const Ipv4Address kRemote{10, 77, 0, 2};  // an address routed into the device: "the tunnel"

sockaddr_in to_sockaddr(const Ipv4Address& a, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, a.data(), 4);
  return sa;
}

// A kernel socket of the namespace with a receive timeout, closed on destruction.
struct Socket {
  explicit Socket(int type) : fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    const timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Socket() { ::close(fd); }
  bool bind(const Ipv4Address& a, std::uint16_t port) const {
    const sockaddr_in sa = to_sockaddr(a, port);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  }
  std::uint16_t port() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }
  bool send_to(const Ipv4Address& a, std::uint16_t port, std::string_view data) const {
    const sockaddr_in sa = to_sockaddr(a, port);
    return ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) ==
           static_cast<ssize_t>(data.size());
  }
  int fd;
};

class WintunLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun here; the device tests are skipped";
    auto ns = NetnsScope::enter("ivek-tun");
    if (!ns) GTEST_SKIP() << "cannot make a network namespace (" << ns.error() << "); the device tests are skipped";
    ns_ = std::move(*ns);
  }

  std::expected<std::unique_ptr<WintunDevice>, TunError> open(bool fresh, WintunOptions options = {}) {
    options.diagnostics = [this](std::string_view line) { lines_.emplace_back(line); };
    return open_wintun(system_wintun_provider(), kAdapter, fresh, std::move(options));
  }

  // Gives the kernel's side of the device its address, so 10.77.0.0/24 is routed into it.
  void address_device() { ASSERT_TRUE(ns_->ip({"addr", "add", "10.77.0.1/24", "dev", kAdapter})); }

  // The next packet from the device that `match` accepts (others, such as the kernel's IPv6
  // neighbour discovery, are skipped); nothing after 10 s.
  static std::optional<Packet> next_packet(WintunDevice& dev, const std::function<bool(const Ipv4Packet&)>& match) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto p = dev.try_recv()) {
        auto ip = parse_ipv4(*p);
        if (ip && match(*ip)) return p;
        continue;
      }
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

  // Hands `packet` to the send thread and waits until it has been written.
  static void inject(WintunDevice& dev, Packet packet) {
    const auto before = dev.stats().sent;
    asio::io_context io;
    bool queued = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { queued = co_await dev.send(std::move(packet)); },
                   asio::detached);
    io.run();
    ASSERT_TRUE(queued);
    for (int i = 0; i < 1000 && dev.stats().sent == before; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(dev.stats().sent, before + 1);
  }

  std::unique_ptr<NetnsScope> ns_;
  std::vector<std::string> lines_;
};

TEST_F(WintunLinux, ReachesEachOutcomeOnARealDevice) {
  struct Case {
    const char* name;
    bool persistent_device;  // made beforehand with `ip tuntap add`, as a leftover would be
    bool fresh;
    OpenOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"no device: created, and gone after the close", false, false, OpenOutcome::kCreated},
      {"a persistent device is reused, and stays", true, false, OpenOutcome::kReusedLeftover},
      {"fresh: created straight away", false, true, OpenOutcome::kCreatedFresh},
      {"fresh with a persistent device: creation refused, opened", true, true, OpenOutcome::kReusedAfterCreateFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    if (c.persistent_device) {
      ASSERT_TRUE(ns_->ip({"tuntap", "add", "dev", kAdapter, "mode", "tun"}));
    }
    {
      auto dev = open(c.fresh);
      ASSERT_TRUE(dev) << dev.error().to_string();
      EXPECT_EQ((*dev)->outcome(), c.outcome);
      EXPECT_EQ((*dev)->interface().index, ::if_nametoindex(kAdapter));
      ASSERT_EQ(lines_.size(), 1u);
      EXPECT_TRUE(lines_[0].starts_with("ivek-tun: wintun driver version ")) << lines_[0];
      EXPECT_TRUE(lines_[0].ends_with("; adapter `ivektun0` " + std::string(to_string(c.outcome)))) << lines_[0];
      // The session brought the link up.
      ifreq req{};
      std::strcpy(req.ifr_name, kAdapter);
      Socket s(SOCK_DGRAM);
      ASSERT_EQ(::ioctl(s.fd, SIOCGIFFLAGS, &req), 0);
      EXPECT_NE(req.ifr_flags & IFF_UP, 0);
    }
    EXPECT_EQ(::if_nametoindex(kAdapter) != 0, c.persistent_device);
    if (c.persistent_device) {
      ASSERT_TRUE(ns_->ip({"tuntap", "del", "dev", kAdapter, "mode", "tun"}));
    }
  }
}

TEST_F(WintunLinux, AnotherInterfaceOfThatNameIsNotAnAdapter) {
  ASSERT_TRUE(ns_->ip({"link", "add", kAdapter, "type", "veth", "peer", "name", "ivekpeer0"}));
  auto dev = open(false);
  ASSERT_FALSE(dev);
  EXPECT_TRUE(dev.error().to_string().starts_with("io: wintun: ")) << dev.error().to_string();
  EXPECT_TRUE(lines_.empty());
}

TEST_F(WintunLinux, KernelPacketsArriveAndOurRepliesReachItsSockets) {
  auto dev = open(false);
  ASSERT_TRUE(dev) << dev.error().to_string();
  address_device();

  // UDP: a datagram the kernel routes into the device arrives with the fields the kernel set.
  Socket udp(SOCK_DGRAM);
  ASSERT_TRUE(udp.bind(kHost, 0));
  ASSERT_TRUE(udp.send_to(kRemote, 9999, "ping over the tunnel"));
  auto packet = next_packet(**dev, [](const Ipv4Packet& ip) { return ip.protocol == wire::kProtocolUdp; });
  ASSERT_TRUE(packet) << "no UDP datagram came out of the device";
  auto ip = parse_ipv4(*packet);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->source, kHost);
  EXPECT_EQ(ip->destination, kRemote);
  auto datagram = parse_udp(*ip);
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->source_port, udp.port());
  EXPECT_EQ(datagram->destination_port, 9999);
  EXPECT_EQ(std::string(datagram->payload.begin(), datagram->payload.end()), "ping over the tunnel");
  std::vector<Packet> kernel_packets{*packet};

  // Our reply, built and sent through the send thread, passes the kernel's checksum checks and
  // reaches the socket from the address it was sent to.
  inject(**dev, *build_udp({kRemote, 9999}, {kHost, udp.port()}, as_bytes("pong")));
  char buf[64];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  const ssize_t n = ::recvfrom(udp.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  ASSERT_EQ(n, 4) << "the kernel did not deliver our UDP reply";
  EXPECT_EQ(std::string(buf, 4), "pong");
  EXPECT_EQ(ntohs(from.sin_port), 9999);
  EXPECT_EQ(std::memcmp(&from.sin_addr, kRemote.data(), 4), 0);

  // TCP: our SYN to a listening kernel socket is answered with a SYN-ACK into the device.
  Socket listener(SOCK_STREAM);
  ASSERT_TRUE(listener.bind(kHost, 0));
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  const TcpHeaderFields syn{{kRemote, 40001}, {kHost, listener.port()}, SeqNum(0xFFFFFF00u), SeqNum(0), wire::kTcpSyn,
                            64240, 1400, 7};
  inject(**dev, *build_tcp(syn, {}));
  packet = next_packet(**dev, [](const Ipv4Packet& p) { return p.protocol == wire::kProtocolTcp; });
  ASSERT_TRUE(packet) << "the kernel did not answer our SYN";
  ip = parse_ipv4(*packet);
  auto segment = parse_tcp(*ip);
  ASSERT_TRUE(segment);
  EXPECT_EQ(segment->flags, wire::kTcpSyn | wire::kTcpAck);
  EXPECT_EQ(segment->ack, syn.seq + 1);
  EXPECT_EQ(segment->source_port, listener.port());
  EXPECT_EQ(segment->destination_port, 40001);
  // The kernel's MSS follows the device MTU (1500 - 40); it scales its window since we offered to.
  EXPECT_EQ(segment->mss, 1460);
  EXPECT_TRUE(segment->window_scale.has_value());
  kernel_packets.push_back(*packet);

  // Our ACK completes the handshake: the kernel hands out the connection, and data we send in a
  // segment arrives on it.
  const TcpHeaderFields ack{{kRemote, 40001}, {kHost, listener.port()}, syn.seq + 1, segment->seq + 1,
                            wire::kTcpAck | wire::kTcpPsh, 502, std::nullopt, std::nullopt};
  inject(**dev, *build_tcp(ack, as_bytes("hello kernel")));
  const int conn = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(conn, 0) << "the kernel did not complete the handshake";
  const timeval tv{10, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const ssize_t got = ::recv(conn, buf, sizeof buf, 0);
  ::close(conn);
  ASSERT_EQ(got, 12);
  EXPECT_EQ(std::string(buf, 12), "hello kernel");

  // tshark reads the kernel's packets as our parser did.
  if (dns::testing::run_program({"tshark", "-v"}).exit_status == 0) {
    ivek::testing::TempDir dir;
    ASSERT_TRUE(testing::write_pcap(dir.path() / "kernel.pcap", kernel_packets));
    const auto fields = dns::testing::run_program({"tshark", "-n", "-r", (dir.path() / "kernel.pcap").string(), "-T",
                                                   "fields", "-e", "ip.src", "-e", "udp.srcport", "-e", "tcp.flags",
                                                   "-e", "tcp.options.mss_val"});
    ASSERT_EQ(fields.exit_status, 0) << fields.output;
    EXPECT_NE(fields.output.find("10.77.0.1\t" + std::to_string(udp.port()) + "\t\t\n"), std::string::npos)
        << fields.output;
    EXPECT_NE(fields.output.find("10.77.0.1\t\t0x0012\t1460\n"), std::string::npos) << fields.output;
  }
}

// The engine's way: a coroutine reads with recv() and answers with send() on its own runtime,
// until stop() ends the device under it.
TEST_F(WintunLinux, CoroutineEchoesThroughTheQueuesUntilStopped) {
  auto dev = open(false);
  ASSERT_TRUE(dev) << dev.error().to_string();
  address_device();
  WintunDevice& device = **dev;
  asio::io_context io;
  std::string ended_with;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto packet = co_await device.recv();
          if (!packet) {
            ended_with = packet.error().to_string();
            co_return;
          }
          auto ip = parse_ipv4(*packet);
          auto d = ip ? parse_udp(*ip) : std::nullopt;
          if (!d) continue;
          co_await device.send(*build_udp({ip->destination, d->destination_port}, {ip->source, d->source_port},
                                          d->payload));
        }
      },
      asio::detached);
  std::thread runtime([&] { io.run(); });

  Socket udp(SOCK_DGRAM);
  ASSERT_TRUE(udp.bind(kHost, 0));
  for (int i = 0; i < 200; ++i) {
    const std::string message = "echo " + std::to_string(i);
    ASSERT_TRUE(udp.send_to(kRemote, 7, message));
    char buf[64];
    const ssize_t n = ::recv(udp.fd, buf, sizeof buf, 0);
    ASSERT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), message);
  }
  device.stop();
  runtime.join();  // the reader woke with the end, so the runtime ran out of work
  EXPECT_EQ(ended_with, "tun adapter closed");
  EXPECT_EQ(::if_nametoindex(kAdapter), 0u);
  // Stopped for good: nothing to read, sending refused, stopping again harmless.
  EXPECT_FALSE(device.try_recv().has_value());
  io.restart();
  bool accepted = true;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { accepted = co_await device.send(Packet(20, 0)); },
                 asio::detached);
  io.run();
  EXPECT_FALSE(accepted);
  device.stop();
}

TEST_F(WintunLinux, FragmentationNeededLowersThePathMtuOfTheSendingSocket) {
  auto dev = open(false);
  ASSERT_TRUE(dev) << dev.error().to_string();
  address_device();
  Socket udp(SOCK_DGRAM);
  ASSERT_TRUE(udp.bind(kHost, 0));
  const sockaddr_in target = to_sockaddr(kRemote, 9999);
  ASSERT_EQ(::connect(udp.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target), 0);
  const int pmtu_do = IP_PMTUDISC_DO;
  ASSERT_EQ(::setsockopt(udp.fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu_do, sizeof pmtu_do), 0);
  int mtu = 0;
  socklen_t len = sizeof mtu;
  ASSERT_EQ(::getsockopt(udp.fd, IPPROTO_IP, IP_MTU, &mtu, &len), 0);
  EXPECT_EQ(mtu, 1500);

  // The relay carries at most 1,200 bytes: the application hears of a 1,228-byte path.
  inject(**dev, build_icmp_frag_needed({kHost, udp.port()}, {kRemote, 9999}, 1400, 1200).packet);
  for (int i = 0; i < 200 && mtu != 1228; ++i) {
    std::this_thread::sleep_for(10ms);
    ASSERT_EQ(::getsockopt(udp.fd, IPPROTO_IP, IP_MTU, &mtu, &len), 0);
  }
  EXPECT_EQ(mtu, 1228);
}

TEST_F(WintunLinux, StopsWithFullQueuesAndAReaderThatNeverCame) {
  std::atomic<int> dropped_by_hook{0};
  WintunOptions options;
  // The hook drops every datagram to port 7 before it is queued.
  options.drop = [&](PacketDirection direction, Bytes packet) {
    auto ip = parse_ipv4(packet);
    auto d = ip ? parse_udp(*ip) : std::nullopt;
    if (direction != PacketDirection::kFromSystem || !d || d->destination_port != 7) return false;
    ++dropped_by_hook;
    return true;
  };
  auto dev = open(false, std::move(options));
  ASSERT_TRUE(dev) << dev.error().to_string();
  address_device();
  Socket udp(SOCK_DGRAM);
  ASSERT_TRUE(udp.bind(kHost, 0));
  ASSERT_TRUE(udp.send_to(kRemote, 7, "dropped by the hook"));

  // More datagrams than the receive queue holds; nobody reads them. Sent in bursts the device's
  // own queue (500 packets) can take, so that they reach the receive thread.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((*dev)->stats().received < kWintunQueueCapacity + 1000 && std::chrono::steady_clock::now() < deadline) {
    const auto before = (*dev)->stats().received;
    for (int i = 0; i < 200; ++i) (void)udp.send_to(kRemote, 9999, "x");
    for (int i = 0; i < 100 && (*dev)->stats().received < before + 200; ++i) std::this_thread::sleep_for(1ms);
  }
  const WintunStats stats = (*dev)->stats();
  EXPECT_GE(stats.received, kWintunQueueCapacity + 1000);
  // Everything beyond the queue's capacity was dropped, and the thread went on receiving.
  EXPECT_EQ(stats.dropped_full, stats.received - kWintunQueueCapacity - 1);
  EXPECT_EQ(dropped_by_hook.load(), 1);

  // And a send queue the thread is still working through.
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const Packet reply = *build_udp({kRemote, 9999}, {kHost, udp.port()}, as_bytes("y"));
        for (std::size_t i = 0; i < kWintunQueueCapacity; ++i) co_await (*dev)->send(reply);
      },
      asio::detached);
  io.run();
  // Dropping the device ends both threads; a hang here fails the test by its time limit.
  const auto start = std::chrono::steady_clock::now();
  dev->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(::if_nametoindex(kAdapter), 0u);
}

}  // namespace
}  // namespace ivek::tun
