#include "ivek-client/process_name_lookup.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "ivek-platform/socket_owner.h"
#include "ivek-routing/domain_name.h"

namespace ivek {
namespace {

class SystemProcessTables final : public ProcessTables {
 public:
  std::optional<std::uint32_t> find_owner_pid(const SocketAddress& local,
                                             std::span<const std::uint32_t> likely_owners) override {
    return find_socket_owner_pid(local, likely_owners);
  }
  std::string process_name(std::uint32_t pid) override { return process_executable_name(pid); }
};

}  // namespace

std::shared_ptr<ProcessTables> system_process_tables() { return std::make_shared<SystemProcessTables>(); }

ProcessNameLookup::ProcessNameLookup(std::shared_ptr<ProcessTables> tables, Clock clock)
    : tables_(std::move(tables)), clock_(std::move(clock)) {}

ProcessNameLookup::Instant ProcessNameLookup::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::optional<ProcessOwner> ProcessNameLookup::lookup(const SocketAddress& local) {
  {
    const std::lock_guard lock(sockets_mutex_);
    const auto it = sockets_.find(local);
    if (it != sockets_.end() && it->second.expiry > now()) return it->second.owner;
  }

  std::optional<ProcessOwner> owner;
  const std::vector<std::uint32_t> likely = recent_owners();
  if (const auto pid = tables_->find_owner_pid(local, likely)) owner = ProcessOwner{name_of(*pid), *pid};

  const Instant stored = now();
  const std::lock_guard lock(sockets_mutex_);
  if (sockets_.size() > kPurgeThreshold) {
    std::erase_if(sockets_, [&](const auto& entry) { return entry.second.expiry <= stored; });
  }
  sockets_.insert_or_assign(local, SocketEntry{stored + (owner ? kFoundLifetime : kNotFoundLifetime), owner});
  return owner;
}

std::string ProcessNameLookup::name_of(std::uint32_t pid) {
  {
    const std::lock_guard lock(processes_mutex_);
    const auto it = processes_.find(pid);
    if (it != processes_.end() && it->second.expiry > now()) return it->second.name;
  }
  // A process that is gone gets an empty name, cached like any other so a dead pid is not asked
  // about on every packet.
  std::string name = ascii_lowercase(tables_->process_name(pid));
  const std::lock_guard lock(processes_mutex_);
  processes_.insert_or_assign(pid, ProcessEntry{now() + kProcessLifetime, name});
  return name;
}

std::vector<std::uint32_t> ProcessNameLookup::recent_owners() {
  std::vector<std::pair<Instant, std::uint32_t>> by_expiry;
  {
    const std::lock_guard lock(processes_mutex_);
    by_expiry.reserve(processes_.size());
    for (const auto& [pid, entry] : processes_) by_expiry.emplace_back(entry.expiry, pid);
  }
  std::sort(by_expiry.begin(), by_expiry.end(), std::greater<>());
  if (by_expiry.size() > kMaxLikelyOwners) by_expiry.resize(kMaxLikelyOwners);
  std::vector<std::uint32_t> out;
  out.reserve(by_expiry.size());
  for (const auto& entry : by_expiry) out.push_back(entry.second);
  return out;
}

std::size_t ProcessNameLookup::socket_cache_size() const {
  const std::lock_guard lock(sockets_mutex_);
  return sockets_.size();
}

asio::awaitable<std::optional<ProcessOwner>> lookup_owner(std::shared_ptr<ProcessNameLookup> lookup,
                                                          SocketAddress local) {
  co_return lookup->lookup(local);
}

}  // namespace ivek
