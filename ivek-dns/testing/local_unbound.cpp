#include "ivek-dns/testing/local_unbound.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace ivek::dns::testing {
namespace {

// Whether a socket of `type` can bind 127.0.0.1 at `port` (0: any); the port it got, or 0.
std::uint16_t bindable(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  return bound ? ntohs(a.sin_port) : 0;
}

// A port the system just handed out (free for TCP too when asked); unbound binds it a moment later.
std::uint16_t free_port(bool with_tcp) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::uint16_t port = bindable(SOCK_DGRAM, 0);
    if (!with_tcp || bindable(SOCK_STREAM, port) == port) return port;
  }
  return 0;
}

// Whether a query for the zone's apex gets any reply within `wait`.
bool answers(std::uint16_t port, std::chrono::milliseconds wait) {
  // ID 1, RD, one question: test. SOA.
  static constexpr std::uint8_t kQuery[] = {0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 4, 't', 'e', 's', 't', 0, 0, 6, 0, 1};
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, kQuery, sizeof kQuery, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  pollfd p{fd, POLLIN, 0};
  const bool got = ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  ::close(fd);
  return got;
}

}  // namespace

std::vector<std::string> sample_zone() {
  return {
      "a.test. 300 IN A 192.0.2.1",
      "dual.test. 300 IN A 192.0.2.2",
      "dual.test. 300 IN AAAA 2001:db8::2",
      "multi.test. 300 IN A 192.0.2.10",
      "multi.test. 300 IN A 192.0.2.11",
      "multi.test. 300 IN A 192.0.2.12",
      "v6only.test. 300 IN AAAA 2001:db8::6",
      "alias.test. 300 IN CNAME elsewhere.invalid.",
      "text.test. 300 IN TXT \\\"no addresses here\\\"",
  };
}

LocalUnbound::LocalUnbound(const std::vector<std::string>& local_data, bool serve_tcp) {
  const std::uint16_t port = free_port(serve_tcp);
  address_ = {IpAddress::v4(127, 0, 0, 1), port};
  std::ostringstream conf;
  conf << "server:\n"
       << "  interface: 127.0.0.1@" << port << "\n"
       << "  port: " << port << "\n"
       << "  do-ip6: no\n  do-tcp: " << (serve_tcp ? "yes" : "no") << "\n  num-threads: 1\n"
       << "  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n"
       << "  directory: \"" << dir_.path().string() << "\"\n"
       << "  use-syslog: no\n  logfile: \"\"\n  verbosity: 1\n"
       << "  module-config: \"iterator\"\n  rrset-roundrobin: no\n"
       // Nothing leaves the machine: every name outside the zone is refused, not resolved.
       << "  local-zone: \".\" refuse\n"
       << "  local-zone: \"test.\" static\n";
  for (const std::string& line : local_data) conf << "  local-data: \"" << line << "\"\n";
  conf << "remote-control:\n  control-enable: no\n";
  const auto conf_path = dir_.write("unbound.conf", conf.str());

  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{"unbound", "-d", "-c", conf_path.string()},
                                            dir_.path() / "unbound.log");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline && process_->running()) {
    if (answers(port, std::chrono::milliseconds(100))) {
      ready_ = true;
      break;
    }
  }
}

std::string LocalUnbound::log() const {
  std::ifstream in(dir_.path() / "unbound.log");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace ivek::dns::testing
