// Requests of the control channel: a JSON object whose "kind" names one of five requests, with the
// members that request needs. Unknown extra members are ignored.
//
//   {"kind":"ping"}  {"kind":"status"}  {"kind":"quit"}
//   {"kind":"set_active","active":<bool>}  {"kind":"set_mode","mode":"proxy"|"tun"}
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ivek::control {

enum class RequestedMode { kProxy, kTun };

struct Ping {};
struct Status {};
struct SetActive {
  bool active = true;
};
struct SetMode {
  RequestedMode mode = RequestedMode::kProxy;
};
struct Quit {};

using Request = std::variant<Ping, Status, SetActive, SetMode, Quit>;

// Strict: exactly one JSON value followed by nothing but white space, an object, a known "kind",
// and the required members with their JSON types. nullopt on anything else; the channel answers a
// bad request by closing, so no reason is kept.
[[nodiscard]] std::optional<Request> parse_request(std::string_view text);

// The request as compact JSON text, as the local tool sends it.
[[nodiscard]] std::string write_request(const Request& request);

}  // namespace ivek::control
