// Linux route management. Map:
//   runner        run_child behind CommandRunner
//   journal       one change per line, kind and fields separated by tabs; rewritten whole (temporary
//                 file, then rename) so a crash leaves the old or the new list, never half a line
//   undo          the command or file move that reverses one entry
//   apply         address, bypass routes, DNS, half-default routes, IPv6 blackhole
#include "ivek-tun-win/linux/routes_linux.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "ivek-base/os_error.h"
#include "ivek-base/text.h"
#include "ivek-platform/child_process.h"

namespace ivek::tun {
namespace {

constexpr std::string_view kSavedSuffix = ".ivek-saved";

class SystemRunner final : public CommandRunner {
 public:
  std::expected<CommandOutput, std::error_code> run(const Command& command) override {
    auto result = run_child(argv(command), true);
    if (!result) return std::unexpected(result.error());
    return CommandOutput{result->exit_code, std::move(result->output)};
  }
  std::expected<void, std::error_code> fire(const Command& command) override {
    auto result = run_child(argv(command), false);
    if (!result) return std::unexpected(result.error());
    return {};
  }
  void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

 private:
  static std::vector<std::string> argv(const Command& command) {
    std::vector<std::string> out{command.program};
    out.insert(out.end(), command.args.begin(), command.args.end());
    return out;
  }
};

Command ip(std::vector<std::string> args) { return {"ip", std::move(args)}; }

// The fields each kind carries; a journal line that does not fit is skipped.
bool fits_linux(const JournalEntry& entry) {
  const std::size_t n = entry.fields.size();
  return (entry.kind == "route" && n == 3 && (entry.fields[1] == "via" || entry.fields[1] == "dev")) ||
         (entry.kind == "addr" && n == 2) || (entry.kind == "blackhole" && n == 1) ||
         (entry.kind == "resolvectl" && n == 1) ||
         (entry.kind == "resolv.conf" && n == 3 && (entry.fields[2] == "present" || entry.fields[2] == "absent"));
}

// Undoes one change; failures are ignored (the change may never have been made).
void undo(CommandRunner& runner, const JournalEntry& entry) {
  const auto& f = entry.fields;
  if (entry.kind == "route") {
    (void)run_checked(runner, ip({"route", "del", f[0], f[1], f[2]}));
  } else if (entry.kind == "addr") {
    (void)run_checked(runner, ip({"addr", "del", f[0], "dev", f[1]}));
  } else if (entry.kind == "blackhole") {
    (void)run_checked(runner, ip({"-6", "route", "del", "blackhole", f[0]}));
  } else if (entry.kind == "resolvectl") {
    (void)run_checked(runner, {"resolvectl", {"revert", f[0]}});
  } else if (entry.kind == "resolv.conf") {
    std::error_code ec;
    // The kept original goes back in one rename, a symbolic link as the link it was. Without a
    // kept copy there is nothing to restore, unless there was no file before: then ours goes.
    if (std::filesystem::exists(std::filesystem::symlink_status(f[1], ec))) {
      std::filesystem::rename(f[1], f[0], ec);
    } else if (f[2] == "absent") {
      std::filesystem::remove(f[0], ec);
    }
  }
}

std::expected<void, TunError> write_resolv_conf(const std::filesystem::path& path, const std::vector<IpAddress>& servers) {
  std::ofstream out(path, std::ios::trunc);
  out << "# written by ivek-client for VPN mode; the original comes back when it ends\n";
  for (std::size_t i = 0; i < servers.size() && i < kMaxDnsServers; ++i) out << "nameserver " << servers[i].to_string() << "\n";
  out.close();
  if (!out) return std::unexpected(TunError::io("cannot write " + path.string()));
  return {};
}

}  // namespace

std::shared_ptr<CommandRunner> system_command_runner() { return std::make_shared<SystemRunner>(); }

bool systemd_resolved_running() {
  std::error_code ec;
  return std::filesystem::exists("/run/systemd/resolve/io.systemd.Resolve", ec);
}

std::optional<IpAddress> discover_gateway_linux(CommandRunner& runner) {
  const auto listing = run_checked(runner, ip({"-4", "route", "show", "default", "table", "main"}));
  if (!listing) return std::nullopt;
  // "default via 192.168.1.1 dev eth0 proto dhcp metric 100"
  for (const auto& line : route_output_lines(*listing)) {
    const auto words = split_white_space(line);
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] != "via") continue;
      const auto gateway = parse_ip_address(words[i + 1]);
      if (gateway && gateway->is_v4() && !gateway->is_loopback()) return *gateway;
    }
  }
  return std::nullopt;
}

LinuxRouteManager::LinuxRouteManager(std::shared_ptr<CommandRunner> runner, LinuxRouteOptions options)
    : runner_(std::move(runner)), options_(std::move(options)), journal_(options_.journal) {}

LinuxRouteManager::~LinuxRouteManager() { teardown(); }

// Journal first, then the change; a change the system refused leaves the journal again, so that
// undoing never removes a route somebody else had installed.
std::expected<void, TunError> LinuxRouteManager::change(JournalEntry entry, const Command& command) {
  if (auto recorded = journal_.record(entry); !recorded) return recorded;
  if (auto done = run_checked(*runner_, command); !done) {
    journal_.forget(entry);
    return std::unexpected(std::move(done.error()));
  }
  return {};
}

void LinuxRouteManager::use_gateway(const IpAddress& gateway) {
  std::lock_guard lock(mutex_);
  gateway_ = gateway.to_string();
}

std::expected<void, TunError> LinuxRouteManager::add_host_route(const IpAddress& address) {
  const std::string host = address.to_string() + "/32";
  std::string gateway;
  {
    std::lock_guard lock(mutex_);
    gateway = gateway_;
  }
  for (const auto& entry : journal_.entries()) {
    if (entry.kind == "route" && entry.fields[0] == host && entry.fields[2] == gateway) return {};
  }
  if (gateway.empty()) return std::unexpected(TunError::io("no physical gateway"));
  return change({"route", {host, "via", gateway}, true}, ip({"route", "add", host, "via", gateway}));
}

void LinuxRouteManager::remove_host_route(const IpAddress& address) {
  const std::string host = address.to_string() + "/32";
  std::optional<JournalEntry> leased;
  for (const auto& entry : journal_.entries()) {
    if (entry.leased && entry.kind == "route" && entry.fields[0] == host) leased = entry;
  }
  // Gone already (teardown ran), or apply's own route: not the lease's to remove.
  if (!leased) return;
  undo(*runner_, *leased);
  journal_.forget(*leased);
}

std::expected<void, TunError> LinuxRouteManager::apply(const RouteRequest& request, const WarningSink& diag) {
  const std::string& dev = request.interface_name;
  const std::string gateway = request.gateway.to_string();
  {
    std::lock_guard lock(mutex_);
    gateway_ = gateway;
  }
  const auto fail = [&](TunError error) {
    teardown();
    return std::unexpected(std::move(error));
  };

  if (auto up = run_checked(*runner_, ip({"link", "set", "dev", dev, "up"})); !up) return std::unexpected(up.error());
  const std::string address = request.tun_address.to_string() + "/" + std::to_string(request.prefix_len);
  if (auto added = change({"addr", {address, dev}}, ip({"addr", "add", address, "dev", dev})); !added) {
    return fail(std::move(added.error()));
  }

  std::vector<std::string> bypass;
  for (const auto& host : request.bypass_hosts) {
    if (host.is_v4()) bypass.push_back(host.to_string() + "/32");
  }
  bypass.insert(bypass.end(), request.bypass_routes.begin(), request.bypass_routes.end());
  for (const auto& text : bypass) {
    const auto cidr = split_cidr(text);
    if (!cidr) return fail(cidr.error());
    const std::string prefix = cidr->network + "/" + std::to_string(cidr->prefix_len);
    if (auto added = change({"route", {prefix, "via", gateway}}, ip({"route", "add", prefix, "via", gateway})); !added) {
      return fail(std::move(added.error()));
    }
  }

  if (request.dns_servers.empty()) return fail(TunError::io("TUN mode requires at least one DNS server"));
  if (options_.use_resolvectl) {
    Command servers{"resolvectl", {"dns", dev}};
    for (std::size_t i = 0; i < request.dns_servers.size() && i < kMaxDnsServers; ++i) {
      servers.args.push_back(request.dns_servers[i].to_string());
    }
    if (auto set = change({"resolvectl", {dev}}, servers); !set) return fail(std::move(set.error()));
    // "~." makes the link the one that answers every name, as the adapter's DNS servers do on Windows.
    if (auto routed = run_checked(*runner_, {"resolvectl", {"domain", dev, "~."}}); !routed) {
      return fail(std::move(routed.error()));
    }
  } else {
    const auto& path = options_.resolv_conf;
    const std::string saved = path.string() + std::string(kSavedSuffix);
    std::error_code ec;
    const bool present = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    if (auto recorded = journal_.record({"resolv.conf", {path.string(), saved, present ? "present" : "absent"}}); !recorded) {
      return fail(std::move(recorded.error()));
    }
    if (present) {
      std::filesystem::rename(path, saved, ec);
      if (ec) {
        journal_.forget({"resolv.conf", {path.string(), saved, "present"}});
        return fail(TunError::io("cannot keep " + path.string() + ": " + io_error(ec).message, ec));
      }
    }
    if (auto written = write_resolv_conf(path, request.dns_servers); !written) return fail(std::move(written.error()));
  }

  for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
    if (auto added = change({"route", {half, "dev", dev}}, ip({"route", "add", half, "dev", dev})); !added) {
      return fail(std::move(added.error()));
    }
  }

  // Without the blackhole applications would prefer IPv6 and pass around the adapter; a system
  // without IPv6 refuses it, which is harmless, so it is reported and apply goes on.
  for (const char* prefix : {"::/1", "8000::/1"}) {
    if (auto added = change({"blackhole", {prefix}}, ip({"-6", "route", "add", "blackhole", prefix})); !added) {
      diag(std::string("[routes] IPv6 blackhole add ") + prefix + " failed: " + added.error().to_string());
    }
  }
  return {};
}

void LinuxRouteManager::teardown() {
  const auto entries = journal_.take_all();
  if (entries.empty()) return;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) undo(*runner_, *it);
  journal_.remove_file();
}

std::size_t cleanup_journal(CommandRunner& runner, const std::filesystem::path& journal, const WarningSink& diag) {
  return undo_journal(journal, fits_linux, [&runner](const JournalEntry& entry) { undo(runner, entry); }, diag);
}

}  // namespace ivek::tun
