/*
 * Turns control requests from JSON text into the Request variant and writes them back in a
 * canonical form. parse_request parses strictly with a depth-limiting callback, then dispatches on
 * the string member kind, reading only the one extra member that set_active or set_mode needs.
 * Anything else yields nullopt. write_request emits fixed text for each alternative, so its output
 * depends only on the variant.
 */
#include "ivek-control/request.h"

#include <nlohmann/json.hpp>

namespace ivek::control {
namespace {

using nlohmann::json;

// Nested arrays and objects deeper than any request needs are refused while parsing, so a hostile
// megabyte of brackets builds no deep tree.
constexpr int kMaxDepth = 64;

// Merges several lambdas into one visitor for std::visit, each lambda taking one alternative.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

std::optional<Request> parse_request(std::string_view text) {
  bool too_deep = false;
  // At the first object or array opened at depth 64 or more, the callback sets too_deep, and from
  // then on it returns false for every event, so the parser discards those elements instead of
  // building them.
  const json::parser_callback_t limit_depth = [&](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= kMaxDepth) {
      too_deep = true;
    }
    return !too_deep;
  };
  // Strict parsing: the whole input must be one value, white space aside; no comments.
  const json value = json::parse(text.begin(), text.end(), limit_depth, /*allow_exceptions=*/false);
  // too_deep is checked separately because discarding the deep part can still leave a well-formed
  // object.
  if (too_deep || value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto kind = value.find("kind");
  if (kind == value.end() || !kind->is_string()) return std::nullopt;
  // Comparisons are exact and case-sensitive, so "Ping" matches no kind.
  const auto& name = kind->get_ref<const json::string_t&>();
  if (name == "ping") return Ping{};
  if (name == "status") return Status{};
  if (name == "quit") return Quit{};
  if (name == "set_active") {
    const auto active = value.find("active");
    if (active == value.end() || !active->is_boolean()) return std::nullopt;
    return SetActive{active->get<bool>()};
  }
  if (name == "set_mode") {
    const auto mode = value.find("mode");
    if (mode == value.end() || !mode->is_string()) return std::nullopt;
    const auto& m = mode->get_ref<const json::string_t&>();
    if (m == "proxy") return SetMode{RequestedMode::kProxy};
    // Any other mode string falls through to the final nullopt.
    if (m == "tun") return SetMode{RequestedMode::kTun};
  }
  return std::nullopt;
}

std::string write_request(const Request& request) {
  return std::visit(
      Overloaded{
          [](const Ping&) -> std::string { return R"({"kind":"ping"})"; },
          [](const Status&) -> std::string { return R"({"kind":"status"})"; },
          [](const Quit&) -> std::string { return R"({"kind":"quit"})"; },
          [](const SetActive& r) -> std::string {
            return std::string(R"({"kind":"set_active","active":)") + (r.active ? "true" : "false") + "}";
          },
          [](const SetMode& r) -> std::string {
            // Only kTun writes "tun"; every other mode value writes "proxy".
            return std::string(R"({"kind":"set_mode","mode":")") + (r.mode == RequestedMode::kTun ? "tun" : "proxy") +
                   "\"}";
          },
      },
      request);
}

}  // namespace ivek::control
