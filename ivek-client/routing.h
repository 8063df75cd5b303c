// The route decision of the client: the rule set's action for a destination turned into Direct,
// Block or a tunnel through a configured upstream (unknown ids fall back to the default upstream,
// degraded upstreams to the fallback upstream unless the caller pinned the route), and the route
// log that decides which of its lines are printed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ivek-client/config/config.h"
#include "ivek-client/upstream/upstream_pool.h"
#include "ivek-cloak/vlxp.h"
#include "ivek-dns/fake_ip_table.h"
#include "ivek-observability/output.h"
#include "ivek-routing/rule_set.h"

namespace ivek {

struct RouteRequest {
  // As the caller knows it; fake addresses are turned back into names before this.
  TargetAddress target;
  std::uint16_t port = 0;
  std::optional<std::string> process_name;
  // Stay on the upstream the rules chose even while it is degraded.
  bool pinned = false;
};

struct RouteOutcome {
  enum class Kind : std::uint8_t { kDirect, kBlock, kTunnel };
  Kind kind = Kind::kDirect;
  std::string upstream;  // kTunnel only
  bool operator==(const RouteOutcome&) const = default;
};

// "<host>:<port>", or "[<address>]:<port>" for IPv6.
[[nodiscard]] std::string describe_target(const TargetAddress& target, std::uint16_t port);

// A target in the split-DNS resolver's fake range becomes the name it was given to; other targets
// stay as they are. nullopt for a fake address nobody was given.
[[nodiscard]] std::optional<TargetAddress> unfake_target(TargetAddress target, const dns::FakeIpTable& fake_ips);

// True when IVEK_VERBOSE_ROUTES is set to anything but exactly "0", "off" or "false"; read anew on
// every call.
[[nodiscard]] bool verbose_routes_enabled();

// True when VELMORA_DOMAIN_ANALYTICS is set to anything but "0", "off" or "false" (ASCII case
// ignored); read once, on the first call.
[[nodiscard]] bool domain_analytics_enabled();

// Writes route lines: a line holding "-> direct", "-> block" or "[DEGRADED]", or starting with
// "warn:", always; any other line only in verbose mode.
class RouteLog {
 public:
  explicit RouteLog(WarningSink sink = kStderrWarnings);
  void write(std::string_view line) const;

 private:
  WarningSink sink_;
};

// Never waits and never fails; takes the health lock of one pool without waiting.
[[nodiscard]] RouteOutcome decide_route(const RouteRequest& request, const RuleSet& rules, const ClientConfig& config,
                                        const UpstreamPoolTable& pools, const RouteLog& log);

}  // namespace ivek
