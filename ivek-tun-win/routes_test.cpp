// The Windows route plans against recorded `route.exe PRINT` listings and a runner that records
// every command line, in order.
#include "ivek-tun-win/routes.h"
#include "ivek-tun-win/testing/recording_runner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <map>
#include <string>
#include <vector>

namespace ivek::tun {
namespace {

// English Windows 10: the adapter's description carries its name in another letter case.
constexpr std::string_view kListingEnglish =
    "===========================================================================\r\n"
    "Interface List\r\n"
    " 18...e4 b9 7a 11 22 33 ......Intel(R) Ethernet Connection (7) I219-V\r\n"
    " 41...........................IVEK Tunnel\r\n"
    "  1...........................Software Loopback Interface 1\r\n"
    "===========================================================================\r\n"
    "\r\n"
    "IPv4 Route Table\r\n"
    "===========================================================================\r\n"
    "Active Routes:\r\n"
    "Network Destination        Netmask          Gateway       Interface  Metric\r\n"
    "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.50     25\r\n"
    "          0.0.0.0        128.0.0.0         On-link          10.7.0.2      1\r\n"
    "          0.0.0.0        128.0.0.0         on-link          10.7.0.2      1\r\n"
    "        128.0.0.0        128.0.0.0         10.7.0.2      192.168.1.50     1\r\n"
    "          0.0.0.0        128.0.0.0         On-link       192.168.1.77      1\r\n"
    "        127.0.0.0        255.0.0.0         On-link         127.0.0.1    331\r\n"
    "===========================================================================\r\n"
    "Persistent Routes:\r\n"
    "  None\r\n";

// German Windows 11, a MAC-style interface line, Latin-1 bytes that are not UTF-8, LF only.
constexpr std::string_view kListingGerman =
    "Schnittstellenliste\n"
    "  7...00 ff 1a 2b 3c 4d ......ivek-tun \xe4 Adapter\n"
    "IPv4-Routentabelle\n"
    "Aktive Routen:\n"
    "     Netzwerkziel    Netzwerkmaske          Gateway    Schnittstelle Metrik\n"
    "          0.0.0.0          0.0.0.0        127.0.0.1        127.0.0.1     5\n"
    "          0.0.0.0          0.0.0.0         10.0.0.1       10.0.0.23     35\n";

using testing::answer;
using testing::RecordingRunner;

RouteRequest make_request() {
  RouteRequest r;
  r.bypass_hosts = {IpAddress::v4(203, 0, 113, 9), *parse_ip_address("2001:db8::1")};
  r.bypass_routes = {"198.51.100.0/24"};
  r.dns_servers = {IpAddress::v4(127, 0, 0, 1), IpAddress::v4(10, 7, 0, 1), IpAddress::v4(10, 7, 0, 3)};
  r.interface_name = "ivek tunnel";
  r.gateway = IpAddress::v4(192, 168, 1, 1);
  r.tun_address = IpAddress::v4(10, 7, 0, 2);
  r.prefix_len = 24;
  return r;
}

const std::vector<std::string> kApplyStart = {
    "run route.exe PRINT -4",
    "run netsh.exe interface ip set address name=41 static 10.7.0.2 255.255.255.0",
    "fire powershell.exe -NoProfile -ExecutionPolicy Bypass -Command " + private_network_script("IVEK Tunnel"),
    "run route.exe add 203.0.113.9 mask 255.255.255.255 192.168.1.1 metric 1",
    "run route.exe add 198.51.100.0 mask 255.255.255.0 192.168.1.1 metric 1",
};
const std::vector<std::string> kBypassRemoval = {
    "run route.exe delete 203.0.113.9 mask 255.255.255.255 192.168.1.1",
    "run route.exe delete 198.51.100.0 mask 255.255.255.0 192.168.1.1",
};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(RoutesApply, InstallsInOrderAndTearsDownInInstallationOrder) {
  auto runner = std::make_shared<RecordingRunner>();
  // The adapter shows up in the third listing.
  int listings = 0;
  runner->rules.push_back([&](const Command& c) -> std::optional<std::expected<CommandOutput, std::error_code>> {
    if (c.joined() != "route.exe PRINT -4") return std::nullopt;
    return CommandOutput{0, ++listings < 3 ? std::string("Interface List\r\n") : std::string(kListingEnglish)};
  });
  std::vector<std::string> diag;
  auto manager = apply(runner, make_request(), [&](std::string_view line) { diag.emplace_back(line); });
  ASSERT_TRUE(manager) << manager.error().to_string();
  EXPECT_EQ(runner->paused, std::chrono::milliseconds(400));
  EXPECT_EQ(diag, std::vector<std::string>{"[routes] using Windows interface 41 alias `IVEK Tunnel`"});

  // Three DNS servers: only two installed; the IPv6 bypass host is skipped.
  const auto installed = concat({{"run route.exe PRINT -4", "run route.exe PRINT -4"},
                                 kApplyStart,
                                 {
                                     "run netsh.exe interface ip set dns name=41 static 127.0.0.1",
                                     "run netsh.exe interface ip add dns name=41 10.7.0.1 index=2",
                                     "run netsh.exe interface ipv4 add route prefix=0.0.0.0/1 interface=41 "
                                     "nexthop=0.0.0.0 metric=1 store=active",
                                     "run netsh.exe interface ipv4 add route prefix=128.0.0.0/1 interface=41 "
                                     "nexthop=0.0.0.0 metric=1 store=active",
                                     "fire netsh.exe interface ipv6 add route ::/1 1 metric=1 store=active",
                                     "fire netsh.exe interface ipv6 add route 8000::/1 1 metric=1 store=active",
                                 }});
  EXPECT_EQ(runner->lines(), installed);
  EXPECT_EQ((*manager)->routes(), (std::vector<InstalledRoute>{{"203.0.113.9/32", "192.168.1.1", ""},
                                                              {"198.51.100.0/24", "192.168.1.1", ""},
                                                              {"0.0.0.0/1", "0.0.0.0", "41"},
                                                              {"128.0.0.0/1", "0.0.0.0", "41"}}));
  EXPECT_TRUE((*manager)->ipv6_blackhole());

  // Teardown fails on every command and still goes through all of them, once.
  runner->rules.insert(runner->rules.begin(), answer("", 1));
  runner->fire_error = std::make_error_code(std::errc::no_such_file_or_directory);
  manager->reset();
  const auto removed = concat({installed, kBypassRemoval,
                               {
                                   "run netsh.exe interface ipv4 delete route prefix=0.0.0.0/1 interface=41 "
                                   "nexthop=0.0.0.0 store=active",
                                   "run netsh.exe interface ipv4 delete route prefix=128.0.0.0/1 interface=41 "
                                   "nexthop=0.0.0.0 store=active",
                                   "fire netsh.exe interface ipv6 delete route ::/1 1",
                                   "fire netsh.exe interface ipv6 delete route 8000::/1 1",
                               }});
  EXPECT_EQ(runner->lines(), removed);
}

TEST(RoutesApply, FailuresRollBackWhatWasAdded) {
  const std::string set_dns = "run netsh.exe interface ip set dns name=41 static 127.0.0.1";
  const std::string set_dns_alias = "run netsh.exe interface ip set dns name=\"IVEK Tunnel\" static 127.0.0.1";
  struct Case {
    const char* name;
    std::vector<RecordingRunner::Rule> rules;
    std::function<void(RouteRequest&)> edit;
    std::string error;
    std::vector<std::string> calls;  // after kApplyStart
  };
  const std::vector<Case> cases = {
      {"DNS fails by index and by alias: the bypass routes go again",
       {answer("netsh.exe interface ip set dns", 1)},
       nullptr,
       "command failed (exit 1): netsh.exe interface ip set dns name=\"IVEK Tunnel\" static 127.0.0.1",
       concat({{set_dns, set_dns_alias}, kBypassRemoval})},
      {"no DNS server",
       {},
       [](RouteRequest& r) { r.dns_servers.clear(); },
       "io: TUN mode requires at least one DNS server",
       kBypassRemoval},
      {"second half-default route refused: the first one and the bypass routes go again",
       {answer("netsh.exe interface ipv4 add route prefix=128.0.0.0/1", 5)},
       [](RouteRequest& r) { r.dns_servers.resize(1); },
       "command failed (exit 5): netsh.exe interface ipv4 add route prefix=128.0.0.0/1 interface=41 "
       "nexthop=0.0.0.0 metric=1 store=active",
       concat({{set_dns,
                "run netsh.exe interface ipv4 add route prefix=0.0.0.0/1 interface=41 nexthop=0.0.0.0 metric=1 "
                "store=active",
                "run netsh.exe interface ipv4 add route prefix=128.0.0.0/1 interface=41 nexthop=0.0.0.0 metric=1 "
                "store=active"},
               kBypassRemoval,
               {"run netsh.exe interface ipv4 delete route prefix=0.0.0.0/1 interface=41 nexthop=0.0.0.0 "
                "store=active"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<RecordingRunner>();
    runner->rules = c.rules;
    runner->rules.push_back(answer("route.exe PRINT -4", 0, std::string(kListingEnglish)));
    auto request = make_request();
    if (c.edit) c.edit(request);
    auto manager = apply(runner, request, [](std::string_view) {});
    ASSERT_FALSE(manager);
    EXPECT_EQ(manager.error().to_string(), c.error);
    EXPECT_EQ(runner->lines(), concat({kApplyStart, c.calls}));
  }
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every route and the blackhole are journalled before they are added; the journal of a run that
// never tore down (a crash) undoes exactly them at the next start, newest first, and lines that
// were not written by apply (an unknown kind, another prefix, a field that could pass for an
// option) are never acted on.
TEST(RoutesJournal, WhatACrashedRunLeftIsUndoneFromItsJournal) {
  const auto dir = std::filesystem::temp_directory_path() / ("ivek-routes-journal-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto runner = std::make_shared<RecordingRunner>();
  runner->rules.push_back(answer("route.exe PRINT -4", 0, std::string(kListingEnglish)));
  RouteRequest request = make_request();
  request.journal = dir / "routes.journal";
  auto manager = apply(runner, request, [](std::string_view) {});
  ASSERT_TRUE(manager) << manager.error().to_string();
  const std::string journal = read_text(request.journal);
  EXPECT_EQ(journal,
            "route\t203.0.113.9/32\t192.168.1.1\nroute\t198.51.100.0/24\t192.168.1.1\n"
            "route\t0.0.0.0/1\ton-link\t41\nroute\t128.0.0.0/1\ton-link\t41\nblackhole\t::/1\nblackhole\t8000::/1\n");
  manager->reset();
  EXPECT_FALSE(std::filesystem::exists(request.journal));

  std::ofstream(request.journal) << journal << "route\t-p\t1.2.3.4\nblackhole\t::/0\naddr\t10.7.0.2/24\tx\n";
  RecordingRunner next_start;
  std::vector<std::string> diag;
  EXPECT_EQ(cleanup_route_journal(next_start, request.journal, [&](std::string_view l) { diag.emplace_back(l); }), 6u);
  EXPECT_EQ(next_start.lines(), (std::vector<std::string>{
                                    "fire netsh.exe interface ipv6 delete route 8000::/1 1",
                                    "fire netsh.exe interface ipv6 delete route ::/1 1",
                                    "run netsh.exe interface ipv4 delete route prefix=128.0.0.0/1 interface=41 "
                                    "nexthop=0.0.0.0 store=active",
                                    "run netsh.exe interface ipv4 delete route prefix=0.0.0.0/1 interface=41 "
                                    "nexthop=0.0.0.0 store=active",
                                    "run route.exe delete 198.51.100.0 mask 255.255.255.0 192.168.1.1",
                                    "run route.exe delete 203.0.113.9 mask 255.255.255.255 192.168.1.1",
                                }));
  ASSERT_EQ(diag.size(), 1u);
  EXPECT_TRUE(diag[0].starts_with("ivek-tun: removed 6 network settings an earlier run left: blackhole 8000::/1, "))
      << diag[0];
  EXPECT_FALSE(std::filesystem::exists(request.journal));
  std::filesystem::remove_all(dir);
}

// Host routes of direct egress and the split-DNS pinner: journalled beside apply's list before
// they are added, shared with a bypass route of apply's (never removed by a lease), taken down
// before apply's routes, and left in their journal for the next start by a run that crashed.
TEST(WindowsRouteManager, HostRoutesAreJournalledSharedAndTornDownFirst) {
  const auto dir = std::filesystem::temp_directory_path() / ("ivek-host-routes-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto journal = dir / "routes.journal";
  const auto hosts = host_routes_journal(journal);
  EXPECT_EQ(hosts, dir / "host-routes.journal");
  auto runner = std::make_shared<RecordingRunner>();
  runner->rules.push_back(answer("route.exe PRINT -4", 0, std::string(kListingEnglish)));
  const auto silent = [](std::string_view) {};
  std::string crashed_hosts;
  std::string crashed_routes;
  {
    WindowsRouteManager manager(runner, journal);
    EXPECT_FALSE(manager.add_host_route(IpAddress::v4(192, 0, 2, 7)));  // no gateway known yet
    manager.use_gateway(IpAddress::v4(192, 168, 1, 1));
    ASSERT_TRUE(manager.add_host_route(IpAddress::v4(192, 0, 2, 7)));
    EXPECT_EQ(read_text(hosts), "route\t192.0.2.7/32\t192.168.1.1\n");
    ASSERT_TRUE(manager.apply(make_request(), silent));
    const std::size_t applied = runner->lines().size();
    // 203.0.113.9 is an upstream server apply routed around the adapter already.
    ASSERT_TRUE(manager.add_host_route(IpAddress::v4(203, 0, 113, 9)));
    manager.remove_host_route(IpAddress::v4(203, 0, 113, 9));
    ASSERT_TRUE(manager.add_host_route(IpAddress::v4(192, 0, 2, 8)));
    manager.remove_host_route(IpAddress::v4(192, 0, 2, 8));
    const auto after_apply = runner->lines();
    EXPECT_EQ(std::vector(after_apply.begin() + static_cast<std::ptrdiff_t>(applied), after_apply.end()),
              (std::vector<std::string>{"run route.exe add 192.0.2.8 mask 255.255.255.255 192.168.1.1 metric 1",
                                        "run route.exe delete 192.0.2.8 mask 255.255.255.255 192.168.1.1"}));
    crashed_hosts = read_text(hosts);
    crashed_routes = read_text(journal);
    EXPECT_EQ(crashed_hosts, "route\t192.0.2.7/32\t192.168.1.1\n");

    const std::size_t before_teardown = runner->lines().size();
    manager.teardown();
    const auto lines = runner->lines();
    ASSERT_GT(lines.size(), before_teardown + 1);
    EXPECT_EQ(lines[before_teardown], "run route.exe delete 192.0.2.7 mask 255.255.255.255 192.168.1.1");
    EXPECT_EQ(lines[before_teardown + 1], kBypassRemoval[0]);
    EXPECT_FALSE(std::filesystem::exists(hosts));
    EXPECT_FALSE(std::filesystem::exists(journal));
    manager.teardown();
    EXPECT_EQ(runner->lines().size(), lines.size());
  }

  std::ofstream(journal) << crashed_routes;
  std::ofstream(hosts) << crashed_hosts;
  RecordingRunner next_start;
  EXPECT_EQ(cleanup_route_journal(next_start, journal, silent), 7u);
  EXPECT_EQ(next_start.lines().back(), "run route.exe delete 192.0.2.7 mask 255.255.255.255 192.168.1.1");
  EXPECT_FALSE(std::filesystem::exists(hosts));
  std::filesystem::remove_all(dir);
}

TEST(RoutesApply, BadBypassCidrFailsAfterRemovingTheHostRoutes) {
  auto runner = std::make_shared<RecordingRunner>();
  runner->rules.push_back(answer("route.exe PRINT -4", 0, std::string(kListingEnglish)));
  auto request = make_request();
  request.bypass_routes = {"10.0.0.0"};
  auto manager = apply(runner, request, [](std::string_view) {});
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error().to_string(), "io: CIDR `10.0.0.0` is missing `/prefix`");
  EXPECT_EQ(manager.error().code, std::make_error_code(std::errc::invalid_argument));
  const auto& calls = runner->lines();
  EXPECT_EQ(calls.back(), kBypassRemoval.front());
}

TEST(RoutesApply, AdapterMissingAfterSeventyFiveListings) {
  auto runner = std::make_shared<RecordingRunner>();
  // A launch failure counts as a listing without the adapter.
  runner->rules.push_back([](const Command&) -> std::optional<std::expected<CommandOutput, std::error_code>> {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  });
  auto manager = apply(runner, make_request(), [](std::string_view) {});
  ASSERT_FALSE(manager);
  EXPECT_EQ(manager.error().kind, TunErrorKind::kAdapterMissing);
  EXPECT_EQ(manager.error().to_string(), "io: TUN adapter `ivek tunnel` did not appear in the Windows interface list");
  EXPECT_EQ(runner->calls.size(), 75u);
  EXPECT_EQ(runner->paused, std::chrono::milliseconds(74 * 200));
}

// A hostile adapter name: spaces and both kinds of quotes stay inside their own arguments.
TEST(RoutesApply, AliasWithQuotesNeverLeavesItsArgument) {
  auto runner = std::make_shared<RecordingRunner>();
  const std::string listing = " 9...........................evil\" & del C:\\ 'x'\r\n";
  runner->rules.push_back(answer("route.exe PRINT -4", 0, listing));
  runner->rules.push_back(answer("netsh.exe interface ip set address name=9", 1));
  auto request = make_request();
  request.interface_name = "EVIL\"";
  request.bypass_hosts.clear();
  request.bypass_routes.clear();
  request.dns_servers.resize(1);
  std::vector<std::string> diag;
  ASSERT_TRUE(apply(runner, request, [&](std::string_view line) { diag.emplace_back(line); }));
  EXPECT_EQ(diag.front(), "[routes] using Windows interface 9 alias `evil\" & del C:\\ 'x'`");
  ASSERT_GE(runner->calls.size(), 4u);
  EXPECT_EQ(runner->calls[2].command.args,
            (std::vector<std::string>{"interface", "ip", "set", "address", "name=\"evil & del C:\\ 'x'\"", "static",
                                      "10.7.0.2", "255.255.255.0"}));
  EXPECT_EQ(runner->calls[3].command.args.back(), private_network_script("evil\" & del C:\\ 'x'"));
  EXPECT_EQ(runner->calls[3].command.args.size(), 5u);
}

TEST(RoutesText, PowerShellAliasQuoting) {
  struct Case {
    const char* alias;
    const char* quoted;
  };
  const Case cases[] = {
      {"ivek", "'ivek'"},
      {"it's", "'it''s'"},                          // ASCII quote doubled
      {"a'; Remove-Item C:\\ -Recurse; '", "'a''; Remove-Item C:\\ -Recurse; '''"},
      {"x\xe2\x80\x99; calc; \xe2\x80\x98", "'x\xe2\x80\x99\xe2\x80\x99; calc; \xe2\x80\x98\xe2\x80\x98'"},  // ’ ‘
      {"\"double\" $env:x", "'\"double\" $env:x'"},  // nothing expands inside single quotes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    const std::string script = private_network_script(c.alias);
    EXPECT_EQ(script, std::string("for ($i = 0; $i -lt 10; $i++) { $profile = Get-NetConnectionProfile "
                                  "-InterfaceAlias ") +
                          c.quoted +
                          " -ErrorAction SilentlyContinue; if ($profile) { $profile | Set-NetConnectionProfile "
                          "-NetworkCategory Private -ErrorAction SilentlyContinue; break; }; Start-Sleep "
                          "-Milliseconds 200; }");
  }
}

TEST(RoutesText, SplitCidr) {
  struct Case {
    const char* text;
    const char* network;  // nullptr: error
    const char* mask_or_error;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0", "255.0.0.0"},
      {"0.0.0.0/0", "0.0.0.0", "0.0.0.0"},
      {"192.168.1.0/+24", "192.168.1.0", "255.255.255.0"},  // a leading "+" is allowed
      {"203.0.113.9/32", "203.0.113.9", "255.255.255.255"},
      {"10.0.0.0/17", "10.0.0.0", "255.255.128.0"},
      {"10.0.0.0", nullptr, "io: CIDR `10.0.0.0` is missing `/prefix`"},
      {"10.0.0.0/33", nullptr, "io: CIDR `10.0.0.0/33` has invalid prefix length 33 (max 32)"},
      {"10.0.0.0/x", nullptr, "io: CIDR `10.0.0.0/x` has invalid prefix length"},
      {"10.0.0.0/", nullptr, "io: CIDR `10.0.0.0/` has invalid prefix length"},
      {"10.0.0.0/+", nullptr, "io: CIDR `10.0.0.0/+` has invalid prefix length"},
      {"10.0.0.0/-", nullptr, "io: CIDR `10.0.0.0/-` has invalid prefix length"},
      {"10.0.0.0/-1", nullptr, "io: CIDR `10.0.0.0/-1` has invalid prefix length"},
      {"10.0.0.0/8/8", nullptr, "io: CIDR `10.0.0.0/8/8` has invalid prefix length"},  // split at the first "/"
      {"10.0.0.0/99999999999999999999999", nullptr, "io: CIDR `10.0.0.0/99999999999999999999999` has invalid prefix length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parts = split_cidr(c.text);
    if (c.network == nullptr) {
      ASSERT_FALSE(parts);
      EXPECT_EQ(parts.error().to_string(), c.mask_or_error);
      continue;
    }
    ASSERT_TRUE(parts) << parts.error().to_string();
    EXPECT_EQ(parts->network, c.network);
    EXPECT_EQ(parts->mask, c.mask_or_error);
  }
}

TEST(RoutesText, DefaultGatewayAndInterfaceList) {
  struct Case {
    const char* name;
    std::string_view listing;
    std::optional<IpAddress> gateway;
    const char* interface_name;
    std::optional<InterfaceEntry> entry;
  };
  const std::vector<Case> cases = {
      {"English, alias after the six dots, name in another case", kListingEnglish, IpAddress::v4(192, 168, 1, 1),
       "ivek tunnel", InterfaceEntry{41, "IVEK Tunnel"}},
      {"German, 127.0.0.1 gateway skipped, bytes that are not UTF-8", kListingGerman, IpAddress::v4(10, 0, 0, 1),
       "IVEK-TUN", InterfaceEntry{7, "ivek-tun \xEF\xBF\xBD Adapter"}},
      {"no six-dot run: the text after digits and dots", "  5...ivek\r\n", std::nullopt, "ivek",
       InterfaceEntry{5, "ivek"}},
      {"nothing after the dots: the interface name; gateway 0.0.0.0 skipped",
       " 6...IVEK......\t\r\n0.0.0.0 0.0.0.0 0.0.0.0\r\n", std::nullopt, "ivek", InterfaceEntry{6, "ivek"}},
      {"two dots only, not an interface line; gateway field too long",
       " 8..ivek\r\n0.0.0.0 0.0.0.0 192.168.100.1000\r\n0.0.0.0 0.0.0.0 10.1.1.1\r\n", IpAddress::v4(10, 1, 1, 1),
       "ivek", std::nullopt},
      {"index beyond 32 bits", " 99999999999...ivek\r\n0.0.0.0 0.0.0.0\r\n", std::nullopt, "ivek", std::nullopt},
      {"empty", "", std::nullopt, "ivek", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_default_gateway(c.listing), c.gateway);
    EXPECT_EQ(find_interface(c.listing, c.interface_name), c.entry);
  }
}

TEST(RoutesCleanup, RemovesOnlyThisAdaptersHalfDefaultRoutes) {
  RecordingRunner runner;
  runner.rules.push_back(answer("route.exe PRINT -4", 0, std::string(kListingEnglish)));
  cleanup_stale(runner, IpAddress::v4(10, 7, 0, 2), "ivek tunnel");
  // The on-link rows in two letter cases are one record; 192.168.1.77's route is left alone.
  EXPECT_EQ(runner.lines(), (std::vector<std::string>{
                                "run route.exe PRINT -4",
                                "run netsh.exe interface ipv4 delete route prefix=0.0.0.0/1 interface=ivek tunnel "
                                "nexthop=0.0.0.0 store=active",
                                "run route.exe delete 0.0.0.0 mask 128.0.0.0 0.0.0.0",
                                "run route.exe delete 128.0.0.0 mask 128.0.0.0 10.7.0.2",
                            }));

  RecordingRunner failing;
  failing.rules.push_back(answer("", 1, std::string(kListingEnglish)));
  cleanup_stale(failing, IpAddress::v4(10, 7, 0, 2), "ivek tunnel");
  EXPECT_EQ(failing.lines(), std::vector<std::string>{"run route.exe PRINT -4"});
}

TEST(RoutesText, DiscoverGatewayRunsRoutePrint) {
  RecordingRunner runner;
  runner.rules.push_back(answer("route.exe PRINT 0.0.0.0", 0, std::string(kListingGerman)));
  EXPECT_EQ(discover_gateway(runner), IpAddress::v4(10, 0, 0, 1));
  RecordingRunner failing;
  failing.rules.push_back(answer("", 2, std::string(kListingGerman)));
  EXPECT_EQ(discover_gateway(failing), std::nullopt);
}

}  // namespace
}  // namespace ivek::tun
