// ivek-ctl: the local tool that goes with ivek-client. Each subcommand registers itself; exactly
// one runs per invocation.
#include <CLI/CLI.hpp>

#include <utility>
#include <vector>

#include "ivek-ctl/command.h"

int main(int argc, char** argv) {
  CLI::App app{"ivek-ctl: local tool for ivek-client"};
  app.require_subcommand(1);
  std::vector<std::pair<std::string, ivek::CommandRunner>> commands;
  for (auto add : {ivek::add_ping_command, ivek::add_status_command, ivek::add_set_active_command,
                   ivek::add_set_mode_command, ivek::add_quit_command, ivek::add_route_command,
                   ivek::add_adblock_hash_command}) {
    ivek::CommandRunner runner = add(app);
    commands.emplace_back(app.get_subcommands({}).back()->get_name(), std::move(runner));
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  for (auto& [name, runner] : commands) {
    if (app.got_subcommand(name)) return runner();
  }
  return 1;
}
