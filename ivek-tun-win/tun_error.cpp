#include "ivek-tun-win/tun_error.h"

namespace ivek::tun {

std::string TunError::to_string() const {
  switch (kind) {
    case TunErrorKind::kToolMissing:
      return text + " not found in PATH";
    case TunErrorKind::kCommandFailed:
      return "command failed (exit " + std::to_string(exit_code) + "): " + text;
    case TunErrorKind::kAdapterMissing:
      return "io: TUN adapter `" + text + "` did not appear in the Windows interface list";
    case TunErrorKind::kIo:
      return "io: " + text;
  }
  return "io: " + text;
}

std::string_view TunError::debug_name() const noexcept {
  switch (kind) {
    case TunErrorKind::kToolMissing:
      return "TunError::ToolMissing";
    case TunErrorKind::kCommandFailed:
      return "TunError::CommandFailed";
    case TunErrorKind::kAdapterMissing:
      return "TunError::AdapterMissing";
    case TunErrorKind::kIo:
      return "TunError::Io";
  }
  return "TunError::Io";
}

}  // namespace ivek::tun
