// The client's command line. Every argument is looked at in order; unknown ones are ignored
// without a message, and when a path is given more than once the last one wins.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace ivek {

inline constexpr std::string_view kDefaultConfigPath = "deploy/ivek-client.toml";

struct CommandLine {
  bool check_mode = false;
  std::string config_path{kDefaultConfigPath};
};

// `args` excludes the program name.
CommandLine parse_command_line(std::span<const std::string_view> args);

}  // namespace ivek
