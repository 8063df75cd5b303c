// Requests from outside to end the process: SIGINT and SIGTERM on Linux; Ctrl-C, Ctrl-Break, the
// console window closing, logoff and shutdown on Windows. The client answers each by undoing what
// it changed on the system (routes, resolver settings) before it exits.
#pragma once

#include <functional>
#include <string_view>

namespace ivek {

// Linux: blocks SIGINT and SIGTERM in the calling thread, so that every thread created after it
// inherits the mask and only the watcher of watch_termination_requests() receives them (a signal
// handler could not run the teardown: nothing it needs is async-signal-safe). Call it first thing,
// before any thread exists. Nothing to do on Windows.
void block_termination_signals() noexcept;

// Starts the watcher: `on_request` runs once, on a thread of its own, for the first request, with
// the request's name ("SIGTERM", "console close", ...); it is expected to end the process. Call
// once. Returns false when the watcher could not be started (the requests then end the process
// the system's way).
bool watch_termination_requests(std::function<void(std::string_view request)> on_request);

}  // namespace ivek
