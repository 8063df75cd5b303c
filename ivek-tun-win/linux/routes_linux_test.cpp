// Linux route management against the kernel, inside a network namespace of the test's own (a
// "physical" veth link with a default gateway and a TUN device), and a mount namespace whose
// private /etc holds the resolver file, so the machine's own tables and file are never touched.
#include "ivek-tun-win/linux/routes_linux.h"
#include "ivek-tun-win/system_route_manager.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>

#include "ivek-dns/testing/process.h"
#include "ivek-tun-win/testing/netns.h"
#include "ivek-tun-win/testing/recording_runner.h"

namespace ivek::tun {
namespace {

using dns::testing::run_program;

constexpr const char* kDev = "ivektun0";
constexpr const char* kOriginalResolvConf = "nameserver 192.0.2.53\nsearch example.test\n";

// A mount namespace with a private, empty /etc for the calling thread; left when the object goes.
class PrivateEtc {
 public:
  static std::expected<std::unique_ptr<PrivateEtc>, std::string> enter() {
    std::unique_ptr<PrivateEtc> scope(new PrivateEtc());
    scope->original_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (scope->original_ < 0 || ::unshare(CLONE_NEWNS) != 0) return std::unexpected("unshare(CLONE_NEWNS) failed");
    scope->entered_ = true;
    // Private first: without it the tmpfs below would show up in the machine's own namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::unexpected("cannot make / private");
    if (::mount("tmpfs", "/etc", "tmpfs", 0, "size=1m") != 0) return std::unexpected("cannot mount a tmpfs on /etc");
    return scope;
  }
  ~PrivateEtc() {
    if (entered_) (void)::setns(original_, CLONE_NEWNS);
    if (original_ >= 0) ::close(original_);
  }

 private:
  PrivateEtc() = default;
  int original_ = -1;
  bool entered_ = false;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string show(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv).output;
}

// Everything apply may change, as the kernel prints it.
std::string tables() {
  return show({"-4", "route", "show", "table", "all"}) + show({"-6", "route", "show", "table", "all"}) +
         show({"addr", "show"});
}

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) {
    if (const auto end = line.find_last_not_of(' '); end != std::string::npos) out.insert(line.substr(0, end + 1));
  }
  return out;
}

class LinuxRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = testing::NetnsScope::enter("ivek-routes");
    if (!ns) GTEST_SKIP() << ns.error();
    ns_ = std::move(*ns);
    auto etc = PrivateEtc::enter();
    if (!etc) GTEST_SKIP() << etc.error();
    etc_ = std::move(*etc);
    // Duplicate address detection would finish on its own schedule and change the IPv6 tables
    // between the snapshots the tests compare; nothing else is on these links to clash with.
    for (const char* scope : {"all", "default"}) {
      std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + scope + "/accept_dad") << "0\n";
    }
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"link", "add", "phys0", "type", "veth", "peer", "name", "gw0"},
             {"link", "set", "gw0", "up"},
             {"addr", "add", "10.99.0.2/24", "dev", "phys0"},
             {"link", "set", "phys0", "up"},
             {"route", "add", "default", "via", "10.99.0.1"},
             {"tuntap", "add", "dev", kDev, "mode", "tun"},
         }) {
      const auto done = ns_->ip(args);
      ASSERT_TRUE(done) << done.error();
    }
    std::ofstream("/etc/resolv.conf") << kOriginalResolvConf;
    journal_ = "/etc/ivek-state/routes.journal";
    request_.bypass_hosts = {IpAddress::v4(203, 0, 113, 9), *parse_ip_address("2001:db8::1")};
    request_.bypass_routes = {"198.51.100.0/+24"};
    request_.dns_servers = {IpAddress::v4(10, 7, 0, 1), IpAddress::v4(10, 7, 0, 3), IpAddress::v4(10, 7, 0, 4)};
    request_.interface_name = kDev;
    request_.tun_address = IpAddress::v4(10, 7, 0, 2);
    request_.prefix_len = 24;
  }

  LinuxRouteOptions options() const { return {journal_, "/etc/resolv.conf", false}; }

  // The routes apply must have added, as `ip route show` prints them.
  void expect_applied(const std::string& before) {
    const auto now = lines_of(show({"-4", "route", "show"}));
    const auto old = lines_of(before);
    std::set<std::string> added;
    std::set_difference(now.begin(), now.end(), old.begin(), old.end(), std::inserter(added, added.end()));
    std::set<std::string> stripped;
    for (auto line : added) {
      // A TUN device without a reader has no carrier; the kernel marks its routes.
      if (const auto at = line.find(" linkdown"); at != std::string::npos) line.erase(at);
      stripped.insert(line);
    }
    EXPECT_EQ(stripped, (std::set<std::string>{
                            "0.0.0.0/1 dev ivektun0 scope link",
                            "128.0.0.0/1 dev ivektun0 scope link",
                            "10.7.0.0/24 dev ivektun0 proto kernel scope link src 10.7.0.2",
                            "198.51.100.0/24 via 10.99.0.1 dev phys0",
                            "203.0.113.9 via 10.99.0.1 dev phys0",
                        }));
    // What the kernel would do with a packet: bypass host to the gateway, the rest into the adapter.
    EXPECT_NE(show({"route", "get", "203.0.113.9"}).find("via 10.99.0.1 dev phys0"), std::string::npos);
    EXPECT_NE(show({"route", "get", "192.0.2.77"}).find("dev ivektun0"), std::string::npos);
    const auto v6 = show({"-6", "route", "show"});
    EXPECT_NE(v6.find("blackhole ::/1"), std::string::npos) << v6;
    EXPECT_NE(v6.find("blackhole 8000::/1"), std::string::npos) << v6;
    EXPECT_EQ(read_file("/etc/resolv.conf"),
              "# written by ivek-client for VPN mode; the original comes back when it ends\n"
              "nameserver 10.7.0.1\nnameserver 10.7.0.3\n");
  }

  std::unique_ptr<testing::NetnsScope> ns_;
  std::unique_ptr<PrivateEtc> etc_;
  std::filesystem::path journal_;
  RouteRequest request_;
};

TEST_F(LinuxRoutes, ApplyInstallsTheRoutesAndTeardownRestoresEveryTable) {
  auto runner = system_command_runner();
  request_.gateway = *discover_gateway_linux(*runner);
  EXPECT_EQ(request_.gateway, IpAddress::v4(10, 99, 0, 1));
  ASSERT_TRUE(ns_->ip({"link", "set", kDev, "up"}));
  const std::string before = tables();
  const std::string routes_before = show({"-4", "route", "show"});
  {
    LinuxRouteManager manager(runner, options());
    std::vector<std::string> diag;
    ASSERT_TRUE(manager.apply(request_, [&](std::string_view l) { diag.emplace_back(l); }));
    EXPECT_TRUE(diag.empty()) << diag.front();
    expect_applied(routes_before);
    EXPECT_TRUE(std::filesystem::exists(journal_));
  }
  EXPECT_EQ(tables(), before);
  EXPECT_EQ(read_file("/etc/resolv.conf"), kOriginalResolvConf);
  EXPECT_FALSE(std::filesystem::exists(journal_));
  EXPECT_FALSE(std::filesystem::exists("/etc/resolv.conf.ivek-saved"));
}

// A failure half-way undoes what the call did; a route that was already there is not ours to remove.
TEST_F(LinuxRoutes, FailedApplyLeavesTheTablesAsTheyWere) {
  auto runner = system_command_runner();
  request_.gateway = IpAddress::v4(10, 99, 0, 1);
  ASSERT_TRUE(ns_->ip({"link", "set", kDev, "up"}));
  ASSERT_TRUE(ns_->ip({"route", "add", "128.0.0.0/1", "via", "10.99.0.1"}));
  const std::string before = tables();
  LinuxRouteManager manager(runner, options());
  const auto applied = manager.apply(request_, [](std::string_view) {});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, TunErrorKind::kCommandFailed);
  EXPECT_EQ(applied.error().text, "ip route add 128.0.0.0/1 dev ivektun0");
  EXPECT_EQ(tables(), before);
  EXPECT_EQ(read_file("/etc/resolv.conf"), kOriginalResolvConf);

  request_.bypass_routes = {"10.0.0.0/33"};
  const auto bad = manager.apply(request_, [](std::string_view) {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "io: CIDR `10.0.0.0/33` has invalid prefix length 33 (max 32)");
  EXPECT_EQ(tables(), before);

  // No change without its journal line: a journal path that cannot be written stops apply at once.
  std::ofstream("/etc/not-a-folder") << "x";
  LinuxRouteManager unjournalled(runner, {"/etc/not-a-folder/routes.journal", "/etc/resolv.conf", false});
  const auto refused = unjournalled.apply(request_, [](std::string_view) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "io: cannot write the route journal /etc/not-a-folder/routes.journal");
  EXPECT_EQ(tables(), before);
}

// kill -9 after apply: the next start finds the journal and removes everything it lists.
TEST_F(LinuxRoutes, NextStartRemovesWhatAKilledRunLeft) {
  auto runner = system_command_runner();
  request_.gateway = IpAddress::v4(10, 99, 0, 1);
  ASSERT_TRUE(ns_->ip({"link", "set", kDev, "up"}));
  const std::string before = tables();
  const std::string routes_before = show({"-4", "route", "show"});
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child shares this thread's network and mount namespaces.
    auto* manager = new LinuxRouteManager(system_command_runner(), options());
    const char ok = manager->apply(request_, [](std::string_view) {}) ? '1' : '0';
    (void)::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_EQ(ok, '1');
  expect_applied(routes_before);

  std::vector<std::string> diag;
  EXPECT_EQ(cleanup_journal(*runner, journal_, [&](std::string_view l) { diag.emplace_back(l); }), 8u);
  EXPECT_EQ(diag, std::vector<std::string>{
                      "ivek-tun: removed 8 network settings an earlier run left: blackhole 8000::/1, blackhole ::/1, "
                      "route 128.0.0.0/1 dev ivektun0, route 0.0.0.0/1 dev ivektun0, resolv.conf /etc/resolv.conf "
                      "/etc/resolv.conf.ivek-saved present, route 198.51.100.0/24 via 10.99.0.1, route 203.0.113.9/32 "
                      "via 10.99.0.1, addr 10.7.0.2/24 ivektun0"});
  EXPECT_EQ(tables(), before);
  EXPECT_EQ(read_file("/etc/resolv.conf"), kOriginalResolvConf);
  EXPECT_FALSE(std::filesystem::exists(journal_));
  // Nothing left: a second start has nothing to say.
  EXPECT_EQ(cleanup_journal(*runner, journal_, [&](std::string_view l) { diag.emplace_back(l); }), 0u);
  EXPECT_EQ(diag.size(), 1u);
}

// With systemd-resolved the servers go to the link (the first two), answering every name, and
// teardown reverts the link; the same plan removes the journalled changes in reverse order.
TEST(LinuxRoutesPlan, ResolvectlCommandsInOrder) {
  auto runner = std::make_shared<testing::RecordingRunner>();
  const auto dir = std::filesystem::temp_directory_path() / ("ivek-routes-plan-" + std::to_string(::getpid()));
  RouteRequest request;
  request.bypass_hosts = {IpAddress::v4(203, 0, 113, 9)};
  request.dns_servers = {IpAddress::v4(10, 7, 0, 1), IpAddress::v4(10, 7, 0, 3), IpAddress::v4(10, 7, 0, 4)};
  request.interface_name = "tun 0";  // a space stays inside its argument
  request.gateway = IpAddress::v4(10, 99, 0, 1);
  request.tun_address = IpAddress::v4(10, 7, 0, 2);
  {
    LinuxRouteManager manager(runner, {dir / "journal", dir / "resolv.conf", true});
    ASSERT_TRUE(manager.apply(request, [](std::string_view) {}));
    EXPECT_EQ(runner->lines(), (std::vector<std::string>{
                                   "run ip link set dev tun 0 up",
                                   "run ip addr add 10.7.0.2/24 dev tun 0",
                                   "run ip route add 203.0.113.9/32 via 10.99.0.1",
                                   "run resolvectl dns tun 0 10.7.0.1 10.7.0.3",
                                   "run resolvectl domain tun 0 ~.",
                                   "run ip route add 0.0.0.0/1 dev tun 0",
                                   "run ip route add 128.0.0.0/1 dev tun 0",
                                   "run ip -6 route add blackhole ::/1",
                                   "run ip -6 route add blackhole 8000::/1",
                               }));
    EXPECT_EQ(runner->calls[3].command.args, (std::vector<std::string>{"dns", "tun 0", "10.7.0.1", "10.7.0.3"}));
    runner->calls.clear();
  }
  EXPECT_EQ(runner->lines(), (std::vector<std::string>{
                                 "run ip -6 route del blackhole 8000::/1",
                                 "run ip -6 route del blackhole ::/1",
                                 "run ip route del 128.0.0.0/1 dev tun 0",
                                 "run ip route del 0.0.0.0/1 dev tun 0",
                                 "run resolvectl revert tun 0",
                                 "run ip route del 203.0.113.9/32 via 10.99.0.1",
                                 "run ip addr del 10.7.0.2/24 dev tun 0",
                             }));
  EXPECT_FALSE(std::filesystem::exists(dir / "journal"));
  std::filesystem::remove_all(dir);
}

// A journal is outside input too: lines that do not fit a kind, or fields that look like options,
// are skipped.
TEST_F(LinuxRoutes, JournalLinesThatDoNotFitAreSkipped) {
  std::filesystem::create_directories(journal_.parent_path());
  std::ofstream(journal_) << "route\t-all\tdev\tphys0\n"
                             "route\t10.0.0.0/8\tvia\n"
                             "unknown\tx\n"
                             "\n"
                             "route\t0.0.0.0/1\tdev\tphys0";
  ASSERT_TRUE(ns_->ip({"route", "add", "0.0.0.0/1", "dev", "phys0"}));
  const std::string before = show({"-4", "route", "show"});
  auto runner = system_command_runner();
  EXPECT_EQ(cleanup_journal(*runner, journal_, [](std::string_view) {}), 1u);
  const std::string after = show({"-4", "route", "show"});
  EXPECT_EQ(after.find("0.0.0.0/1"), std::string::npos) << after;
  EXPECT_NE(after.find("default via 10.99.0.1"), std::string::npos) << after;
  EXPECT_NE(before, after);
}

}  // namespace
}  // namespace ivek::tun
