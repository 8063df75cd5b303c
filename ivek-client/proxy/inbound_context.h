// What every local proxy connection handler shares: the objects the start-up sequence built, each
// immutable or synchronising itself, handed to each handler by shared reference.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

#include "ivek-client/config/config.h"
#include "ivek-client/upstream/upstream_pool.h"
#include "ivek-dns/fake_ip_table.h"
#include "ivek-observability/output.h"
#include "ivek-routing/rule_set.h"

namespace ivek {

class ProcessNameLookup;
class InboundBackoff;
class RouteLog;

struct InboundContext {
  std::shared_ptr<const ClientConfig> config;
  std::shared_ptr<const UpstreamPoolTable> pools;
  std::shared_ptr<const RuleSet> rule_set;
  // The split-DNS resolver's fake addresses; empty (never null) without `[dns]`.
  std::shared_ptr<const dns::FakeIpTable> fake_ips;
  std::shared_ptr<ProcessNameLookup> process_lookup;
  // Where blocking work (the process lookup's table reads) runs; empty: in the caller's task.
  asio::any_io_executor blocking;
  std::shared_ptr<InboundBackoff> backoff;
  // Cleared by the control channel's set-active; read once per new connection.
  std::shared_ptr<std::atomic<bool>> active;
  // The port the mixed inbound listener is bound to: direct connections to this machine on it are
  // refused, they would come back to the proxy.
  std::uint16_t own_port = 0;
  // Where route lines go (standard error in the running client, a recorder in tests).
  std::shared_ptr<const RouteLog> route_log;
  // The handlers' own lines: how a connection ended, a UDP association's fallback.
  WarningSink diag = kStderrWarnings;
};

}  // namespace ivek
