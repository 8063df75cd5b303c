#include "ivek-tun-win/testing/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>

#include "ivek-base/os_error.h"
#include "ivek-dns/testing/process.h"

namespace ivek::tun::testing {

using dns::testing::run_program;

std::expected<std::unique_ptr<NetnsScope>, std::string> NetnsScope::enter(const std::string& prefix) {
  if (::geteuid() != 0) return std::unexpected("network namespaces need root");
  static std::atomic<int> counter{0};
  std::unique_ptr<NetnsScope> scope(new NetnsScope());
  const std::string name = prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  const auto added = run_program({"ip", "netns", "add", name});
  if (added.exit_status != 0) return std::unexpected("`ip netns add` failed: " + added.output);
  scope->name_ = name;
  scope->original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (scope->original_ < 0 || target < 0) return std::unexpected("cannot open the namespace: " + os_error_text(errno));
  const bool ok = ::setns(target, CLONE_NEWNET) == 0;
  const int err = errno;
  ::close(target);
  if (!ok) return std::unexpected("setns failed: " + os_error_text(err));
  scope->entered_ = true;
  if (auto up = scope->ip({"link", "set", "lo", "up"}); !up) return std::unexpected(up.error());
  return scope;
}

NetnsScope::~NetnsScope() {
  if (entered_) (void)::setns(original_, CLONE_NEWNET);
  if (original_ >= 0) ::close(original_);
  if (!name_.empty()) (void)run_program({"ip", "netns", "del", name_});
}

std::expected<void, std::string> NetnsScope::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = run_program(argv);
  if (r.exit_status != 0) return std::unexpected("ip " + args.front() + " failed: " + r.output);
  return {};
}

}  // namespace ivek::tun::testing
