#include "ivek-tun-win/system_route_manager.h"

#include <thread>
#include <utility>

#include "ivek-platform/child_process.h"

namespace ivek::tun {
namespace {

class SystemRunner final : public CommandRunner {
 public:
  std::expected<CommandOutput, std::error_code> run(const Command& command) override {
    auto result = run_child(argv(command), true);
    if (!result) return std::unexpected(result.error());
    return CommandOutput{result->exit_code, std::move(result->output)};
  }
  std::expected<void, std::error_code> fire(const Command& command) override {
    auto result = run_child(argv(command), false);
    if (!result) return std::unexpected(result.error());
    return {};
  }
  void pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

 private:
  static std::vector<std::string> argv(const Command& command) {
    std::vector<std::string> out{command.program};
    out.insert(out.end(), command.args.begin(), command.args.end());
    return out;
  }
};

}  // namespace

std::shared_ptr<CommandRunner> system_command_runner() { return std::make_shared<SystemRunner>(); }

#ifdef _WIN32

std::shared_ptr<SystemRouteManager> make_system_route_manager(std::filesystem::path journal) {
  return std::make_shared<WindowsRouteManager>(system_command_runner(), std::move(journal));
}

std::optional<IpAddress> discover_system_gateway(CommandRunner& runner) { return discover_gateway(runner); }

std::size_t cleanup_system_journal(CommandRunner& runner, const std::filesystem::path& journal) {
  return cleanup_route_journal(runner, journal);
}

#else

std::shared_ptr<SystemRouteManager> make_system_route_manager(std::filesystem::path journal) {
  LinuxRouteOptions options;
  options.journal = std::move(journal);
  options.use_resolvectl = systemd_resolved_running();
  return std::make_shared<LinuxRouteManager>(system_command_runner(), std::move(options));
}

std::optional<IpAddress> discover_system_gateway(CommandRunner& runner) { return discover_gateway_linux(runner); }

std::size_t cleanup_system_journal(CommandRunner& runner, const std::filesystem::path& journal) {
  return cleanup_journal(runner, journal);
}

#endif

}  // namespace ivek::tun
