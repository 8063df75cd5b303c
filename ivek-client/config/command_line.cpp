#include "ivek-client/config/command_line.h"

namespace ivek {

CommandLine parse_command_line(std::span<const std::string_view> args) {
  CommandLine out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool has_next = i + 1 < args.size();
    if (arg == "check" || arg == "--check" || arg == "check-config") {
      out.check_mode = true;
    } else if (arg == "--check-config") {
      out.check_mode = true;
      if (has_next && !args[i + 1].starts_with("--")) out.config_path = args[++i];
    } else if (arg == "--config") {
      if (has_next) out.config_path = args[++i];
    } else if (arg.starts_with("--config=")) {
      out.config_path = arg.substr(std::string_view("--config=").size());
    } else if (arg.starts_with("--check-config=")) {
      out.check_mode = true;
      out.config_path = arg.substr(std::string_view("--check-config=").size());
    }
  }
  return out;
}

}  // namespace ivek
