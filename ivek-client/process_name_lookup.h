// Which process owns a local socket: the operating system's socket tables and process list behind
// two caches, so repeated questions about the same connection stay cheap.
//
//   socket cache   local address -> owner or "none"; an owner is kept 8 s, "none" only 50 ms, so
//                  a caller asking again just after a connection was made finds its new row
//   process cache  process id -> name, 5 s
//
// Each cache has its own mutex, held only for the map access; the operating system is asked
// outside both, so two lookups may query it at once for the same address (the later store wins).
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ivek-base/socket_address.h"

namespace ivek {

struct ProcessOwner {
  std::string name;  // the executable's file name, ASCII-lowercased
  std::uint32_t pid = 0;
  bool operator==(const ProcessOwner&) const = default;
};

// The operating system's side of the lookup; tests replace it with a table of their own.
class ProcessTables {
 public:
  virtual ~ProcessTables() = default;
  // The owner of a TCP socket bound to `local`, else of a UDP socket; nullopt when there is none
  // or the tables cannot be read. `likely_owners` (recent owners) may be asked first.
  [[nodiscard]] virtual std::optional<std::uint32_t> find_owner_pid(const SocketAddress& local,
                                                                    std::span<const std::uint32_t> likely_owners) = 0;
  // The executable's file name as the system writes it; empty for a process that is gone.
  [[nodiscard]] virtual std::string process_name(std::uint32_t pid) = 0;
};

// The tables of the system this program runs on (ivek-platform/socket_owner.h).
[[nodiscard]] std::shared_ptr<ProcessTables> system_process_tables();

class ProcessNameLookup {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::milliseconds kFoundLifetime{8000};
  static constexpr std::chrono::milliseconds kNotFoundLifetime{50};
  static constexpr std::chrono::milliseconds kProcessLifetime{5000};
  // Expired socket entries are dropped only when an insert finds more entries than this.
  static constexpr std::size_t kPurgeThreshold = 4096;
  // Recent owners asked first about a new socket; past them the system scans every process.
  static constexpr std::size_t kMaxLikelyOwners = 8;

  // `clock` is the steady clock when empty.
  explicit ProcessNameLookup(std::shared_ptr<ProcessTables> tables = system_process_tables(), Clock clock = {});

  // The owner of the local socket `local`, nullopt when none was found. A found owner whose
  // process has already ended has an empty name. Blocking (it may read the system's tables): run
  // it on the runtime's blocking pool, never on a network task. Thread-safe.
  [[nodiscard]] std::optional<ProcessOwner> lookup(const SocketAddress& local);

  // Entries in the socket cache, expired ones included.
  [[nodiscard]] std::size_t socket_cache_size() const;

 private:
  using Instant = std::chrono::steady_clock::time_point;
  struct SocketEntry {
    Instant expiry;
    std::optional<ProcessOwner> owner;
  };
  struct ProcessEntry {
    Instant expiry;
    std::string name;
  };

  [[nodiscard]] Instant now() const;
  [[nodiscard]] std::string name_of(std::uint32_t pid);
  // The processes of the process cache, most recently named first: the likely owners of a new
  // socket, since one program tends to open many connections.
  [[nodiscard]] std::vector<std::uint32_t> recent_owners();

  const std::shared_ptr<ProcessTables> tables_;
  const Clock clock_;

  mutable std::mutex sockets_mutex_;
  std::map<SocketAddress, SocketEntry> sockets_;

  std::mutex processes_mutex_;
  std::map<std::uint32_t, ProcessEntry> processes_;
};

// lookup() as a task of its own, for the runtime's blocking pool to run while the caller waits.
asio::awaitable<std::optional<ProcessOwner>> lookup_owner(std::shared_ptr<ProcessNameLookup> lookup,
                                                          SocketAddress local);

}  // namespace ivek
