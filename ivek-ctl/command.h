// How a subcommand of ivek-ctl plugs into the program: it adds itself (name, options, help) to the
// application and hands back the function that runs it once the command line has been parsed.
// Offline commands (route, adblock-hash) and the control-channel commands follow the same shape,
// so main only lists them.
#pragma once

#include <functional>

namespace CLI {
class App;
}

namespace ivek {

// Runs a parsed subcommand and returns the process exit status.
using CommandRunner = std::function<int()>;

CommandRunner add_route_command(CLI::App& app);
CommandRunner add_adblock_hash_command(CLI::App& app);
CommandRunner add_ping_command(CLI::App& app);
CommandRunner add_status_command(CLI::App& app);
CommandRunner add_set_active_command(CLI::App& app);
CommandRunner add_set_mode_command(CLI::App& app);
CommandRunner add_quit_command(CLI::App& app);

}  // namespace ivek
