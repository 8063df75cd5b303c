// The folder where the client keeps what must outlive a run: the journal of the routes and resolver
// settings it changed, read at the next start when a crash left them behind.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace ivek {

// Linux: `$STATE_DIRECTORY` when set (systemd's StateDirectory=; tests point it at a folder of
// their own), else /var/lib/ivek-client for root, else `$XDG_STATE_HOME/ivek-client` or
// ~/.local/state/ivek-client. Windows: %LOCALAPPDATA%\ivek-client. Only named here, not created:
// a client that changes no route never makes it.
std::expected<std::filesystem::path, std::string> client_state_directory();

// Creates the folder (readable by its owner only) when missing and takes its lock (the file
// "lock" in it) for the life of the process: the route journal has one writer, and a client must
// not undo what a running one journalled. The error says why not (another running client holds
// it, or the folder cannot be made). Once held, later calls for the same folder succeed at once.
std::expected<void, std::string> hold_state_directory(const std::filesystem::path& dir);

}  // namespace ivek
