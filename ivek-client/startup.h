// The process entry and the start-up sequence of the client.
#pragma once

#include <span>
#include <string_view>

namespace ivek {

inline constexpr std::string_view kBuildId = "2026-07-22-duplex-record-io-v40";

// Runs the client with its command line (program name excluded) and ends the process with its exit
// status: 0 after a successful check, 1 when start-up or the accept loop fails (the last
// standard-error line is then "Error: " with the message in double quotes). It returns (1) only
// when the runtime cannot be built.
int run_client(std::span<const std::string_view> args);

}  // namespace ivek
