// VPN mode's start-up: the adapter, the routes and resolver settings that send the machine's
// traffic into it, the packet engine, and the flow handlers behind its accept queue. Runs as one
// task for the life of the session; the rest of the client keeps running when it fails.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>

#include "ivek-client/tun/tcp.h"

namespace ivek {

// Ends when the session ends (the adapter could not be opened or recreated, or the engine's
// ingress loop stopped); its lines go to standard output and error. Routes applied here are
// removed when it ends and when the process ends (shutdown.h).
asio::awaitable<void> run_tun(std::shared_ptr<TunSession> session);

}  // namespace ivek
