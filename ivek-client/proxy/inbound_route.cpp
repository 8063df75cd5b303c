#include "ivek-client/proxy/inbound_route.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <string>

#include "ivek-client/process_name_lookup.h"
#include "ivek-platform/listener.h"

namespace ivek {
namespace {

// Only a client on this machine has a socket in this machine's tables; for others a lookup could
// only find an unrelated local socket that happens to have the same address.
std::optional<SocketAddress> local_client_address(const asio::ip::tcp::socket& client) {
  std::error_code ec;
  const auto peer = client.remote_endpoint(ec);
  if (ec) return std::nullopt;
  const SocketAddress address = to_socket_address(unmapped(peer.address()), peer.port());
  if (!address.ip.is_loopback()) return std::nullopt;
  return address;
}

asio::awaitable<std::optional<std::string>> client_process_name(const asio::ip::tcp::socket& client,
                                                                const InboundContext& context) {
  if (!context.process_lookup || !context.rule_set->uses_process_names()) co_return std::nullopt;
  const auto address = local_client_address(client);
  if (!address) co_return std::nullopt;
  std::optional<ProcessOwner> owner;
  if (context.blocking) {
    // The tables are read with blocking calls; the connection's own task only waits for them. The
    // awaitable is made in a statement of its own: g++ 12 destroys the temporaries of a
    // full-expression that contains a co_await twice.
    auto lookup = lookup_owner(context.process_lookup, *address);
    owner = co_await asio::co_spawn(context.blocking, std::move(lookup), asio::use_awaitable);
  } else {
    owner = context.process_lookup->lookup(*address);
  }
  if (!owner || owner->name.empty()) co_return std::nullopt;
  co_return std::move(owner->name);
}

}  // namespace

asio::awaitable<RouteOutcome> route_inbound(const asio::ip::tcp::socket& client, const InboundContext& context,
                                            const TargetAddress& target, std::uint16_t port) {
  auto process_name = co_await client_process_name(client, context);
  co_return decide_route(RouteRequest{target, port, std::move(process_name), false}, *context.rule_set,
                         *context.config, *context.pools, *context.route_log);
}

}  // namespace ivek
