// The parts of the control channel that are the same text on every platform, so both halves are
// unit-tested here.
#include "ivek-platform/control_channel.h"

#include <utility>

namespace ivek {

std::string unix_control_channel_path(std::optional<std::string_view> xdg_runtime_dir) {
  std::string dir = xdg_runtime_dir && !xdg_runtime_dir->empty() ? std::string(*xdg_runtime_dir) : "/run";
  if (!dir.ends_with('/')) dir += '/';
  return dir + std::string(kControlChannelName);
}

std::string windows_control_pipe_name() { return "\\\\.\\pipe\\" + std::string(kControlChannelName); }

std::string same_user_pipe_sddl(std::string_view user_sid) {
  // D:P = a protected DACL (nothing inherited); one ACE: allow, generic all, to that user.
  return "D:P(A;;GA;;;" + std::string(user_sid) + ")";
}

// Moving only hands the handle over; closing it is each system's own (the destructor).
ControlClient::ControlClient(ControlClient&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), timeout_(other.timeout_) {}
ControlClient& ControlClient::operator=(ControlClient&& other) noexcept {
  std::swap(handle_, other.handle_);
  std::swap(timeout_, other.timeout_);
  return *this;
}

}  // namespace ivek
