// The commands that talk to a running ivek-client over its control channel: ping, status,
// set-active, set-mode, quit. Each sends one request and reads one response; no client at the
// channel's location, a closed connection and an "err" answer all end with a message on standard
// error and exit status 1.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ivek-control/request.h"

namespace ivek {

// The response text to `request` from the client at `location`, or the message to show.
[[nodiscard]] std::expected<std::string, std::string> exchange_control_request(const std::string& location,
                                                                             const control::Request& request);

// Traffic between two status answers, for --watch.
struct ThroughputWindow {
  std::uint64_t sent_bytes = 0;
  std::uint64_t received_bytes = 0;
  double seconds = 0;
};

// The readable table of a status answer; nullopt when the text is not a status answer.
[[nodiscard]] std::optional<std::string> render_status(std::string_view status_json,
                                                       const std::optional<ThroughputWindow>& window);

// "512 B", "1.5 KiB", "3.2 GiB".
[[nodiscard]] std::string human_bytes(std::uint64_t bytes);

}  // namespace ivek
