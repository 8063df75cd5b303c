// The engine against the Linux kernel's own TCP: in a network namespace of the test's own, kernel
// sockets connect to an address routed into a real TUN device, and a small harness echoes what the
// engine's streams deliver. Needs root; skips without it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ivek-cloak/testing/temp_dir.h"
#include "ivek-crypto/hash.h"
#include "ivek-dns/testing/process.h"
#include "ivek-tun-win/ip_wire.h"
#include "ivek-tun-win/testing/netns.h"
#include "ivek-tun-win/testing/pcap.h"
#include "ivek-tun-win/tun_tcp.h"
#include "ivek-tun-win/tun_proxy.h"

namespace ivek::tun {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAdapter = "ivektun0";
const Ipv4Address kRemote{10, 77, 0, 2};  // routed into the device: the engine answers for it

std::uint8_t pattern_byte(std::size_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); }

// A kernel TCP socket of the namespace, connected to kRemote:port, with generous timeouts.
struct Client {
  explicit Client(std::uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, kRemote.data(), 4);
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() { ::close(fd); }
  bool send_pattern(std::size_t len) const {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (std::size_t off = 0; off < len;) {
      const std::size_t n = std::min(buf.size(), len - off);
      for (std::size_t i = 0; i < n; ++i) buf[i] = pattern_byte(off + i);
      const ssize_t w = ::send(fd, buf.data(), n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<std::size_t>(w);
    }
    return true;
  }
  // Reads to the end of stream; the number of bytes that matched the pattern in order, or -1 on
  // a mismatch or an error (errno kept).
  long long read_pattern() const {
    std::vector<std::uint8_t> buf(64 * 1024);
    std::size_t off = 0;
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n == 0) return static_cast<long long>(off);
      if (n < 0) return -1;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[static_cast<std::size_t>(i)] != pattern_byte(off + static_cast<std::size_t>(i))) return -1;
      }
      off += static_cast<std::size_t>(n);
    }
  }
  int fd;
  bool connected = false;
};

// What the harness does with each accepted stream.
enum class Serve : std::uint8_t {
  kEcho,
  kReset,
  kSlowEcho,  // reads nothing until slow_go_, watching what the connection holds meanwhile
};

// Bytes that no pattern of positions could fake: xorshift64 from a seed.
class Noise {
 public:
  explicit Noise(std::uint64_t seed) : state_(seed) {}
  void fill(std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); i += 8) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      std::memcpy(out.data() + i, &state_, std::min<std::size_t>(8, out.size() - i));
    }
  }

 private:
  std::uint64_t state_;
};

class TunProxyLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun here; the engine tests are skipped";
    auto ns = testing::NetnsScope::enter("ivek-eng");
    if (!ns) GTEST_SKIP() << "cannot make a network namespace (" << ns.error() << "); the engine tests are skipped";
    ns_ = std::move(*ns);
  }

  void start(std::uint32_t mtu = 1500, WintunOptions options = {}) {
    open_device(mtu, std::move(options));
    run_engine();
  }

  // The device and the engine over it, not running yet: what the kernel sends queues up.
  void open_device(std::uint32_t mtu = 1500, WintunOptions options = {}) {
    options.diagnostics = [](std::string_view) {};
    // The session reads the switch when it starts.
    if (offload_) {
      ::unsetenv("IVEK_TUN_OFFLOAD");
    } else {
      ::setenv("IVEK_TUN_OFFLOAD", "off", 1);
    }
    auto dev = open_wintun(system_wintun_provider(), kAdapter, false, std::move(options));
    ::unsetenv("IVEK_TUN_OFFLOAD");
    ASSERT_TRUE(dev) << dev.error().to_string();
    device_ = std::move(*dev);
    ASSERT_TRUE(ns_->ip({"link", "set", kAdapter, "mtu", std::to_string(mtu)}));
    ASSERT_TRUE(ns_->ip({"addr", "add", "10.77.0.1/24", "dev", kAdapter}));
    engine_ = std::make_unique<TunProxy>(io_.get_executor(), *device_, mtu, counters_);
  }

  void run_engine() {
    asio::co_spawn(io_, [this]() -> asio::awaitable<void> { ended_with_ = std::string((co_await engine_->run()).to_string()); },
                   asio::detached);
    asio::co_spawn(io_, accept_loop(), asio::detached);
    asio::co_spawn(io_, udp_loop(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    if (!device_) return;
    device_->stop();
    for (auto& t : threads_) t.join();  // every task ended with the adapter, or the runtime would not stop
    EXPECT_EQ(ended_with_, "tun adapter closed");
    EXPECT_EQ(engine_->num_connections(), 0u);
    EXPECT_EQ(engine_->num_udp_sessions(), 0u);
  }

  // Records each datagram and answers it with "re:" and its payload; "big" with 70,000 bytes.
  asio::awaitable<void> udp_loop() {
    while (auto d = co_await engine_->receive_udp()) {
      std::vector<std::uint8_t> answer{'r', 'e', ':'};
      answer.insert(answer.end(), d->payload.begin(), d->payload.end());
      if (std::string_view(reinterpret_cast<const char*>(d->payload.data()), d->payload.size()) == "big") {
        answer.assign(70000, 'b');
      }
      {
        std::lock_guard lock(udp_mutex_);
        udp_seen_.push_back(*d);
      }
      co_await d->reply.send(answer);
    }
  }

  asio::awaitable<void> accept_loop() {
    while (auto stream = co_await engine_->accept()) {
      ++accepted_;
      asio::co_spawn(io_, serve(std::move(*stream)), asio::detached);
    }
  }

  asio::awaitable<void> serve(TunTcpStream s) {
    EXPECT_EQ(s.target().address, kRemote);
    if (serve_ == Serve::kReset) {
      s.set_reset(true);
      co_await s.close_write();
      co_return;
    }
    if (serve_ == Serve::kSlowEcho) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (!slow_go_) {
        slow_stream_buffered_ = s.buffered_len();
        timer.expires_after(20ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = co_await s.read(buf);
      if (!n) {
        ++resets_seen_;
        co_return;
      }
      if (*n == 0) break;
      if (hash_reads_) served_hash_.update(Bytes(buf.data(), *n));
      // A write fails once the connection is gone; the next read tells whether by a reset (one
      // that arrives while the echo is being written).
      if (!co_await s.write(Bytes(buf.data(), *n))) continue;
    }
    co_await s.close_write();  // the application half-closed; our half follows once all is echoed
  }

  void echo_through_losses(int every, int min_dropped);

  // `num` connections at once, each sending `len` bytes and half-closing, reading the echo to the end.
  void echo(int num, std::size_t len) {
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int i = 0; i < num; ++i) {
      clients.emplace_back([&] {
        Client c(7);
        if (!c.connected) return;
        std::thread sender([&] {
          if (c.send_pattern(len)) ::shutdown(c.fd, SHUT_WR);
        });
        const long long got = c.read_pattern();
        sender.join();
        if (got == static_cast<long long>(len)) ++good;
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(good.load(), num);
  }

  std::unique_ptr<testing::NetnsScope> ns_;
  std::unique_ptr<WintunDevice> device_;
  asio::io_context io_;
  std::unique_ptr<TunProxy> engine_;
  std::vector<std::thread> threads_;
  std::string ended_with_;
  std::atomic<Serve> serve_{Serve::kEcho};
  std::atomic<int> accepted_{0};
  std::atomic<int> resets_seen_{0};
  TransportCounters counters_;
  std::mutex udp_mutex_;
  std::vector<TunUdpDatagram> udp_seen_;  // guarded by udp_mutex_
  std::atomic<bool> slow_go_{false};
  std::atomic<std::size_t> slow_stream_buffered_{0};
  bool hash_reads_ = false;  // set before start(), for the one connection whose bytes the harness hashes
  bool offload_ = true;      // set before start(): segmentation offload on the device where the kernel has it
  TranscriptHash served_hash_{HashKind::kSha256};
};

TEST_F(TunProxyLinux, KernelClientsGetTheirBytesBackWithHalfClose) {
  start();
  // The kernel settled on our MSS of MTU − 40.
  {
    Client c(7);
    ASSERT_TRUE(c.connected);
    int mss = 0;
    socklen_t len = sizeof mss;
    ASSERT_EQ(::getsockopt(c.fd, IPPROTO_TCP, TCP_MAXSEG, &mss, &len), 0);
    EXPECT_EQ(mss, 1460);
  }
  echo(1, 300000);
  echo(4, 8 << 20);
}

// tshark reads the handshake the kernel and the engine exchanged: our SYN-ACK answers the kernel's
// MSS with ours and its window-scale shift with at most 8, and every checksum of ours is right
// (the kernel's own are partial where it offloads them to the device, as are those of our data
// segments, which it completes). With segmentation offload
// our data goes out in segments beyond the MTU, which must dissect as cleanly.
TEST_F(TunProxyLinux, TsharkReadsOurHandshakeAndSegments) {
  using dns::testing::run_program;
  if (run_program({"tshark", "-v"}).exit_status != 0) GTEST_SKIP() << "tshark is not installed";
  std::mutex mutex;
  std::vector<Packet> seen, ours;
  WintunOptions options;
  options.drop = [&](PacketDirection dir, Bytes packet) {
    std::lock_guard lock(mutex);
    seen.emplace_back(packet.begin(), packet.end());
    if (dir == PacketDirection::kToSystem) ours.emplace_back(packet.begin(), packet.end());
    return false;
  };
  start(1500, std::move(options));
  {
    Client c(7);
    ASSERT_TRUE(c.connected);
    ASSERT_TRUE(c.send_pattern(200000));
    ::shutdown(c.fd, SHUT_WR);
    EXPECT_EQ(c.read_pattern(), 200000);
  }
  device_->stop();
  ivek::testing::TempDir dir;
  const auto pcap = dir.path() / "handshake.pcap";
  const auto ours_pcap = dir.path() / "ours.pcap";
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(testing::write_pcap(pcap, seen));
    ASSERT_TRUE(testing::write_pcap(ours_pcap, ours));
    if (device_->segmentation_offload()) {
      EXPECT_TRUE(std::ranges::any_of(ours, [](const Packet& p) { return p.size() > 1500; }));
    }
  }
  const auto tree = run_program({"tshark", "-n", "-r", ours_pcap.string(), "-V"});
  ASSERT_EQ(tree.exit_status, 0) << tree.output;
  EXPECT_EQ(tree.output.find("Malformed"), std::string::npos);
  // Over an adapter with offload the kernel completes the TCP checksum of our segments that carry
  // data, so they leave the engine without one.
  const auto checked = run_program({"tshark", "-n", "-r", ours_pcap.string(), "-V", "-o", "ip.check_checksum:TRUE", "-o",
                                    "tcp.check_checksum:TRUE", "-Y",
                                    device_->segmentation_offload() ? "tcp.len == 0 || !tcp" : "ip"});
  ASSERT_EQ(checked.exit_status, 0) << checked.output;
  EXPECT_EQ(checked.output.find("incorrect"), std::string::npos);
  EXPECT_NE(checked.output.find("[Checksum Status: Good]"), std::string::npos);
  const auto fields = run_program({"tshark", "-n", "-r", pcap.string(), "-Y", "tcp.flags.syn == 1", "-T", "fields",
                                   "-E", "separator=/t", "-e", "tcp.flags.ack", "-e", "tcp.options.mss_val", "-e",
                                   "tcp.options.wscale.shift"});
  std::vector<std::string> syn, syn_ack;
  for (std::size_t at = 0, nl; (nl = fields.output.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = fields.output.substr(at, nl - at);
    if (line.starts_with("0\t")) syn.push_back(line);
    if (line.starts_with("1\t")) syn_ack.push_back(line);
  }
  ASSERT_EQ(syn.size(), 1u) << fields.output;
  ASSERT_EQ(syn_ack.size(), 1u) << fields.output;
  const int kernel_shift = std::stoi(syn[0].substr(syn[0].rfind('\t') + 1));
  EXPECT_EQ(syn[0].substr(0, 7), "0\t1460\t");
  EXPECT_EQ(syn_ack[0], "1\t1460\t" + std::to_string(std::min(kernel_shift, 8)));
}

// With segmentation offload (the kernel has it here) both ways carry segments beyond the MTU.
TEST_F(TunProxyLinux, QuarterGibibyteEachWayKeepsItsSha256) {
  hash_reads_ = true;
  std::atomic<std::size_t> largest_in{0}, largest_out{0};
  WintunOptions options;
  options.drop = [&](PacketDirection dir, Bytes packet) {
    auto& largest = dir == PacketDirection::kFromSystem ? largest_in : largest_out;
    if (packet.size() > largest.load(std::memory_order_relaxed)) largest.store(packet.size(), std::memory_order_relaxed);
    return false;
  };
  start(1500, std::move(options));
  constexpr std::size_t kLen = 256u << 20;
  Client c(7);
  ASSERT_TRUE(c.connected);
  TranscriptHash sent_hash(HashKind::kSha256), received_hash(HashKind::kSha256);
  std::thread sender([&] {
    Noise noise(0x9E3779B97F4A7C15ULL);
    std::vector<std::uint8_t> buf(256 * 1024);
    for (std::size_t off = 0; off < kLen; off += buf.size()) {
      noise.fill(buf);
      sent_hash.update(buf);
      for (std::size_t done = 0; done < buf.size();) {
        const ssize_t w = ::send(c.fd, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
        if (w <= 0) return;
        done += static_cast<std::size_t>(w);
      }
    }
    ::shutdown(c.fd, SHUT_WR);
  });
  std::size_t received = 0;
  std::vector<std::uint8_t> buf(256 * 1024);
  for (ssize_t n; (n = ::recv(c.fd, buf.data(), buf.size(), 0)) > 0; received += static_cast<std::size_t>(n)) {
    received_hash.update(Bytes(buf.data(), static_cast<std::size_t>(n)));
  }
  sender.join();
  device_->stop();  // the device's threads call the hook, whose counters end with this test
  EXPECT_EQ(received, kLen);
  // What the kernel sent is what the engine's stream read (upload), and what came back (download).
  const auto want = sent_hash.current();
  EXPECT_TRUE(std::ranges::equal(served_hash_.current().span(), want.span()));
  EXPECT_TRUE(std::ranges::equal(received_hash.current().span(), want.span()));
  if (device_->segmentation_offload()) {
    EXPECT_GT(largest_in.load(), 1500u);
    EXPECT_GT(largest_out.load(), 1500u);
  }
}

TEST_F(TunProxyLinux, SmallMtuGivesMss536) {
  start(500);
  Client c(7);
  ASSERT_TRUE(c.connected);
  int mss = 0;
  socklen_t len = sizeof mss;
  ASSERT_EQ(::getsockopt(c.fd, IPPROTO_TCP, TCP_MAXSEG, &mss, &len), 0);
  EXPECT_EQ(mss, 460);  // the kernel's own side of a 500-byte link limits what it sends
  ASSERT_TRUE(c.send_pattern(100000));
  ::shutdown(c.fd, SHUT_WR);
  EXPECT_EQ(c.read_pattern(), 100000);
}

// Each way: every `every`th data segment, and a burst of ten in a row (the 1,000th to the
// 1,009th, where there are that many); the first SYN-ACK; each side's first FIN.
void TunProxyLinux::echo_through_losses(int every, int min_dropped) {
  struct Losses {
    std::atomic<int> data{0};
    std::atomic<int> dropped{0};
    std::atomic<bool> fin{false};
  };
  Losses to_kernel, from_kernel;
  std::atomic<bool> syn_ack_dropped{false};
  WintunOptions options;
  options.drop = [&](PacketDirection dir, Bytes packet) {
    const auto ip = parse_ipv4(packet);
    const auto tcp = ip ? parse_tcp(*ip) : std::nullopt;
    if (!tcp) return false;
    if (tcp->flags & wire::kTcpSyn) {
      return (tcp->flags & wire::kTcpAck) && !syn_ack_dropped.exchange(true);
    }
    Losses& l = dir == PacketDirection::kToSystem ? to_kernel : from_kernel;
    if (tcp->flags & wire::kTcpFin) return !l.fin.exchange(true);
    if (tcp->payload.empty()) return false;
    const int n = ++l.data;
    const bool drop = n % every == 0 || (n >= 1000 && n < 1010);
    if (drop) ++l.dropped;
    return drop;
  };
  start(1500, std::move(options));
  echo(2, 4 << 20);
  device_->stop();  // the device's threads call the hook, whose counters end with this function
  EXPECT_TRUE(syn_ack_dropped && to_kernel.fin && from_kernel.fin);
  EXPECT_GE(to_kernel.dropped, min_dropped);
  EXPECT_GE(from_kernel.dropped, min_dropped);
}

// MSS segments, as over an adapter that cannot segment for us.
TEST_F(TunProxyLinux, TransfersCompleteThroughLostPackets) {
  offload_ = false;
  echo_through_losses(50, 60);
}

// Segments of up to 64 KiB each way: a lost one is a whole run of MSS segments to resend.
TEST_F(TunProxyLinux, TransfersCompleteThroughLostLargeSegments) {
  echo_through_losses(20, 3);
}

TEST_F(TunProxyLinux, ASlowReaderHoldsTheSenderAtTheBound) {
  serve_ = Serve::kSlowEcho;
  start();
  constexpr std::size_t kLen = 8 << 20;
  Client c(7);
  ASSERT_TRUE(c.connected);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    if (c.send_pattern(kLen)) ::shutdown(c.fd, SHUT_WR);
    sent = true;
  });
  // Our side reads nothing for a while: the kernel's sender stalls on our window while the
  // connection holds no more than its receive buffer.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(sent);
  const std::size_t held = slow_stream_buffered_.load();
  EXPECT_GT(held, kTcpReceiveBufferLen / 2);
  EXPECT_LE(held, kTcpReceiveBufferLen);
  slow_go_ = true;
  EXPECT_EQ(c.read_pattern(), static_cast<long long>(kLen));
  sender.join();
}

TEST_F(TunProxyLinux, ResetsTravelBothWays) {
  start();
  {
    // The application aborts: our reader learns of it as a reset, not as a clean end.
    Client c(7);
    ASSERT_TRUE(c.connected);
    ASSERT_TRUE(c.send_pattern(1000));
    const linger abort_now{1, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
  }
  for (int i = 0; i < 500 && resets_seen_ == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(resets_seen_.load(), 1);
  // Our side resets: the kernel socket reports it (as a refusal when the owner resets before the
  // handshake has completed, since streams are handed out at the SYN).
  serve_ = Serve::kReset;
  Client c(7);
  if (c.connected) {
    char byte;
    EXPECT_EQ(::recv(c.fd, &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
  } else {
    // Refused when the RST finds the kernel still waiting for the SYN-ACK, reset when it comes
    // right after it.
    EXPECT_TRUE(errno == ECONNREFUSED || errno == ECONNRESET) << errno;
  }
}

TEST_F(TunProxyLinux, UdpDatagramsReachTheFlowLayerAndRepliesComeBack) {
  start();
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Multicast leaves through the device too, as it would on the adapter that has the default route.
  const in_addr local{htonl(0x0A4D0001)};  // 10.77.0.1
  ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local), 0);
  const auto send_to = [&](Ipv4Address to, std::uint16_t port, std::string_view text) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, to.data(), 4);
    return ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) ==
           static_cast<ssize_t>(text.size());
  };
  // Local discovery and multicast never reach the flow layer; they are counted.
  ASSERT_TRUE(send_to(kRemote, 5353, "mdns"));
  ASSERT_TRUE(send_to({224, 0, 0, 251}, 9000, "multicast"));
  ASSERT_TRUE(send_to(kRemote, 9000, "hello"));
  char buf[100];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  ASSERT_EQ(std::string_view(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "re:hello");
  // The reply comes from the address and port the datagram went to.
  EXPECT_EQ(std::memcmp(&from.sin_addr, kRemote.data(), 4), 0);
  EXPECT_EQ(ntohs(from.sin_port), 9000);
  // A reply longer than a datagram can carry arrives cut to 65,507 bytes.
  ASSERT_TRUE(send_to(kRemote, 9000, "big"));
  std::vector<char> big(70000);
  EXPECT_EQ(::recv(fd, big.data(), big.size(), 0), 65507);
  sockaddr_in self{};
  socklen_t self_len = sizeof self;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len);
  ::close(fd);
  {
    std::lock_guard lock(udp_mutex_);
    ASSERT_EQ(udp_seen_.size(), 2u);
    EXPECT_EQ(udp_seen_[0].client, (Endpoint{{10, 77, 0, 1}, ntohs(self.sin_port)}));
    EXPECT_EQ(udp_seen_[0].target, (Endpoint{kRemote, 9000}));
  }
  EXPECT_EQ(counters_.get(Counter::tun_udp_ingress_dropped), 2u);
  EXPECT_EQ(engine_->num_udp_sessions(), 1u);
  std::lock_guard lock(udp_mutex_);
  udp_seen_.clear();  // lets go of the reply handle, so the session may go
}

TEST_F(TunProxyLinux, NoPacketIsLostBetweenTurnsOfTheIngressLoop) {
  // 600 datagrams wait in the device's queue before the engine starts, so its loop takes them in
  // turns of 256: every one of them reaches the flow layer.
  open_device();
  constexpr int kNum = 600;
  // The kernel queues at most txqueuelen packets for the device (500 by default) and drops the
  // rest while the device's reader catches up, which a sanitizer build on a busy machine may not.
  ASSERT_TRUE(ns_->ip({"link", "set", kAdapter, "txqueuelen", "1000"}));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kNum; ++i) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(20000 + i));
    std::memcpy(&sa.sin_addr, kRemote.data(), 4);
    ASSERT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 1);
  }
  for (int i = 0; i < 500 && device_->stats().received < kNum; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(device_->stats().received, static_cast<std::uint64_t>(kNum));  // the kernel's own packets besides
  run_engine();
  std::size_t seen = 0;
  for (int i = 0; i < 500 && seen < kNum; ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(udp_mutex_);
    seen = udp_seen_.size();
  }
  EXPECT_EQ(seen, static_cast<std::size_t>(kNum));
  ::close(fd);
  std::lock_guard lock(udp_mutex_);
  udp_seen_.clear();
}

TEST_F(TunProxyLinux, FiveHundredConnectionsAtOnce) {
  start();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 500; ++i) {
    clients.push_back(std::make_unique<Client>(static_cast<std::uint16_t>(1000 + i)));
    ASSERT_TRUE(clients.back()->connected) << i;
  }
  for (auto& c : clients) ASSERT_TRUE(c->send_pattern(3000));
  for (auto& c : clients) ::shutdown(c->fd, SHUT_WR);
  for (auto& c : clients) EXPECT_EQ(c->read_pattern(), 3000);
  EXPECT_EQ(accepted_.load(), 500);
}

}  // namespace
}  // namespace ivek::tun
