// What one sender may take of the resolver's shared resources, so that no local process can use
// them up for the others: new names in the fake-IP table, and upstream lookups in flight.
//
//   new names  a token bucket per sender (address and port): a burst of kNewNameBurst, then
//              kNewNamesPerSec. Names already in the table cost nothing.
//   lookups    at most `max_lookups` in flight in all, and at most `max_lookups_per_source` of them
//              for one sender, so one sender holding its share leaves room for the others.
//
// A sender is an address and port: on loopback every local process shares the address, so the
// port (the process's socket) is what tells them apart. The number of senders remembered is
// bounded; senders beyond the bound share one bucket.
//
// Time is passed in. Thread-safe: one mutex, held only for the bookkeeping of one call.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "ivek-base/socket_address.h"
#include "ivek-dns/fake_ip_table.h"

namespace ivek::dns {

inline constexpr std::size_t kNewNameBurst = 256;
inline constexpr double kNewNamesPerSec = 64;
// Lookups at the upstream servers that may run at once, in all and for one sender; beyond them a
// query gets SERVFAIL at once, so a local flood of direct names cannot pile up sockets and tasks.
inline constexpr std::size_t kMaxLookupsInFlight = 256;
inline constexpr std::size_t kMaxLookupsPerSource = kMaxLookupsInFlight / 8;

struct SourceLimitSettings {
  std::size_t new_name_burst = kNewNameBurst;
  double new_names_per_sec = kNewNamesPerSec;
  std::size_t max_lookups = kMaxLookupsInFlight;
  std::size_t max_lookups_per_source = kMaxLookupsPerSource;
};

class SourceLimits {
 public:
  // Senders remembered at once (each a bucket and, while it has lookups in flight, a count).
  static constexpr std::size_t kMaxTrackedSources = 4096;

  explicit SourceLimits(SourceLimitSettings settings = {});

  // Takes one new name for `source` at `now`; false when its bucket is empty.
  bool take_new_name(const SocketAddress& source, SteadyTime now);

  // A lookup slot for `source`, or false when all are taken or `source` holds its share. A taken
  // slot is given back with end_lookup().
  bool begin_lookup(const SocketAddress& source);
  void end_lookup(const SocketAddress& source);

  [[nodiscard]] const SourceLimitSettings& settings() const noexcept { return settings_; }

 private:
  struct SourceHash {
    std::size_t operator()(const SocketAddress& s) const noexcept;
  };
  struct Bucket {
    double tokens;
    SteadyTime refilled;
  };
  // With the mutex held: `bucket` refilled up to `now`.
  void refill(Bucket& bucket, SteadyTime now) const;

  const SourceLimitSettings settings_;
  std::mutex mutex_;
  std::unordered_map<SocketAddress, Bucket, SourceHash> buckets_;
  Bucket shared_bucket_;
  std::unordered_map<SocketAddress, std::size_t, SourceHash> lookups_;
  std::size_t num_lookups_ = 0;
};

}  // namespace ivek::dns
