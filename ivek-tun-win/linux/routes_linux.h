// Route and interface management of VPN mode on Linux: the same request, records and teardown as
// the Windows plan, carried out with `ip` (route, address, the IPv6 blackhole) and the resolver
// settings (`resolvectl` per link when systemd-resolved runs, else the resolver file, kept and
// restored).
//
// Every change is written to a journal file before it is made, so what a crash leaves behind is
// removed by cleanup_journal() at the next start. Teardown undoes the journal in reverse order and
// then deletes it. Blocking; one apply or teardown at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ivek-tun-win/direct_egress.h"
#include "ivek-tun-win/route_journal.h"
#include "ivek-tun-win/routes.h"

namespace ivek::tun {

// The runner of this system: `run` captures both streams, `fire` inherits them, `pause` sleeps.
std::shared_ptr<CommandRunner> system_command_runner();

// True when systemd-resolved answers on this machine (its varlink socket exists).
bool systemd_resolved_running();

struct LinuxRouteOptions {
  std::filesystem::path journal;                          // in the client's state folder
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
  bool use_resolvectl = false;                            // systemd_resolved_running() in the client
};

// The gateway of the main table's IPv4 default route (`ip -4 route show default`), if any.
std::optional<IpAddress> discover_gateway_linux(CommandRunner& runner);

// Also the installer of direct egress host routes: those are journalled like the rest, go through
// the gateway of the last apply, and are removed by teardown if a lease outlives it. A host route
// that apply already installed (an upstream server that is also a direct target) is shared, never
// removed by a lease. Thread-safe.
class LinuxRouteManager final : public HostRouteInstaller {
 public:
  LinuxRouteManager(std::shared_ptr<CommandRunner> runner, LinuxRouteOptions options);
  ~LinuxRouteManager();
  LinuxRouteManager(const LinuxRouteManager&) = delete;
  LinuxRouteManager& operator=(const LinuxRouteManager&) = delete;

  // Adds the adapter's address, the bypass routes through the gateway, the DNS servers (at most
  // two), the half-default routes on the adapter and the IPv6 blackhole. A failure undoes what this
  // call did before it returns. The adapter must exist.
  std::expected<void, TunError> apply(const RouteRequest& request, const WarningSink& diag = kStderrWarnings);
  // Undoes every change in reverse order, ignoring failures, and deletes the journal. Idempotent.
  void teardown();
  // The gateway of host routes before any apply (the split-DNS pinner of proxy mode); apply sets
  // its own.
  void use_gateway(const IpAddress& gateway);
  std::expected<void, TunError> add_host_route(const IpAddress& address) override;
  void remove_host_route(const IpAddress& address) override;

 private:
  std::expected<void, TunError> change(JournalEntry entry, const Command& command);

  std::shared_ptr<CommandRunner> runner_;
  LinuxRouteOptions options_;
  ChangeJournal journal_;
  std::mutex mutex_;  // guards gateway_
  std::string gateway_;
};

// Undoes what a journal left by an earlier run lists (routes, addresses, blackhole, resolver
// settings) and deletes it. Returns the number of changes undone; prints one line to `diag` when
// there were any. Failures are ignored.
std::size_t cleanup_journal(CommandRunner& runner, const std::filesystem::path& journal,
                            const WarningSink& diag = kStderrWarnings);

}  // namespace ivek::tun
