#include "ivek-ctl/route_command.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <memory>
#include <optional>

#include "ivek-base/text.h"
#include "ivek-client/config/config.h"
#include "ivek-ctl/command.h"
#include "ivek-observability/output.h"
#include "ivek-routing/list_file.h"

namespace ivek {

std::expected<RouteTarget, std::string> parse_route_target(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("expected <host-or-ip>:<port>, got `" + std::string(text) + "`");
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
    return std::unexpected("invalid port `" + std::string(port_text) + "` (expected 1..65535)");
  }
  RouteTarget target;
  target.port = static_cast<std::uint16_t>(port);
  if (host.starts_with('[') && host.ends_with(']')) {
    auto ip = parse_ip_address(host.substr(1, host.size() - 2));
    if (!ip || ip->is_v4()) return std::unexpected("invalid IPv6 address `" + std::string(host) + "`");
    target.host = *ip;
    return target;
  }
  if (host.find(':') != std::string_view::npos) {
    return std::unexpected("IPv6 addresses are written in brackets, as in [2001:db8::1]:443");
  }
  if (host.empty()) return std::unexpected("the host is empty");
  if (auto ip = parse_ip_address(host)) {
    target.host = *ip;
  } else {
    target.host = std::string(host);
  }
  return target;
}

std::string describe_route(std::string_view target, const RouteMatch& match) {
  std::string out = std::string(target) + " -> " + match.action->to_string() + " (" + std::string(to_string(match.stage));
  if (match.rule) out += ", rule #" + std::to_string(*match.rule);
  return out + ")";
}

namespace {

struct RouteOptions {
  std::string target;
  std::optional<std::string> process;
  std::string config_path = "deploy/ivek-client.toml";
};

int run_route(const RouteOptions& o) {
  const auto fail = [](const std::string& message) {
    print_diag("ivek-ctl route: " + message);
    return 1;
  };
  auto target = parse_route_target(o.target);
  if (!target) return fail(target.error());
  auto text = read_list_file(o.config_path);
  if (!text) return fail("failed to read config `" + o.config_path + "`: " + text.error());
  if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  auto config = load_client_config(*text, kStderrWarnings);
  if (!config) return fail(config.error());
  auto rules = RuleSet::compile(config->routing, config->upstream_ids(), config->default_upstream);
  if (!rules) return fail(rules.error());

  MatchInput input;
  input.port = target->port;
  if (o.process) input.process_name = *o.process;
  std::string shown;
  if (const auto* name = std::get_if<std::string>(&target->host)) {
    input.destination = std::string_view(*name);
    shown = *name + ":" + std::to_string(target->port);
  } else {
    input.destination = std::get<IpAddress>(target->host);
    shown = SocketAddress{std::get<IpAddress>(target->host), target->port}.to_string();
  }
  print_info(describe_route(shown, rules->explain(input)));
  return 0;
}

}  // namespace

CommandRunner add_route_command(CLI::App& app) {
  auto options = std::make_shared<RouteOptions>();
  CLI::App* sub = app.add_subcommand("route", "Show which rule decides a destination, and why");
  sub->add_option("target", options->target, "<host-or-ip>:<port>, IPv6 in brackets")->required();
  sub->add_option("--process", options->process, "name of the process that opens the connection");
  sub->add_option("--config", options->config_path, "client configuration (default deploy/ivek-client.toml)");
  return [options] { return run_route(*options); };
}

}  // namespace ivek
