// The process-name caches against a scripted table and a clock moved by hand (lifetimes, the
// purge of expired entries), and the system's own tables finding this test's sockets.
#include "ivek-client/process_name_lookup.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>

namespace ivek {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

// Owners and names as a test sets them, counting how often the lookup asks.
class ScriptedTables final : public ProcessTables {
 public:
  std::map<SocketAddress, std::uint32_t> owners;
  std::map<std::uint32_t, std::string> names;
  int owner_queries = 0;
  int name_queries = 0;
  std::vector<std::uint32_t> last_likely_owners;

  std::optional<std::uint32_t> find_owner_pid(const SocketAddress& local,
                                              std::span<const std::uint32_t> likely_owners) override {
    ++owner_queries;
    last_likely_owners.assign(likely_owners.begin(), likely_owners.end());
    const auto it = owners.find(local);
    return it == owners.end() ? std::nullopt : std::optional(it->second);
  }
  std::string process_name(std::uint32_t pid) override {
    ++name_queries;
    const auto it = names.find(pid);
    return it == names.end() ? std::string() : it->second;
  }
};

struct Fixture {
  std::shared_ptr<ScriptedTables> tables = std::make_shared<ScriptedTables>();
  Instant start{std::chrono::hours(1)};
  Instant now = start;
  ProcessNameLookup lookup{tables, [this] { return now; }};

  void at(std::chrono::milliseconds t) { now = start + t; }
};

SocketAddress loopback(std::uint16_t port) { return {IpAddress::v4(127, 0, 0, 1), port}; }

// Each new connection has a socket of its own, so the socket cache never helps a new one; the
// tables are told which programs owned sockets lately, most recent first, so they can ask those
// before scanning every process.
TEST(ProcessNameLookup, RecentOwnersAreOfferedFirst) {
  Fixture f;
  f.tables->owners = {{loopback(1), 7}, {loopback(2), 8}, {loopback(3), 7}};
  f.tables->names = {{7, "a.exe"}, {8, "b.exe"}};
  (void)f.lookup.lookup(loopback(1));
  EXPECT_TRUE(f.tables->last_likely_owners.empty());
  f.at(10ms);
  (void)f.lookup.lookup(loopback(2));
  EXPECT_EQ(f.tables->last_likely_owners, std::vector<std::uint32_t>{7});
  f.at(20ms);
  (void)f.lookup.lookup(loopback(3));
  EXPECT_EQ(f.tables->last_likely_owners, (std::vector<std::uint32_t>{8, 7}));
}

TEST(ProcessNameLookup, SocketEntriesLiveEightSecondsWithAnOwnerAndFiftyMillisecondsWithout) {
  Fixture f;
  const SocketAddress a = loopback(50000);
  f.tables->names = {{7, "Game.EXE"}, {8, "Other.exe"}};
  struct Step {
    const char* what;
    std::chrono::milliseconds at;
    std::optional<std::uint32_t> owner_in_table;
    std::optional<ProcessOwner> expected;
    int owner_queries;  // totals so far
    int name_queries;
  };
  const Step steps[] = {
      {"a just-created socket has no row yet", 0ms, std::nullopt, std::nullopt, 1, 0},
      {"the row appears; not-found is still cached", 49ms, 7, std::nullopt, 1, 0},
      {"50 ms later the tables are asked again", 50ms, 7, ProcessOwner{"game.exe", 7}, 2, 1},
      {"the owner changes; the found entry is kept", 3000ms, 8, ProcessOwner{"game.exe", 7}, 2, 1},
      {"last instant of the found entry", 8049ms, 8, ProcessOwner{"game.exe", 7}, 2, 1},
      {"8 s after it was stored: asked again", 8050ms, 8, ProcessOwner{"other.exe", 8}, 3, 2},
      {"the socket closes; its entry still answers", 9000ms, std::nullopt, ProcessOwner{"other.exe", 8}, 3, 2},
      {"and then is forgotten", 16050ms, std::nullopt, std::nullopt, 4, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    f.tables->owners.clear();
    if (s.owner_in_table) f.tables->owners[a] = *s.owner_in_table;
    f.at(s.at);
    EXPECT_EQ(f.lookup.lookup(a), s.expected);
    EXPECT_EQ(f.tables->owner_queries, s.owner_queries);
    EXPECT_EQ(f.tables->name_queries, s.name_queries);
  }
}

TEST(ProcessNameLookup, ProcessNamesLiveFiveSeconds) {
  Fixture f;
  f.tables->names = {{7, "Chrome.EXE"}};
  for (std::uint16_t port = 1; port <= 4; ++port) f.tables->owners[loopback(port)] = 7;
  struct Step {
    const char* what;
    std::uint16_t port;  // a new socket each time, so only the process cache can answer
    std::chrono::milliseconds at;
    std::optional<std::string> rename;  // the process's name in the table from this step on
    ProcessOwner expected;
    int name_queries;
  };
  const Step steps[] = {
      {"first sight: asked, lowercased (ASCII only)", 1, 0ms, std::nullopt, {"chrome.exe", 7}, 1},
      {"renamed, but the cached name is used", 2, 4999ms, "Renamed.exe", {"chrome.exe", 7}, 1},
      {"5 s after it was stored: asked again", 3, 5000ms, std::nullopt, {"renamed.exe", 7}, 2},
      {"a process that is gone has an empty name", 4, 10000ms, "", {"", 7}, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.rename) f.tables->names[7] = *s.rename;
    f.at(s.at);
    EXPECT_EQ(f.lookup.lookup(loopback(s.port)), s.expected);
    EXPECT_EQ(f.tables->name_queries, s.name_queries);
  }
  f.tables->names[7] = "\xC3\x84PFEL.EXE";
  f.tables->owners[loopback(5)] = 7;
  f.at(20000ms);
  EXPECT_EQ(f.lookup.lookup(loopback(5)), (ProcessOwner{"\xC3\x84pfel.exe", 7}));
}

TEST(ProcessNameLookup, ExpiredSocketEntriesArePurgedOnlyAboveTheThreshold) {
  Fixture f;
  const auto threshold = static_cast<std::uint16_t>(ProcessNameLookup::kPurgeThreshold);
  for (std::uint16_t port = 1; port <= threshold; ++port) (void)f.lookup.lookup(loopback(port));
  EXPECT_EQ(f.lookup.socket_cache_size(), threshold);

  // All expired, but 4096 entries are not more than 4096: nothing is dropped.
  f.at(1s);
  (void)f.lookup.lookup(loopback(threshold + 1));
  EXPECT_EQ(f.lookup.socket_cache_size(), threshold + 1u);

  // Now above it: the expired ones go, the entry of the previous lookup (still alive) stays.
  f.tables->owners[loopback(threshold + 2)] = 9;
  f.at(1049ms);
  (void)f.lookup.lookup(loopback(threshold + 2));
  EXPECT_EQ(f.lookup.socket_cache_size(), 2u);
  const int queries = f.tables->owner_queries;
  EXPECT_EQ(f.lookup.lookup(loopback(threshold + 1)), std::nullopt);
  EXPECT_EQ(f.lookup.lookup(loopback(threshold + 2)), (ProcessOwner{"", 9}));
  EXPECT_EQ(f.tables->owner_queries, queries);
}

// ---- the system's tables ---------------------------------------------------------------------

// A socket closed on scope exit.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

SocketAddress local_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0) << std::strerror(errno);
  SocketAddress out;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    std::memcpy(out.ip.bytes.data(), &in.sin_addr, 4);
    out.port = ntohs(in.sin_port);
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    out.ip.family = IpAddress::Family::kV6;
    std::memcpy(out.ip.bytes.data(), &in6.sin6_addr, 16);
    out.port = ntohs(in6.sin6_port);
  }
  return out;
}

// A socket of `type` bound to `ip` with a port the system picks; -1 where the family is missing.
int bound_socket(int type, const char* ip) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (std::strchr(ip, ':') != nullptr) {
    family = AF_INET6;
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, ip, &in6.sin6_addr);
    len = sizeof in6;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &in.sin_addr);
    len = sizeof in;
  }
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ProcessNameLookup, FindsThisProcessBehindItsOwnSockets) {
  const Fd listener(bound_socket(SOCK_STREAM, "127.0.0.1"));
  ASSERT_GE(listener.fd, 0);
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  const Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(local_address(listener.fd).port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target), 0);
  const Fd accepted(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.fd, 0);
  const Fd udp(bound_socket(SOCK_DGRAM, "127.0.0.1"));
  ASSERT_GE(udp.fd, 0);
  // IPv6 and a dual-stack socket holding an IPv4-mapped address, where the machine has IPv6.
  const Fd udp6(bound_socket(SOCK_DGRAM, "::1"));
  const Fd mapped(bound_socket(SOCK_DGRAM, "::ffff:127.0.0.1"));
  // A port nobody holds any more.
  SocketAddress unused;
  {
    const Fd gone(bound_socket(SOCK_STREAM, "127.0.0.1"));
    ASSERT_GE(gone.fd, 0);
    unused = local_address(gone.fd);
  }

  struct Case {
    const char* what;
    SocketAddress local;
  };
  std::vector<Case> cases = {
      {"TCP listener", local_address(listener.fd)},
      {"connected TCP client", local_address(client.fd)},
      {"accepted TCP connection (same local address as the listener)", local_address(accepted.fd)},
      {"UDP socket", local_address(udp.fd)},
  };
  if (udp6.fd >= 0) cases.push_back({"IPv6 UDP socket", local_address(udp6.fd)});
  if (mapped.fd >= 0) {
    SocketAddress v4 = local_address(mapped.fd);
    v4.ip = IpAddress::v4(127, 0, 0, 1);
    cases.push_back({"dual-stack socket, asked for by its IPv4 address", v4});
  }
  const ProcessOwner self{"process_name_lookup_test", static_cast<std::uint32_t>(::getpid())};
  ProcessNameLookup lookup;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + c.local.to_string());
    EXPECT_EQ(lookup.lookup(c.local), self);
  }
  EXPECT_EQ(lookup.lookup(unused), std::nullopt);
}

}  // namespace
}  // namespace ivek
