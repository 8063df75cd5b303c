// ivek-server: the companion upstream server of ivek-client.
//
//   ivek-server [--config <path>] [--check-config [<path>]] [--misbehave <name>]... [--close-after-bytes <n>]
//   ivek-server keygen      a fresh X25519 key pair for "reality" mode
//   ivek-server uuid        a fresh user UUID
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ivek-crypto/random.h"
#include "ivek-observability/output.h"
#include "ivek-platform/process_limits.h"
#include "ivek-server/commands.h"
#include "ivek-server/config.h"
#include "ivek-server/server.h"

namespace {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that went away must not kill the server with SIGPIPE; writes report EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  ivek::tune_heap_for_relaying();

  CLI::App app{"ivek-server: the companion upstream server of ivek-client"};
  std::string config_path = "deploy/ivek-server.toml";
  // "--check-config <path>" as ivek-client spells it, or a bare "--check-config" for the --config file.
  std::vector<std::string> check_config;
  std::vector<std::string> misbehaviour_names;
  std::optional<std::uint64_t> close_after_bytes;
  app.add_option("--config", config_path, "configuration file")->capture_default_str();
  CLI::Option* check_option =
      app.add_option("--check-config", check_config, "check the configuration (this file or --config) and its files, "
                                                     "then exit")
          ->expected(0, 1);
  app.add_option("--misbehave", misbehaviour_names,
                 "test only: silent, no-caps, bad-caps-version, no-pong, close-streams or no-flow-control "
                 "(repeatable)");
  app.add_option("--close-after-bytes", close_after_bytes,
                 "test only: close each connection after this many relayed payload bytes");
  CLI::App* keygen = app.add_subcommand("keygen", "print a fresh X25519 key pair for \"reality\" mode");
  CLI::App* uuid = app.add_subcommand("uuid", "print a fresh user UUID");
  app.require_subcommand(0, 1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  if (keygen->parsed()) {
    for (const std::string& line : ivek::keygen_lines(ivek::x25519_generate())) ivek::print_info(line);
    return 0;
  }
  if (uuid->parsed()) {
    ivek::Uuid random{};
    ivek::random_bytes(random);
    ivek::print_info(ivek::uuid_text(random));
    return 0;
  }

  ivek::ServerMisbehaviours misbehave;
  for (const std::string& name : misbehaviour_names) {
    if (!misbehave.set(name)) {
      ivek::print_diag("Error: unknown misbehaviour `" + name +
                       "`, expected one of silent, no-caps, bad-caps-version, no-pong, close-streams, "
                       "no-flow-control");
      return 1;
    }
  }
  misbehave.close_after_bytes = close_after_bytes;

  const bool check_only = check_option->count() > 0;
  if (!check_config.empty() && !check_config.front().empty()) config_path = check_config.front();
  auto config = ivek::load_server_config(config_path);
  if (!config) {
    ivek::print_diag("Error: " + config.error());
    return 1;
  }
  auto handshake = ivek::load_server_credentials(*config, unix_now());
  if (!handshake) {
    ivek::print_diag("Error: " + config_path + ": " + handshake.error());
    return 1;
  }
  if (check_only) {
    ivek::print_info("ivek-server config check ok: " + config_path);
    return 0;
  }
  return ivek::run_server(*config, std::move(*handshake), misbehave);
}
