// Bulk TCP through the packet engine beside the same kernel transfer through a plain user-space
// tun-to-tun forwarder, in one run. Not a Google Benchmark: bench/tun_engine_throughput.sh runs it
// and it prints its figures.
//
//   engine     a namespace with one TUN device; kernel sockets connect to 10.98.0.2, which the
//              device routes to the engine. Upload: the kernel sends, a stream owner reads and
//              drops. Download: a stream owner writes, the kernel reads.
//   forwarder  two namespaces, one TUN device each; one thread per direction reads a packet from
//              one device and writes it to the other. A kernel socket in the first namespace talks
//              to a kernel socket in the second: the ceiling for any user-space engine here.
//   idle       1,000 kernel connections held open through the engine: what they add to the
//              process's resident memory.
//
// For each run: MB/s of the transfer, CPU seconds per GiB of the engine's threads (the adapter's
// two threads and the runtime's; the forwarder's two threads), and packets per second through the
// device(s). Needs root.
//
// Usage: tun_engine_bench [MiB per transfer] [MTU...]
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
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
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ivek-observability/transport_counters.h"
#include "ivek-tun-win/testing/netns.h"
#include "ivek-tun-win/tun_proxy.h"
#include "ivek-tun-win/wintun.h"

namespace {

using namespace ivek::tun;
using Clock = std::chrono::steady_clock;
using testing::NetnsScope;

constexpr std::uint16_t kSinkPort = 5001;    // the server reads and drops
constexpr std::uint16_t kSourcePort = 5002;  // the server writes the agreed length and closes
constexpr std::uint16_t kIdlePort = 5003;    // the server holds the connection
constexpr int kNumIdle = 1000;
constexpr std::size_t kBufLen = 256 * 1024;
constexpr char kEngineThreadName[] = "ivek-bench-io";
constexpr char kForwarderThreadName[] = "ivek-bench-fwd";

void fail(const std::string& what) {
  std::fprintf(stderr, "tun_engine_bench: %s\n", what.c_str());
  std::exit(1);
}

void must(std::expected<void, std::string> r) {
  if (!r) fail(r.error());
}

sockaddr_in address_of(const char* ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

int connect_to(const char* ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in sa = address_of(ip, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    fail("connect: " + std::string(std::strerror(errno)));
  }
  return fd;
}

// Sends `len` bytes, half-closes and waits for the peer's end: every byte has been taken.
void upload(int fd, std::size_t len) {
  std::vector<char> buf(kBufLen, 'u');
  for (std::size_t done = 0; done < len;) {
    const ssize_t n = ::send(fd, buf.data(), std::min(buf.size(), len - done), MSG_NOSIGNAL);
    if (n <= 0) fail("upload send");
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char c;
  while (::recv(fd, &c, 1, 0) > 0) {
  }
}

std::size_t download(int fd) {
  std::vector<char> buf(kBufLen);
  std::size_t got = 0;
  for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) got += static_cast<std::size_t>(n);
  return got;
}

// CPU seconds of this process's threads whose names begin with one of `names`.
double cpu_seconds_of(std::initializer_list<std::string_view> names) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string thread_name;
    std::getline(comm, thread_name);
    if (std::ranges::none_of(names, [&](std::string_view n) { return thread_name.starts_with(n); })) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the parenthesised name: state is the 3rd field, utime the 14th, stime the 15th.
    std::size_t at = line.rfind(')') + 2;
    for (int field = 3; field < 14; ++field) at = line.find(' ', at) + 1;
    const unsigned long long utime = std::stoull(line.substr(at));
    const unsigned long long stime = std::stoull(line.substr(line.find(' ', at) + 1));
    total += static_cast<double>(utime + stime) / tick;
  }
  return total;
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

struct Figures {
  double mb_per_s = 0;
  double cpu_s_per_gib = 0;
  double packets_per_s = 0;
};

void print(const char* what, std::uint32_t mtu, const Figures& f) {
  std::printf("  %-22s MTU %5u  %8.1f MB/s  %6.2f CPU s/GiB  %9.0f packets/s\n", what, mtu, f.mb_per_s, f.cpu_s_per_gib,
              f.packets_per_s);
  std::fflush(stdout);
}

// Times `transfer`, with the CPU of the threads named `threads` and the packets `packets()` counts.
template <typename Transfer, typename Packets>
Figures measure(std::size_t len, std::initializer_list<std::string_view> threads, Transfer transfer,
                Packets packets) {
  const double cpu0 = cpu_seconds_of(threads);
  const std::uint64_t p0 = packets();
  const auto t0 = Clock::now();
  transfer();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double gib = static_cast<double>(len) / static_cast<double>(1u << 30);
  return {static_cast<double>(len) / 1e6 / secs, (cpu_seconds_of(threads) - cpu0) / gib,
          static_cast<double>(packets() - p0) / secs};
}

// `len` bytes into the sink at `ip` and back from its source, each transfer timed by `timed`.
template <typename Timed>
void upload_and_download(const std::string& who, std::uint32_t mtu, const char* ip, std::size_t len, Timed timed) {
  print((who + " upload").c_str(), mtu, timed([&] {
          const int fd = connect_to(ip, kSinkPort);
          upload(fd, len);
          ::close(fd);
        }));
  print((who + " download").c_str(), mtu, timed([&] {
          const int fd = connect_to(ip, kSourcePort);
          if (download(fd) != len) fail("download cut short");
          ::close(fd);
        }));
}

// The engine's side: a stream owner per accepted connection, by port.
struct IdleStreams {
  std::mutex mutex;
  std::vector<TunTcpStream> streams;
};

asio::awaitable<void> serve(TunTcpStream s, std::size_t len, IdleStreams* idle) {
  std::vector<std::uint8_t> buf(kBufLen, 'd');
  if (s.target().port == kIdlePort) {
    std::lock_guard lock(idle->mutex);
    idle->streams.push_back(std::move(s));
    co_return;
  }
  if (s.target().port == kSourcePort) {
    for (std::size_t done = 0; done < len; done += buf.size()) {
      if (!co_await s.write(ivek::Bytes(buf.data(), std::min(buf.size(), len - done)))) co_return;
    }
  } else {
    for (;;) {
      auto n = co_await s.read(buf);
      if (!n || *n == 0) break;
    }
  }
  co_await s.close_write();
}

void run_engine(std::size_t len, std::uint32_t mtu) {
  auto ns = NetnsScope::enter("ivek-bench-eng");
  if (!ns) fail(ns.error());
  WintunOptions options;
  options.diagnostics = [](std::string_view) {};
  auto dev = open_wintun(system_wintun_provider(), "ivekbench0", false, std::move(options));
  if (!dev) fail(dev.error().to_string());
  WintunDevice& device = **dev;
  must((*ns)->ip({"link", "set", "ivekbench0", "mtu", std::to_string(mtu)}));
  must((*ns)->ip({"addr", "add", "10.98.0.1/24", "dev", "ivekbench0"}));
  ivek::TransportCounters counters;
  asio::io_context io;
  TunProxy engine(io.get_executor(), device, mtu, counters);
  IdleStreams idle;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await engine.run(); }, asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto s = co_await engine.accept()) asio::co_spawn(io, serve(std::move(*s), len, &idle), asio::detached);
      },
      asio::detached);
  // One runtime thread per core, as the client runs it.
  std::vector<std::thread> runtime;
  for (int i = 0; i < 2; ++i) {
    runtime.emplace_back([&] {
      ::pthread_setname_np(::pthread_self(), kEngineThreadName);
      io.run();
    });
  }
  const auto packets = [&] {
    const WintunStats s = device.stats();
    return s.received + s.sent;
  };
  // The engine's CPU: the runtime's threads and the adapter's "ivek-wintun-rx" and "-tx".
  const auto engine_cpu = [&](auto transfer) {
    return measure(len, {kEngineThreadName, "ivek-wintun"}, transfer, packets);
  };
  // First, before any transfer leaves freed heap behind that new connections would reuse.
  if (mtu == 1500) {
    const long before = resident_kib();
    std::vector<int> fds;
    for (int i = 0; i < kNumIdle; ++i) fds.push_back(connect_to("10.98.0.2", kIdlePort));
    while (engine.num_connections() < kNumIdle) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("  %d idle connections add %.1f MB of resident memory\n", kNumIdle,
                static_cast<double>(resident_kib() - before) / 1024.0);
    for (int fd : fds) ::close(fd);
  }
  upload_and_download("engine", mtu, "10.98.0.2", len, engine_cpu);
  device.stop();
  for (auto& t : runtime) t.join();
}

// One thread per direction: read a packet from one device, write it to the other.
void forward(int from, int to, const std::atomic<bool>& stop, std::atomic<std::uint64_t>& packets) {
  ::pthread_setname_np(::pthread_self(), kForwarderThreadName);
  std::vector<std::uint8_t> buf(65536);
  while (!stop.load(std::memory_order_relaxed)) {
    // The wait ends every 100 ms so the stop flag is seen.
    pollfd p{from, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n <= 0) continue;
    if (::write(to, buf.data(), static_cast<std::size_t>(n)) == n) packets.fetch_add(1, std::memory_order_relaxed);
  }
}

int open_tun(const char* name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq req{};
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (fd < 0 || ::ioctl(fd, TUNSETIFF, &req) != 0) fail("cannot open a TUN device");
  return fd;
}

void enter(const NetnsScope& ns) {
  const int fd = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) fail("setns");
  ::close(fd);
}

// A kernel server in the second namespace: sink and source, like the engine's stream owners.
void kernel_server(int listener, std::size_t len) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    sockaddr_in local{};
    socklen_t local_len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
    if (ntohs(local.sin_port) == kSourcePort) {
      std::vector<char> buf(kBufLen, 'd');
      for (std::size_t done = 0; done < len;) {
        const ssize_t n = ::send(fd, buf.data(), std::min(buf.size(), len - done), MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    } else {
      download(fd);
    }
    ::close(fd);
  }
}

// One end of the forwarder: a namespace of its own, entered by the calling thread, with a TUN
// device at `address` through which `peer_net` is reached.
struct ForwarderEnd {
  std::unique_ptr<NetnsScope> ns;
  int tun = -1;
};

ForwarderEnd forwarder_end(const std::string& dev, const std::string& address, const std::string& peer_net,
                           std::uint32_t mtu) {
  auto ns = NetnsScope::enter("ivek-bench-" + dev);
  if (!ns) fail(ns.error());
  ForwarderEnd end{std::move(*ns), open_tun(dev.c_str())};
  must(end.ns->ip({"link", "set", dev, "mtu", std::to_string(mtu), "up"}));
  must(end.ns->ip({"addr", "add", address, "dev", dev}));
  must(end.ns->ip({"route", "add", peer_net, "dev", dev}));
  return end;
}

void run_forwarder(std::size_t len, std::uint32_t mtu) {
  const ForwarderEnd a = forwarder_end("ivekfwd0", "10.97.0.1/24", "10.97.1.0/24", mtu);
  const ForwarderEnd b = forwarder_end("ivekfwd1", "10.97.1.2/24", "10.97.0.0/24", mtu);
  const int tun_a = a.tun;
  const int tun_b = b.tun;
  std::vector<int> listeners;
  std::vector<std::thread> servers;
  for (const std::uint16_t port : {kSinkPort, kSourcePort}) {
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = address_of("10.97.1.2", port);
    if (::bind(l, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, 16) != 0) fail("listen");
    listeners.push_back(l);
    servers.emplace_back(kernel_server, l, len);
  }
  enter(*a.ns);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> packets{0};
  std::thread ab(forward, tun_a, tun_b, std::cref(stop), std::ref(packets));
  std::thread ba(forward, tun_b, tun_a, std::cref(stop), std::ref(packets));
  const auto count = [&] { return packets.load(); };
  upload_and_download("forwarder", mtu, "10.97.1.2", len,
                      [&](auto transfer) { return measure(len, {kForwarderThreadName}, transfer, count); });
  stop = true;
  for (int l : listeners) ::shutdown(l, SHUT_RDWR);
  for (auto& t : servers) t.join();
  ab.join();
  ba.join();
  ::close(tun_a);
  ::close(tun_b);
  for (int l : listeners) ::close(l);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  std::vector<std::uint32_t> mtus;
  for (int i = 2; i < argc; ++i) mtus.push_back(static_cast<std::uint32_t>(std::stoul(argv[i])));
  if (mtus.empty()) mtus = {1500, 9000};
  std::printf("%zu MiB per transfer, kernel TCP at both ends of the forwarder, at one end of the engine\n", mib);
  for (const std::uint32_t mtu : mtus) {
    run_forwarder(mib << 20, mtu);
    run_engine(mib << 20, mtu);
  }
  return 0;
}
