// `ivek-ctl route <host-or-ip>:<port> [--process NAME] [--config PATH]`: compiles the rule set
// from the client's configuration exactly as the client does at start-up and shows the decision
// for one destination, with the stage and the rule that made it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "ivek-base/socket_address.h"
#include "ivek-routing/rule_set.h"

namespace ivek {

struct RouteTarget {
  std::variant<std::string, IpAddress> host;
  std::uint16_t port = 0;
};

// "example.com:443", "192.0.2.1:80", "[2001:db8::1]:443". Ports are 1..65535.
std::expected<RouteTarget, std::string> parse_route_target(std::string_view text);

// "<target> -> <action> (<stage>, rule #<n>)"; adblock and default decisions carry no rule.
std::string describe_route(std::string_view target, const RouteMatch& match);

}  // namespace ivek
