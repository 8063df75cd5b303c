// The TCP flows of VPN mode: every connection an application opens through the adapter is routed
// by the rules like a proxy connection (tunnel, direct or block) and relayed until both directions
// have ended.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "ivek-base/io_error.h"
#include "ivek-client/config/config.h"
#include "ivek-client/process_name_lookup.h"
#include "ivek-client/routing.h"
#include "ivek-client/upstream/upstream_pool.h"
#include "ivek-dns/fake_ip_table.h"
#include "ivek-routing/rule_set.h"
#include "ivek-tun-win/direct_egress.h"
#include "ivek-tun-win/tun_proxy.h"

namespace ivek {

// What every flow of one VPN session shares; read-only once the session runs.
struct TunSession {
  std::shared_ptr<const ClientConfig> config;
  std::shared_ptr<const RuleSet> rule_set;
  std::shared_ptr<const UpstreamPoolTable> pools;
  std::shared_ptr<dns::FakeIpTable> fake_ips;
  std::shared_ptr<ProcessNameLookup> process_lookup;
  std::shared_ptr<const RouteLog> route_log;
  // Blocking work: process tables, route commands, the direct connect.
  asio::thread_pool* blocking = nullptr;
  // Host routes through the physical gateway for direct connections; empty when no gateway is
  // known.
  std::shared_ptr<tun::HostRouteLeases> host_routes;
};

// How many times the owner of a new connection is looked for, and the waits between: the
// application's socket may not be in the system's tables yet when its SYN arrives.
inline constexpr std::chrono::milliseconds kProcessLookupRetryDelays[] = {std::chrono::milliseconds(60),
                                                                          std::chrono::milliseconds(120)};

// Routes and relays one connection; prints "tun tcp: <error>" when it fails, unless the error is an
// ordinary disconnect or the end of the tunnel connection and IVEK_VERBOSE_ROUTES is off
// (should_report_conn_end). Run it on a strand of its own.
asio::awaitable<void> handle_tcp_flow(tun::TunTcpStream stream, std::shared_ptr<const TunSession> session);

}  // namespace ivek
