#include "ivek-client/routing.h"

#include <algorithm>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

#include "ivek-client/target_name.h"
#include "ivek-client/upstream/upstream_open.h"
#include "ivek-routing/domain_name.h"

namespace ivek {
namespace {

// The rule set's view of the destination; the domain's text stays owned by `target`.
std::variant<std::string_view, IpAddress> destination_of(const TargetAddress& target) {
  if (auto ip = ip_of(target)) return *ip;
  return std::string_view(std::get<TargetAddress::Domain>(target.value).name);
}

bool configured(const ClientConfig& config, std::string_view id) {
  return std::any_of(config.upstreams.begin(), config.upstreams.end(),
                     [&](const UpstreamConfig& u) { return u.id == id; });
}

}  // namespace

std::string describe_target(const TargetAddress& target, std::uint16_t port) {
  return host_text(target) + ":" + std::to_string(port);
}

std::optional<TargetAddress> unfake_target(TargetAddress target, const dns::FakeIpTable& fake_ips) {
  const auto ip = ip_of(target);
  if (!ip || !ip->is_v4() || !dns::FakeIpTable::in_fake_range(*ip)) return target;
  auto name = fake_ips.lookup(*ip);
  if (!name) return std::nullopt;
  return TargetAddress{TargetAddress::Domain{std::move(*name)}};
}

bool verbose_routes_enabled() {
  // Read anew each time, so the switch can be flipped in a running process's environment by a
  // debugger or a test; the comparison is case-sensitive on purpose ("OFF" means verbose).
  const char* value = std::getenv("IVEK_VERBOSE_ROUTES");
  if (value == nullptr) return false;
  const std::string_view v(value);
  return v != "0" && v != "off" && v != "false";
}

bool domain_analytics_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("VELMORA_DOMAIN_ANALYTICS");
    if (value == nullptr) return false;
    const std::string v = ascii_lowercase(value);
    return v != "0" && v != "off" && v != "false";
  }();
  return enabled;
}

RouteLog::RouteLog(WarningSink sink) : sink_(std::move(sink)) {}

void RouteLog::write(std::string_view line) const {
  const bool always = line.find("-> direct") != std::string_view::npos ||
                      line.find("-> block") != std::string_view::npos ||
                      line.find("[DEGRADED]") != std::string_view::npos || line.starts_with("warn:");
  if (always || verbose_routes_enabled()) sink_(line);
}

RouteOutcome decide_route(const RouteRequest& request, const RuleSet& rules, const ClientConfig& config,
                          const UpstreamPoolTable& pools, const RouteLog& log) {
  MatchInput input{destination_of(request.target), request.port, std::nullopt};
  if (request.process_name) input.process_name = *request.process_name;
  const RouteAction& action = rules.match(input);
  const std::string target = describe_target(request.target, request.port);

  switch (action.kind) {
    case RouteAction::Kind::kDirect:
      log.write("route " + target + " -> direct");
      return {RouteOutcome::Kind::kDirect, {}};
    case RouteAction::Kind::kBlock:
      log.write("route " + target + " -> block");
      return {RouteOutcome::Kind::kBlock, {}};
    case RouteAction::Kind::kProxy:
    case RouteAction::Kind::kChain:
      break;
  }

  std::string upstream = action.upstream;
  if (!configured(config, upstream)) {
    log.write("warn: rule referenced unknown upstream `" + upstream + "`; using default `" + config.default_upstream +
              "`");
    upstream = config.default_upstream;
  }

  const std::string tunnel = "route " + target + " -> tunnel(" + upstream + ")";
  const std::shared_ptr<UpstreamPool> pool = pools.find(upstream);
  if (pool == nullptr || !is_degraded(*pool)) {
    log.write(tunnel);
    return {RouteOutcome::Kind::kTunnel, upstream};
  }
  if (request.pinned) {
    log.write(tunnel + " [PINNED, degraded, fallback suppressed]");
    return {RouteOutcome::Kind::kTunnel, upstream};
  }
  if (!config.fallback_upstream) {
    log.write(tunnel + " [DEGRADED, no fallback configured]");
    return {RouteOutcome::Kind::kTunnel, upstream};
  }
  // The fallback is taken as configured, without a degraded test of its own: the opener deals
  // with a fallback that fails.
  log.write(tunnel + " [DEGRADED] \u2192 fallback tunnel(" + *config.fallback_upstream + ")");
  return {RouteOutcome::Kind::kTunnel, *config.fallback_upstream};
}

}  // namespace ivek
