// Responses of the control channel and their compact JSON text: no white space, members in a fixed
// order, "kind" first.
//
//   {"kind":"pong"}  {"kind":"ok"}  {"kind":"err","message":...}  {"kind":"status",...}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ivek-observability/degradation.h"
#include "ivek-observability/transport_counters.h"

namespace ivek::control {

inline constexpr std::string_view kTunSwitchRefused =
    "runtime mode switching not supported; restart with [tun].enabled = true to activate TUN mode";
inline constexpr std::string_view kGameBoostWarning =
    "GameBoost UDP unavailable. Game traffic is not sent through TCP fallback to avoid high ping.";
inline constexpr std::string_view kBreakerOpenText = "circuit breaker open";

struct Pong {};
struct Ok {};
struct Err {
  std::string message;
};

struct UpstreamStatus {
  std::string id;
  std::string server;
  std::uint32_t warm_connections = 0;
  std::optional<std::string> last_error;  // "circuit breaker open", "rtt <ms> ms" or none
  std::string tls_mode;                   // "reality" or "standard"
};

struct StatusReport {
  bool active = true;
  std::string mode;            // "proxy" or "tun"
  std::string default_action;  // "direct", "block", "proxy(<id>)", "chain(<id>)"
  std::vector<UpstreamStatus> upstreams;
  std::optional<std::string> active_upstream_id;
  CounterSnapshot transport_counters{};
  std::optional<std::string> gameboost_warning;
  std::optional<DegradationReport> peak_degradation;
  std::uint64_t degradation_samples = 0;
};

using Response = std::variant<Pong, StatusReport, Ok, Err>;

// The response as compact JSON text.
[[nodiscard]] std::string write_response(const Response& response);

// A JSON number for `value`: the shortest decimal text that reads back to the same double, an
// integral value with ".0" (1.0), and null for NaN and the infinities.
[[nodiscard]] std::string json_number(double value);

// A JSON string literal: quotation marks around `text` with the quotation mark, the reverse
// solidus and the control characters escaped.
[[nodiscard]] std::string json_string(std::string_view text);

}  // namespace ivek::control
