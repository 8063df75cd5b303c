// Packet rate of the adapter against a plain read/write loop on the same TUN device, measured in
// the same run: a UDP echo of 64-byte packets (20 + 8 + 36 bytes of payload) between a kernel
// socket and the device. The kernel routes each datagram into the device; the echo side parses it
// and writes back a reply built by the codec, which the kernel delivers to the socket. The client
// keeps 64 datagrams in flight. Rounds alternate between the two echo sides, and the figure of each
// is the median of its rounds.
//
//   plain   one thread: blocking read(), parse, build, write() on the device descriptor
//   adapter the device opened by open_wintun (its receive and send threads and queues), with the
//           echo as a coroutine on an io_context thread: recv(), parse, build, send()
//
// Usage (inside a namespace where <ifname> is a persistent TUN device with 10.99.0.1/24, as
// bench/tun_packet_rate.sh sets it up): tun_rate_bench <ifname> [seconds per round] [rounds]
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ivek-tun-win/packet.h"
#include "ivek-tun-win/wintun.h"

namespace {

using namespace ivek::tun;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kEchoPort = 7;
constexpr int kInFlight = 64;
constexpr std::size_t kPayloadLen = 64 - 28;
const Ipv4Address kHost{10, 99, 0, 1};
const Ipv4Address kPeer{10, 99, 0, 2};

// The echo of a datagram to the echo port, or nothing for anything else.
std::optional<Packet> echo_of(ivek::Bytes packet) {
  auto ip = parse_ipv4(packet);
  if (!ip) return std::nullopt;
  auto d = parse_udp(*ip);
  if (!d || d->destination_port != kEchoPort) return std::nullopt;
  return build_udp({ip->destination, d->destination_port}, {ip->source, d->source_port}, d->payload);
}

// Sends datagrams to the echo address with kInFlight outstanding and counts replies for `duration`.
double client_rate(std::chrono::duration<double> duration) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{AF_INET, 0, {}, {}};
  std::memcpy(&local.sin_addr, kHost.data(), 4);
  sockaddr_in peer{AF_INET, htons(kEchoPort), {}, {}};
  std::memcpy(&peer.sin_addr, kPeer.data(), 4);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  const timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<char> payload(kPayloadLen, 'e');
  char buf[2048];
  auto refill = [&] {
    for (int i = 0; i < kInFlight; ++i) (void)::send(fd, payload.data(), payload.size(), 0);
  };
  refill();
  // Warm-up: replies of the first 100 ms are not counted.
  const auto start = Clock::now() + std::chrono::milliseconds(100);
  const auto end = start + std::chrono::duration_cast<Clock::duration>(duration);
  std::uint64_t replies = 0;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    if (::recv(fd, buf, sizeof buf, 0) > 0) {
      if (now >= start) ++replies;
      (void)::send(fd, payload.data(), payload.size(), 0);
    } else {
      refill();  // lost in a full queue somewhere: put the window back
    }
  }
  ::close(fd);
  return static_cast<double>(replies) / std::chrono::duration<double>(duration).count();
}

// Wakes an echo side that waits for a packet after its stop flag was set.
void poke() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{AF_INET, htons(kEchoPort + 1), {}, {}};
  std::memcpy(&peer.sin_addr, kPeer.data(), 4);
  (void)::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  ::close(fd);
}

double plain_round(const std::string& ifname, std::chrono::duration<double> duration) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq req{};
  std::strncpy(req.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (fd < 0 || ::ioctl(fd, TUNSETIFF, &req) != 0) {
    std::perror("attaching to the device");
    std::exit(1);
  }
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    std::vector<std::uint8_t> buf(65535);
    while (!stop.load(std::memory_order_relaxed)) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) continue;
      if (auto reply = echo_of({buf.data(), static_cast<std::size_t>(n)})) (void)::write(fd, reply->data(), reply->size());
    }
  });
  const double rate = client_rate(duration);
  stop = true;
  poke();
  echo.join();
  ::close(fd);
  return rate;
}

double adapter_round(const std::string& ifname, std::chrono::duration<double> duration) {
  WintunOptions options;
  options.diagnostics = [](std::string_view) {};
  auto dev = open_wintun(system_wintun_provider(), ifname, false, std::move(options));
  if (!dev) {
    std::fprintf(stderr, "open_wintun: %s\n", dev.error().to_string().c_str());
    std::exit(1);
  }
  WintunDevice& device = **dev;
  std::atomic<bool> stop{false};
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (!stop.load(std::memory_order_relaxed)) {
          auto packet = co_await device.recv();
          if (!packet) co_return;
          if (auto reply = echo_of(*packet)) co_await device.send(std::move(*reply));
        }
      },
      asio::detached);
  std::thread runner([&] { io.run(); });
  const double rate = client_rate(duration);
  stop = true;
  poke();
  runner.join();
  return rate;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <ifname> [seconds per round] [rounds]\n", argv[0]);
    return 2;
  }
  const std::string ifname = argv[1];
  const std::chrono::duration<double> duration(argc > 2 ? std::stod(argv[2]) : 3.0);
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 5;
  std::vector<double> plain, adapter;
  for (int i = 0; i < rounds; ++i) {
    plain.push_back(plain_round(ifname, duration));
    adapter.push_back(adapter_round(ifname, duration));
    std::printf("round %d: plain %.0f pps, adapter %.0f pps\n", i + 1, plain.back(), adapter.back());
    std::fflush(stdout);
  }
  const double p = median(plain), a = median(adapter);
  std::printf("median of %d rounds of %.1f s, 64-byte UDP echo, %d in flight:\n", rounds, duration.count(), kInFlight);
  std::printf("  plain read/write loop  %10.0f packets/s\n", p);
  std::printf("  adapter (two threads)  %10.0f packets/s\n", a);
  std::printf("  ratio adapter/plain    %10.2f\n", a / p);
  return 0;
}
