// `TunError`, the error of the TUN adapter and of route management, with its display texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace ivek::tun {

enum class TunErrorKind : std::uint8_t {
  kToolMissing,     // "<tool> not found in PATH"
  kCommandFailed,   // "command failed (exit <exit_code>): <cmd>"
  kAdapterMissing,  // "io: TUN adapter `<name>` did not appear in the Windows interface list"
  kIo,              // "io: <message>"
};

struct TunError {
  TunErrorKind kind = TunErrorKind::kIo;
  // The tool (kToolMissing), the adapter name (kAdapterMissing) or the message (kIo); the full
  // command line, program and arguments joined by single spaces (kCommandFailed).
  std::string text;
  std::int32_t exit_code = 0;  // kCommandFailed
  std::error_code code;        // kIo: the system error behind the message, where there is one

  static TunError tool_missing(std::string tool) { return {TunErrorKind::kToolMissing, std::move(tool), 0, {}}; }
  static TunError command_failed(std::string cmd, std::int32_t exit_code) {
    return {TunErrorKind::kCommandFailed, std::move(cmd), exit_code, {}};
  }
  static TunError adapter_missing(std::string name) { return {TunErrorKind::kAdapterMissing, std::move(name), 0, {}}; }
  static TunError io(std::string message, std::error_code code = {}) {
    return {TunErrorKind::kIo, std::move(message), 0, code};
  }

  [[nodiscard]] std::string to_string() const;
  // "TunError::Io" and so on, for tests and diagnostics.
  [[nodiscard]] std::string_view debug_name() const noexcept;
};

}  // namespace ivek::tun
