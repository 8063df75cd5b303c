// Test-only: a network namespace of the test's own (`ip netns add`, a unique name per run) that
// the calling thread enters for the object's lifetime. Inside it there is only a loopback
// interface (brought up) and whatever the test adds, no route out, so nothing a test sends can
// leave the machine. The thread returns to its own namespace and the namespace is deleted when the
// object goes, also after a failed assertion.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace ivek::tun::testing {

class NetnsScope {
 public:
  // Creates and enters the namespace; the error says why it could not (no privilege, no `ip`),
  // for GTEST_SKIP.
  static std::expected<std::unique_ptr<NetnsScope>, std::string> enter(const std::string& prefix);
  ~NetnsScope();
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  // Runs `ip -n <name> <args...>`; the error holds its output.
  std::expected<void, std::string> ip(const std::vector<std::string>& args) const;

 private:
  NetnsScope() = default;
  std::string name_;
  int original_ = -1;  // the thread's own namespace
  bool entered_ = false;
};

}  // namespace ivek::tun::testing
