// The client's side of the machine's routing: undoing at start what an earlier run left behind,
// the split-DNS resolver's host-route pinner, and their teardown when the process ends. Every
// change goes through a route manager that journals it in the state folder first, so a crash
// leaves a list for the next start rather than stray routes. Linux: `ip` and the resolver
// settings; Windows: route.exe, netsh and PowerShell.
//
// Both calls are blocking (they run route commands): run them on the runtime's blocking pool.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "ivek-base/socket_address.h"
#include "ivek-client/config/config.h"
#include "ivek-tun-win/system_route_manager.h"

namespace ivek {

// The journal's file name in the state folder.
inline constexpr std::string_view kRouteJournalName = "routes.journal";

// Warns when `[tun] address` cannot be parsed (with VPN mode on), then undoes what the journal of
// an earlier run lists, printing one line for what it removed. Nothing to do, and nothing created,
// when there is no journal; a journal held by another running client is left alone with a
// warning.
void clean_up_after_earlier_run(const ClientConfig& config);

// The one route manager of this process (VPN mode's routes and every host route go through it, so
// one journal lists them all): made on the first call, journalled in the state folder, which this
// process then holds, and torn down when the process ends (shutdown.h). The error says why the
// state folder cannot hold the journal.
std::expected<std::shared_ptr<tun::SystemRouteManager>, std::string> route_manager();

// Host routes for the split-DNS resolver's real answers (`split_direct_real_dns`): finds the
// physical default gateway and, when there is one, prints "ivek-dns: split-direct real DNS will
// pin host routes via <gateway>" and returns the pin function (at most 4,096 pinned addresses,
// oldest let go first). Its routes are removed when the process ends (shutdown.h). Nothing, with a
// warning, when the state folder cannot hold the journal; nothing when there is no gateway.
// `defer` takes a route removal off the caller's thread (the blocking pool).
std::optional<std::function<void(std::span<const IpAddress>)>> start_host_route_pinner(
    std::function<void(std::function<void()>)> defer);

}  // namespace ivek
