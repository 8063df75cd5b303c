// Route and interface management of VPN mode on Windows, written as pure code over a command
// runner: the exact command lines of route.exe, netsh.exe and powershell.exe, the parsing of
// `route.exe PRINT` output, and the four operations (gateway discovery, stale-route cleanup,
// apply, teardown). The runner is the only thing that touches the system, so every plan here is
// checked command by command with a recording runner on any build host.
//
// Traffic model: 0.0.0.0/1 and 128.0.0.0/1 on the adapter override the physical default route
// without deleting it; host routes for the upstream servers and the configured bypass networks go
// through the physical gateway; IPv6 is black-holed with two half-default routes to loopback.
//
// Nothing here is thread-safe by itself; the TUN start-up serialises apply and teardown.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ivek-base/socket_address.h"
#include "ivek-observability/output.h"
#include "ivek-tun-win/route_journal.h"
#include "ivek-tun-win/tun_error.h"

namespace ivek::tun {

// ---- Commands and the runner -------------------------------------------------------------------

struct Command {
  std::string program;
  std::vector<std::string> args;

  // Program and arguments joined by single spaces: the `cmd` of a CommandFailed error. For
  // messages only; a command is always launched with its arguments kept apart.
  [[nodiscard]] std::string joined() const;
  bool operator==(const Command&) const = default;
};

struct CommandOutput {
  std::int32_t exit_code = 0;
  std::string output;  // standard output and standard error, as captured
};

// Launches programs. Implementations never pass arguments through a shell.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Run: launch without a console window, capture both streams, wait for the exit. The error is
  // the system's reason a launch failed.
  virtual std::expected<CommandOutput, std::error_code> run(const Command& command) = 0;
  // Fire: launch with the inherited streams and wait; only a launch failure is reported.
  virtual std::expected<void, std::error_code> fire(const Command& command) = 0;
  // Waits between attempts (the adapter search); recording runners return at once.
  virtual void pause(std::chrono::milliseconds duration) = 0;
};

// Runs `command`: a launch failure is Io with the system error, a non-zero exit CommandFailed.
// Returns the captured output.
std::expected<std::string, TunError> run_checked(CommandRunner& runner, const Command& command);

// ---- Pure pieces -------------------------------------------------------------------------------

struct CidrParts {
  std::string network;  // as written
  std::string mask;     // dotted form of the prefix
  std::uint8_t prefix_len = 0;
};

// "10.0.0.0/8" -> {"10.0.0.0", "255.0.0.0"}. Errors (Io, "invalid input"):
//   "CIDR `<text>` is missing `/prefix`"
//   "CIDR `<text>` has invalid prefix length <n> (max 32)"
//   "CIDR `<text>` has invalid prefix length"
std::expected<CidrParts, TunError> split_cidr(std::string_view text);

// The route.exe output as text lines: decoded as UTF-8 with invalid sequences replaced by U+FFFD,
// a trailing "\r" removed. Their fields are split_white_space (ivek-base/text.h).
std::vector<std::string> route_output_lines(std::string_view output);

// The first "0.0.0.0 0.0.0.0 <gateway> ..." line whose gateway is an IPv4 address that is
// neither 0.0.0.0 nor in 127.0.0.0/8.
std::optional<IpAddress> parse_default_gateway(std::string_view output);

// One route as this program installed it, in installation order.
struct InstalledRoute {
  std::string cidr;       // "<address>/32", a configured CIDR, "0.0.0.0/1" or "128.0.0.0/1"
  std::string gateway;    // "0.0.0.0" for on-link routes on the adapter
  std::string interface;  // interface index for routes added with netsh.exe; empty otherwise
  bool operator==(const InstalledRoute&) const = default;
};

// The half-default rows of a `route.exe PRINT -4` listing that belong to the adapter at
// `tun_address` (gateway or interface equal to it), as (cidr, gateway) records without duplicates;
// on-link rows get gateway "0.0.0.0".
std::vector<InstalledRoute> parse_stale_routes(std::string_view output, const IpAddress& tun_address);

struct InterfaceEntry {
  std::uint32_t index = 0;
  std::string alias;
  bool operator==(const InterfaceEntry&) const = default;
};

// The line of the interface list that names `interface_name` (letter case ignored).
std::optional<InterfaceEntry> find_interface(std::string_view output, std::string_view interface_name);

// The script that marks the adapter's network "Private"; the alias is one single-quoted PowerShell
// string whatever it contains.
std::string private_network_script(std::string_view alias);

// ---- The operations ----------------------------------------------------------------------------

inline constexpr int kAdapterSearchAttempts = 75;
inline constexpr std::chrono::milliseconds kAdapterSearchInterval{200};
inline constexpr std::size_t kMaxDnsServers = 2;

struct RouteRequest {
  std::vector<IpAddress> bypass_hosts;      // IPv6 entries are ignored
  std::vector<std::string> bypass_routes;   // CIDR texts
  std::vector<IpAddress> dns_servers;       // the first two are installed
  std::string interface_name;
  IpAddress gateway;
  IpAddress tun_address;
  std::uint8_t prefix_len = 24;
  // Where every route and blackhole is journalled before it is added (route_journal.h); empty:
  // no journal.
  std::filesystem::path journal;
};

// What one apply installed. Dropping it (or teardown()) removes the records in installation order,
// then the IPv6 blackhole, then the journal; every failure there is ignored. Holds the runner it
// was made with.
class RouteManager {
 public:
  RouteManager(std::shared_ptr<CommandRunner> runner, std::vector<InstalledRoute> routes, bool ipv6_blackhole,
               std::filesystem::path journal = {});
  ~RouteManager();
  RouteManager(const RouteManager&) = delete;
  RouteManager& operator=(const RouteManager&) = delete;

  [[nodiscard]] const std::vector<InstalledRoute>& routes() const noexcept { return routes_; }
  [[nodiscard]] bool ipv6_blackhole() const noexcept { return ipv6_blackhole_; }
  // Idempotent: a second call finds nothing left to remove.
  void teardown();

 private:
  std::shared_ptr<CommandRunner> runner_;
  std::vector<InstalledRoute> routes_;
  bool ipv6_blackhole_ = false;
  std::filesystem::path journal_;
};

// Adds and removes the host route "<address>/32" through the physical gateway (direct egress and
// the split-DNS pinner), on either system.
class HostRouteInstaller {
 public:
  virtual ~HostRouteInstaller() = default;
  virtual std::expected<void, TunError> add_host_route(const IpAddress& address) = 0;
  // Failures are ignored.
  virtual void remove_host_route(const IpAddress& address) = 0;
};

// The journal beside `journal` that lists host routes: they come and go while apply's own list
// stays as it is.
[[nodiscard]] std::filesystem::path host_routes_journal(const std::filesystem::path& journal);

// VPN mode's routes on Windows and every host route of the process, as one manager (the
// counterpart of Linux's): apply's routes, DNS servers and blackhole as above, journalled in
// `journal`, and host routes through route.exe, each written to host_routes_journal(journal)
// before it is added. A host route that apply installed already (an upstream server that is also a
// direct target) is shared, never removed by a lease. Thread-safe; apply and teardown are not
// called at once.
class WindowsRouteManager final : public HostRouteInstaller {
 public:
  WindowsRouteManager(std::shared_ptr<CommandRunner> runner, std::filesystem::path journal);
  ~WindowsRouteManager() override;
  WindowsRouteManager(const WindowsRouteManager&) = delete;
  WindowsRouteManager& operator=(const WindowsRouteManager&) = delete;

  std::expected<void, TunError> apply(const RouteRequest& request, const WarningSink& diag = kStderrWarnings);
  // Removes the host routes, then what apply installed, and both journals. Idempotent.
  void teardown();
  // The gateway of host routes before any apply; apply sets its own.
  void use_gateway(const IpAddress& gateway);
  std::expected<void, TunError> add_host_route(const IpAddress& address) override;
  void remove_host_route(const IpAddress& address) override;

 private:
  std::shared_ptr<CommandRunner> runner_;
  std::filesystem::path journal_;
  ChangeJournal host_routes_;
  std::mutex mutex_;  // guards gateway_ and applied_; never held across a command
  std::string gateway_;
  std::shared_ptr<RouteManager> applied_;
};

// `route.exe PRINT 0.0.0.0`; nothing when it fails or lists no usable default route. Blocking.
std::optional<IpAddress> discover_gateway(CommandRunner& runner);

// Removes the half-default routes a run that did not tear down left on the adapter at
// `tun_address`. Blocking; every failure is ignored.
void cleanup_stale(CommandRunner& runner, const IpAddress& tun_address, std::string_view interface_name);

// Undoes what the journals of a run that did not tear down list (apply's routes and blackhole, then
// its host routes), then deletes them; one line to `diag` for each that held anything. Returns
// the number of changes undone. Blocking; failures are ignored.
std::size_t cleanup_route_journal(CommandRunner& runner, const std::filesystem::path& journal,
                                  const WarningSink& diag = kStderrWarnings);

// Finds the adapter (up to 75 listings 200 ms apart), sets its address, marks its network
// private, adds the bypass routes, sets its DNS servers, adds the half-default routes and the IPv6
// blackhole. On a failure everything this call added is removed again before the error returns,
// so a failed apply leaves no route behind. Milestones go to `diag`. Blocking.
std::expected<std::unique_ptr<RouteManager>, TunError> apply(std::shared_ptr<CommandRunner> runner,
                                                            const RouteRequest& request,
                                                            const WarningSink& diag = kStderrWarnings);

}  // namespace ivek::tun
