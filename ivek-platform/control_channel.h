// The control channel's transport: where it lives, the server end that accepts local clients of
// the same user only, and the blocking client end the local tool uses. One implementation per
// platform: a Unix socket on Linux (linux/), a named pipe on Windows (windows/). The bytes that
// travel over it are the control protocol's business (ivek-control), not this file's.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace ivek {

inline constexpr std::string_view kControlChannelName = "velmora-ctl";

// Where the client puts the channel and the tool looks for it: on Linux "velmora-ctl" in
// $XDG_RUNTIME_DIR, else in /run; on Windows the pipe \\.\pipe\velmora-ctl.
[[nodiscard]] std::string control_channel_location();
// The Linux rule with the environment value given; an unset or empty value means /run.
[[nodiscard]] std::string unix_control_channel_path(std::optional<std::string_view> xdg_runtime_dir);
// The Windows pipe name.
[[nodiscard]] std::string windows_control_pipe_name();
// The security descriptor (SDDL) of the Windows pipe: protected from inheritance, full access for
// `user_sid` (the server process's own user) and nobody else, so other users' processes cannot
// open it even where the process default would admit them.
[[nodiscard]] std::string same_user_pipe_sddl(std::string_view user_sid);

// One accepted client. Reads and writes run on one task at a time; each gives up with
// std::errc::timed_out at `deadline`, and the connection must then be dropped. Closing happens on
// destruction.
class ControlConnection {
 public:
  struct Impl;
  explicit ControlConnection(std::unique_ptr<Impl> impl);
  ControlConnection(ControlConnection&&) noexcept;
  ControlConnection& operator=(ControlConnection&&) noexcept;
  ~ControlConnection();

  // Fills `out` completely; asio::error::eof when the peer ends first.
  [[nodiscard]] asio::awaitable<std::error_code> read_exactly(std::span<std::uint8_t> out,
                                                              std::chrono::steady_clock::time_point deadline);
  [[nodiscard]] asio::awaitable<std::error_code> write_all(std::span<const std::uint8_t> bytes,
                                                           std::chrono::steady_clock::time_point deadline);

 private:
  std::unique_ptr<Impl> impl_;
};

// The server end. Opening it at a location where a channel of a crashed run is left behind takes
// the place over; a channel that a running process still serves is left alone and opening fails
// with std::errc::address_in_use. (A Windows pipe vanishes with the last handle of its server, so
// only the second case exists there.)
class ControlListener {
 public:
  struct Impl;
  [[nodiscard]] static std::expected<ControlListener, std::error_code> open(const asio::any_io_executor& executor,
                                                                           const std::string& location);
  ControlListener(ControlListener&&) noexcept;
  ControlListener& operator=(ControlListener&&) noexcept;
  ~ControlListener();

  // The next client of the same user. A client of another user is closed without a word and the
  // wait goes on. An error concerns the waiting itself; the listener stays usable.
  [[nodiscard]] asio::awaitable<std::expected<ControlConnection, std::error_code>> accept();

 private:
  explicit ControlListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The client end for the local tool: blocking calls, each bounded by `timeout` (the wait for a
// free pipe instance on Windows, each read and each write). Not thread-safe.
class ControlClient {
 public:
  // std::errc::no_such_file_or_directory or std::errc::connection_refused when no client serves
  // the channel at `location`; std::errc::timed_out when every pipe instance stayed busy.
  [[nodiscard]] static std::expected<ControlClient, std::error_code> connect(const std::string& location,
                                                                            std::chrono::milliseconds timeout);
  ControlClient(ControlClient&&) noexcept;
  ControlClient& operator=(ControlClient&&) noexcept;
  ~ControlClient();

  // std::errc::timed_out when the server takes nothing for `timeout`.
  [[nodiscard]] std::error_code write_all(std::span<const std::uint8_t> bytes);
  // Fills `out` completely; std::errc::connection_aborted when the server closes first (it closes
  // without a word on a request it refuses).
  [[nodiscard]] std::error_code read_exactly(std::span<std::uint8_t> out);

 private:
  ControlClient(std::intptr_t handle, std::chrono::milliseconds timeout) : handle_(handle), timeout_(timeout) {}
  std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE (INVALID_HANDLE_VALUE is -1 too)
  std::chrono::milliseconds timeout_;  // Linux hands it to the socket once, Windows to every wait
};

}  // namespace ivek
