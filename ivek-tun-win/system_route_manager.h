// This system's route management behind one set of names, for the client's start-up and VPN
// mode: the command runner over child processes, the route manager (Linux: `ip` and the resolver
// settings; Windows: route.exe, netsh and PowerShell), the physical gateway, and the clean-up of
// what an earlier run's journal lists. Every call is blocking.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "ivek-base/socket_address.h"
#include "ivek-tun-win/routes.h"
#ifndef _WIN32
#include "ivek-tun-win/linux/routes_linux.h"
#endif

namespace ivek::tun {

#ifdef _WIN32
using SystemRouteManager = WindowsRouteManager;
#else
using SystemRouteManager = LinuxRouteManager;
#endif

// Runs commands as child processes (run_child), their output captured.
[[nodiscard]] std::shared_ptr<CommandRunner> system_command_runner();

// A manager journalling its changes in `journal`.
[[nodiscard]] std::shared_ptr<SystemRouteManager> make_system_route_manager(std::filesystem::path journal);

// The gateway of the IPv4 default route, if any.
[[nodiscard]] std::optional<IpAddress> discover_system_gateway(CommandRunner& runner);

// Undoes what the journal at `journal` of a run that did not tear down lists; one line to
// standard error when there was anything.
std::size_t cleanup_system_journal(CommandRunner& runner, const std::filesystem::path& journal);

}  // namespace ivek::tun
