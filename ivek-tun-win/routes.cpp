// Windows route management as plans over a CommandRunner. Map:
//   commands          the command lines, one builder per purpose
//   route.exe output  lossy UTF-8 lines, fields, the default gateway, stale rows, the interface list
//   operations        discover_gateway, cleanup_stale, apply (ten steps), teardown
#include "ivek-tun-win/routes.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <utility>

#include "ivek-base/os_error.h"
#include "ivek-base/text.h"
#include "ivek-routing/domain_name.h"
#include "ivek-tun-win/route_journal.h"

namespace ivek::tun {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kOnLinkGateway = "0.0.0.0";
constexpr std::string_view kIpv6BlackholePrefixes[] = {"::/1", "8000::/1"};
constexpr std::string_view kHalfDefaultRoutes[] = {"0.0.0.0/1", "128.0.0.0/1"};
// How the journal marks a route on the adapter (followed by the interface index).
constexpr std::string_view kJournalOnLink = "on-link";

// ---- commands ----

Command route_exe(std::vector<std::string> args) { return {"route.exe", std::move(args)}; }
Command netsh_exe(std::vector<std::string> args) { return {"netsh.exe", std::move(args)}; }

Command route_add(const CidrParts& cidr, const std::string& gateway) {
  return route_exe({"add", cidr.network, "mask", cidr.mask, gateway, "metric", "1"});
}
Command route_delete(const CidrParts& cidr, const std::string& gateway) {
  return route_exe({"delete", cidr.network, "mask", cidr.mask, gateway});
}
Command on_link_delete(const std::string& cidr, const std::string& interface) {
  return netsh_exe({"interface", "ipv4", "delete", "route", "prefix=" + cidr, "interface=" + interface,
                    "nexthop=0.0.0.0", "store=active"});
}
Command half_default_add(std::string_view cidr, const std::string& index) {
  return netsh_exe({"interface", "ipv4", "add", "route", "prefix=" + std::string(cidr), "interface=" + index,
                    "nexthop=0.0.0.0", "metric=1", "store=active"});
}
Command blackhole_add(std::string_view prefix) {
  return netsh_exe({"interface", "ipv6", "add", "route", std::string(prefix), "1", "metric=1", "store=active"});
}
Command blackhole_delete(std::string_view prefix) {
  return netsh_exe({"interface", "ipv6", "delete", "route", std::string(prefix), "1"});
}

// The address and DNS commands, built for either form of their "name=" argument.
using NetshByName = std::function<Command(const std::string& name)>;

// Some Windows builds refuse the index form of "name=", so a failure is repeated once with the
// alias; quotes are taken out of it because netsh has no way to escape them.
std::expected<void, TunError> run_with_alias_retry(CommandRunner& runner, const NetshByName& build,
                                                   const InterfaceEntry& adapter) {
  if (run_checked(runner, build("name=" + std::to_string(adapter.index)))) return {};
  std::string alias;
  for (const char c : adapter.alias) {
    if (c != '"') alias.push_back(c);
  }
  auto retried = run_checked(runner, build("name=\"" + alias + "\""));
  if (!retried) return std::unexpected(std::move(retried.error()));
  return {};
}

std::string dotted_mask(unsigned prefix_len) {
  const std::uint32_t mask = prefix_len == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_len);
  return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 0xFF) + "." +
         std::to_string((mask >> 8) & 0xFF) + "." + std::to_string(mask & 0xFF);
}

// ---- route.exe output ----

std::optional<IpAddress> parse_ipv4_field(std::string_view field) {
  if (field.size() > 15) return std::nullopt;
  auto ip = parse_ip_address(field);
  if (!ip || !ip->is_v4()) return std::nullopt;
  return *ip;
}

// Removes one installed route; failures are ignored (teardown and roll-back).
void remove_route(CommandRunner& runner, const InstalledRoute& route) {
  if (route.gateway == kOnLinkGateway && !route.interface.empty()) {
    (void)run_checked(runner, on_link_delete(route.cidr, route.interface));
    return;
  }
  if (const auto cidr = split_cidr(route.cidr)) (void)run_checked(runner, route_delete(*cidr, route.gateway));
}

void remove_routes(CommandRunner& runner, std::vector<InstalledRoute>& routes) {
  for (const auto& route : routes) remove_route(runner, route);
  routes.clear();
}

// ---- the journal ----

JournalEntry journal_entry(const InstalledRoute& route) {
  if (route.gateway == kOnLinkGateway && !route.interface.empty()) {
    return {"route", {route.cidr, std::string(kJournalOnLink), route.interface}};
  }
  return {"route", {route.cidr, route.gateway}};
}

bool is_blackhole_prefix(std::string_view prefix) {
  return std::find(std::begin(kIpv6BlackholePrefixes), std::end(kIpv6BlackholePrefixes), prefix) !=
         std::end(kIpv6BlackholePrefixes);
}

bool fits_windows(const JournalEntry& entry) {
  const auto& f = entry.fields;
  if (entry.kind == "blackhole") return f.size() == 1 && is_blackhole_prefix(f[0]);
  if (entry.kind != "route" || !split_cidr(f.empty() ? "" : f[0])) return false;
  return f.size() == 2 || (f.size() == 3 && f[1] == kJournalOnLink);
}

void undo_windows(CommandRunner& runner, const JournalEntry& entry) {
  const auto& f = entry.fields;
  if (entry.kind == "blackhole") {
    (void)runner.fire(blackhole_delete(f[0]));
  } else if (f.size() == 3) {
    remove_route(runner, {f[0], std::string(kOnLinkGateway), f[2]});
  } else {
    remove_route(runner, {f[0], f[1], ""});
  }
}

// The journal of one apply: each change is written down before it is made.
class ApplyJournal {
 public:
  explicit ApplyJournal(std::filesystem::path path) : path_(std::move(path)) {}

  std::expected<void, TunError> record(JournalEntry entry) {
    entries_.push_back(std::move(entry));
    if (path_.empty() || write_journal(path_, entries_)) return {};
    entries_.pop_back();
    return std::unexpected(TunError::io("cannot write the route journal " + path_.string()));
  }
  // The last change was refused: it never happened.
  void forget_last() {
    entries_.pop_back();
    if (!path_.empty()) (void)write_journal(path_, entries_);
  }
  void remove() const {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove(path_, ec);
  }

 private:
  std::filesystem::path path_;
  std::vector<JournalEntry> entries_;
};

std::optional<InterfaceEntry> search_adapter(CommandRunner& runner, const std::string& name) {
  for (int attempt = 0; attempt < kAdapterSearchAttempts; ++attempt) {
    if (attempt > 0) runner.pause(kAdapterSearchInterval);
    // A launch failure counts as "not listed yet": the next attempt may launch.
    if (const auto listing = run_checked(runner, route_exe({"PRINT", "-4"}))) {
      if (auto entry = find_interface(*listing, name)) return entry;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string Command::joined() const {
  std::string out = program;
  for (const auto& arg : args) out += " " + arg;
  return out;
}

std::expected<std::string, TunError> run_checked(CommandRunner& runner, const Command& command) {
  auto result = runner.run(command);
  if (!result) return std::unexpected(TunError::io(io_error(result.error()).message, result.error()));
  if (result->exit_code != 0) return std::unexpected(TunError::command_failed(command.joined(), result->exit_code));
  return std::move(result->output);
}

std::expected<CidrParts, TunError> split_cidr(std::string_view text) {
  const auto invalid = [](std::string message) {
    return std::unexpected(TunError::io(std::move(message), std::make_error_code(std::errc::invalid_argument)));
  };
  const std::string quoted = "CIDR `" + std::string(text) + "`";
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return invalid(quoted + " is missing `/prefix`");
  std::string_view prefix = text.substr(slash + 1);
  if (!prefix.empty() && prefix.front() == '+') prefix.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), value);
  // from_chars accepts a leading "-" for no unsigned type, so "-1" and "+-1" fail here too.
  if (prefix.empty() || ec != std::errc{} || end != prefix.data() + prefix.size()) {
    return invalid(quoted + " has invalid prefix length");
  }
  if (value > 32) return invalid(quoted + " has invalid prefix length " + std::to_string(value) + " (max 32)");
  return CidrParts{std::string(text.substr(0, slash)), dotted_mask(static_cast<unsigned>(value)),
                   static_cast<std::uint8_t>(value)};
}

std::vector<std::string> route_output_lines(std::string_view output) {
  std::vector<std::string> lines;
  std::string line;
  const auto finish = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    line.clear();
  };
  while (!output.empty()) {
    if (output.front() == '\n') {
      finish();
      output.remove_prefix(1);
      continue;
    }
    if (const auto decoded = decode_utf8(output)) {
      line.append(output.substr(0, decoded->second));
      output.remove_prefix(decoded->second);
    } else {
      line.append(kReplacementUtf8);
      output.remove_prefix(1);
    }
  }
  if (!line.empty()) finish();
  return lines;
}

std::optional<IpAddress> parse_default_gateway(std::string_view output) {
  for (const auto& line : route_output_lines(output)) {
    const auto fields = split_white_space(line);
    if (fields.size() < 3 || fields[0] != "0.0.0.0" || fields[1] != "0.0.0.0") continue;
    const auto gateway = parse_ipv4_field(fields[2]);
    if (gateway && *gateway != IpAddress::v4(0, 0, 0, 0) && !gateway->is_loopback()) return gateway;
  }
  return std::nullopt;
}

std::vector<InstalledRoute> parse_stale_routes(std::string_view output, const IpAddress& tun_address) {
  std::vector<InstalledRoute> rows;
  const auto half = IpAddress::v4(128, 0, 0, 0);
  for (const auto& line : route_output_lines(output)) {
    const auto fields = split_white_space(line);
    if (fields.size() < 4) continue;
    const auto destination = parse_ipv4_field(fields[0]);
    const auto netmask = parse_ipv4_field(fields[1]);
    const auto interface = parse_ipv4_field(fields[3]);
    const bool on_link = equals_ignoring_ascii_case(fields[2], "On-link");
    const auto gateway = on_link ? std::nullopt : parse_ipv4_field(fields[2]);
    if (!destination || !netmask || !interface || (!on_link && !gateway)) continue;
    if (*netmask != half) continue;
    std::string cidr;
    if (*destination == IpAddress::v4(0, 0, 0, 0)) {
      cidr = "0.0.0.0/1";
    } else if (*destination == half) {
      cidr = "128.0.0.0/1";
    } else {
      continue;
    }
    InstalledRoute row{std::move(cidr), "", ""};
    if (on_link && *interface == tun_address) {
      row.gateway = kOnLinkGateway;
    } else if (!on_link && (*gateway == tun_address || *interface == tun_address)) {
      row.gateway = std::string(fields[2]);
    } else {
      continue;
    }
    bool seen = false;
    for (const auto& kept : rows) seen = seen || kept == row;
    if (!seen) rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<InterfaceEntry> find_interface(std::string_view output, std::string_view interface_name) {
  const std::string wanted = ascii_lowercase(interface_name);
  for (const auto& line : route_output_lines(output)) {
    std::string_view rest = line;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0 || !rest.substr(digits).starts_with("...")) continue;
    std::uint32_t index = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, index);
    if (ec != std::errc{}) continue;
    const std::string_view after_index = rest.substr(digits);
    if (ascii_lowercase(after_index).find(wanted) == std::string::npos) continue;

    std::string_view alias;
    if (const auto dots = after_index.rfind("......"); dots != std::string_view::npos) {
      alias = trim_white_space(after_index.substr(dots + 6));
    } else {
      const auto text = after_index.find_first_not_of(" .");
      alias = text == std::string_view::npos ? std::string_view{} : trim_white_space(after_index.substr(text));
    }
    return InterfaceEntry{index, alias.empty() ? std::string(interface_name) : std::string(alias)};
  }
  return std::nullopt;
}

std::string private_network_script(std::string_view alias) {
  // PowerShell ends a single-quoted string at any of the four typographic single quotes too, so
  // each of them is doubled like the ASCII one; otherwise a name could close the string.
  std::string quoted = "'";
  while (!alias.empty()) {
    const auto decoded = decode_utf8(alias);
    const std::size_t len = decoded ? decoded->second : 1;
    const char32_t c = decoded ? decoded->first : 0;
    const bool single_quote = c == U'\'' || (c >= 0x2018 && c <= 0x201B);
    quoted.append(alias.substr(0, len));
    if (single_quote) quoted.append(alias.substr(0, len));
    alias.remove_prefix(len);
  }
  quoted += "'";
  return "for ($i = 0; $i -lt 10; $i++) { $profile = Get-NetConnectionProfile -InterfaceAlias " + quoted +
         " -ErrorAction SilentlyContinue; if ($profile) { $profile | Set-NetConnectionProfile -NetworkCategory "
         "Private -ErrorAction SilentlyContinue; break; }; Start-Sleep -Milliseconds 200; }";
}

RouteManager::RouteManager(std::shared_ptr<CommandRunner> runner, std::vector<InstalledRoute> routes,
                           bool ipv6_blackhole, std::filesystem::path journal)
    : runner_(std::move(runner)),
      routes_(std::move(routes)),
      ipv6_blackhole_(ipv6_blackhole),
      journal_(std::move(journal)) {}

RouteManager::~RouteManager() { teardown(); }

void RouteManager::teardown() {
  remove_routes(*runner_, routes_);
  if (ipv6_blackhole_) {
    for (const auto prefix : kIpv6BlackholePrefixes) (void)runner_->fire(blackhole_delete(prefix));
    ipv6_blackhole_ = false;
  }
  std::error_code ec;
  if (!journal_.empty()) std::filesystem::remove(journal_, ec);
}

std::size_t cleanup_route_journal(CommandRunner& runner, const std::filesystem::path& journal,
                                  const WarningSink& diag) {
  const auto undo = [&runner](const JournalEntry& entry) { undo_windows(runner, entry); };
  return undo_journal(journal, fits_windows, undo, diag) +
         undo_journal(host_routes_journal(journal), fits_windows, undo, diag);
}

std::filesystem::path host_routes_journal(const std::filesystem::path& journal) {
  auto path = journal;
  path.replace_filename("host-" + journal.filename().string());
  return path;
}

WindowsRouteManager::WindowsRouteManager(std::shared_ptr<CommandRunner> runner, std::filesystem::path journal)
    : runner_(std::move(runner)), journal_(std::move(journal)), host_routes_(host_routes_journal(journal_)) {}

WindowsRouteManager::~WindowsRouteManager() { teardown(); }

std::expected<void, TunError> WindowsRouteManager::apply(const RouteRequest& request, const WarningSink& diag) {
  {
    std::lock_guard lock(mutex_);
    gateway_ = request.gateway.to_string();
  }
  RouteRequest journalled = request;
  journalled.journal = journal_;
  auto applied = tun::apply(runner_, journalled, diag);
  if (!applied) return std::unexpected(std::move(applied.error()));
  std::lock_guard lock(mutex_);
  applied_ = std::move(*applied);
  return {};
}

void WindowsRouteManager::teardown() {
  const auto hosts = host_routes_.take_all();
  for (auto it = hosts.rbegin(); it != hosts.rend(); ++it) undo_windows(*runner_, *it);
  host_routes_.remove_file();
  std::shared_ptr<RouteManager> applied;
  {
    std::lock_guard lock(mutex_);
    applied.swap(applied_);
  }
  if (applied) applied->teardown();
}

void WindowsRouteManager::use_gateway(const IpAddress& gateway) {
  std::lock_guard lock(mutex_);
  gateway_ = gateway.to_string();
}

std::expected<void, TunError> WindowsRouteManager::add_host_route(const IpAddress& address) {
  const std::string host = address.to_string() + "/32";
  std::string gateway;
  {
    std::lock_guard lock(mutex_);
    gateway = gateway_;
    if (applied_) {
      for (const auto& route : applied_->routes()) {
        if (route.cidr == host && route.gateway == gateway) return {};
      }
    }
  }
  if (gateway.empty()) return std::unexpected(TunError::io("no physical gateway"));
  const auto cidr = split_cidr(host);
  if (!cidr) return std::unexpected(cidr.error());
  const JournalEntry entry{"route", {host, gateway}, true};
  if (auto recorded = host_routes_.record(entry); !recorded) return recorded;
  if (auto added = run_checked(*runner_, route_add(*cidr, gateway)); !added) {
    host_routes_.forget(entry);
    return std::unexpected(std::move(added.error()));
  }
  return {};
}

void WindowsRouteManager::remove_host_route(const IpAddress& address) {
  const std::string host = address.to_string() + "/32";
  std::optional<JournalEntry> leased;
  for (const auto& entry : host_routes_.entries()) {
    if (entry.fields[0] == host) leased = entry;
  }
  // Gone already (teardown ran), or apply's own route: not the lease's to remove.
  if (!leased) return;
  undo_windows(*runner_, *leased);
  host_routes_.forget(*leased);
}

std::optional<IpAddress> discover_gateway(CommandRunner& runner) {
  const auto listing = run_checked(runner, route_exe({"PRINT", "0.0.0.0"}));
  if (!listing) return std::nullopt;
  return parse_default_gateway(*listing);
}

void cleanup_stale(CommandRunner& runner, const IpAddress& tun_address, std::string_view interface_name) {
  const auto listing = run_checked(runner, route_exe({"PRINT", "-4"}));
  if (!listing) return;
  for (const auto& row : parse_stale_routes(*listing, tun_address)) {
    if (row.gateway == kOnLinkGateway) (void)run_checked(runner, on_link_delete(row.cidr, std::string(interface_name)));
    if (const auto cidr = split_cidr(row.cidr)) (void)run_checked(runner, route_delete(*cidr, row.gateway));
  }
}

std::expected<std::unique_ptr<RouteManager>, TunError> apply(std::shared_ptr<CommandRunner> runner,
                                                            const RouteRequest& request, const WarningSink& diag) {
  CommandRunner& run = *runner;
  // 1-2. The adapter's index and alias.
  const auto adapter = search_adapter(run, request.interface_name);
  if (!adapter) return std::unexpected(TunError::adapter_missing(request.interface_name));
  diag("[routes] using Windows interface " + std::to_string(adapter->index) + " alias `" +
       escape_control_characters(adapter->alias) + "`");
  const std::string index = std::to_string(adapter->index);

  // 3. The adapter's address.
  const auto set_address = [&](const std::string& name) {
    return netsh_exe({"interface", "ip", "set", "address", name, "static", request.tun_address.to_string(),
                      dotted_mask(request.prefix_len)});
  };
  if (auto set = run_with_alias_retry(run, set_address, *adapter); !set) {
    return std::unexpected(std::move(set.error()));
  }
  // 4. Network category "Private"; Windows may not have classified the network yet, which the
  //    script waits for itself.
  (void)run.fire({"powershell.exe",
                  {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", private_network_script(adapter->alias)}});

  // From here on every failure removes what this call added: routes left behind by a failed apply
  // would have no owner to remove them.
  std::vector<InstalledRoute> installed;
  ApplyJournal journal(request.journal);
  const auto fail = [&](TunError error) {
    remove_routes(run, installed);
    journal.remove();
    return std::unexpected(std::move(error));
  };
  // Journal first, then the route; a route the system refused leaves the journal again.
  const auto add_route = [&](InstalledRoute route, const Command& command) -> std::expected<void, TunError> {
    if (auto recorded = journal.record(journal_entry(route)); !recorded) return recorded;
    if (auto added = run_checked(run, command); !added) {
      journal.forget_last();
      return std::unexpected(added.error());
    }
    installed.push_back(std::move(route));
    return {};
  };
  const std::string gateway = request.gateway.to_string();
  const auto add_bypass = [&](const std::string& cidr_text) -> std::expected<void, TunError> {
    const auto cidr = split_cidr(cidr_text);
    if (!cidr) return std::unexpected(cidr.error());
    return add_route({cidr_text, gateway, ""}, route_add(*cidr, gateway));
  };

  // 5-6. Bypass hosts, then bypass networks, through the physical gateway.
  for (const auto& host : request.bypass_hosts) {
    if (!host.is_v4()) continue;
    if (auto added = add_bypass(host.to_string() + "/32"); !added) return fail(std::move(added.error()));
  }
  for (const auto& cidr : request.bypass_routes) {
    if (auto added = add_bypass(cidr); !added) return fail(std::move(added.error()));
  }

  // 7. DNS servers, at most two.
  if (request.dns_servers.empty()) return fail(TunError::io("TUN mode requires at least one DNS server"));
  const auto set_first_dns = [&](const std::string& name) {
    return netsh_exe({"interface", "ip", "set", "dns", name, "static", request.dns_servers[0].to_string()});
  };
  const auto add_second_dns = [&](const std::string& name) {
    return netsh_exe({"interface", "ip", "add", "dns", name, request.dns_servers[1].to_string(), "index=2"});
  };
  if (auto set = run_with_alias_retry(run, set_first_dns, *adapter); !set) {
    return fail(std::move(set.error()));
  }
  if (request.dns_servers.size() >= kMaxDnsServers) {
    if (auto added = run_with_alias_retry(run, add_second_dns, *adapter); !added) {
      return fail(std::move(added.error()));
    }
  }

  // 8. The half-default routes on the adapter.
  for (const auto cidr : kHalfDefaultRoutes) {
    const InstalledRoute route{std::string(cidr), std::string(kOnLinkGateway), index};
    if (auto added = add_route(route, half_default_add(cidr, index)); !added) return fail(std::move(added.error()));
  }

  // 9. IPv6 blackhole: without it applications would prefer IPv6 and pass around the adapter. A
  //    fired command reports no refusal, so its entries stay; removing a missing route is harmless.
  for (const auto prefix : kIpv6BlackholePrefixes) {
    if (auto recorded = journal.record({"blackhole", {std::string(prefix)}}); !recorded) {
      return fail(std::move(recorded.error()));
    }
  }
  for (const auto prefix : kIpv6BlackholePrefixes) {
    if (auto fired = run.fire(blackhole_add(prefix)); !fired) {
      diag("[routes] IPv6 blackhole add " + std::string(prefix) + " failed: " + io_error(fired.error()).message);
    }
  }
  return std::make_unique<RouteManager>(std::move(runner), std::move(installed), true, request.journal);
}

}  // namespace ivek::tun
