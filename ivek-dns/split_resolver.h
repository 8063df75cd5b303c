// The split DNS resolver: the program's own DNS server, which answers each query after asking the
// rule set what would happen to a connection to the queried name.
//
//   proxied (or chained) name  -> a fake address from the FakeIpTable
//   direct name                -> real resolution at the direct (or geo-local) servers, or a fake
//                                 address with `fake_direct`
//   blocked name               -> NXDOMAIN
//
// SplitDnsResolver is the protocol core: plan() turns a request into a reply, no reply, or a
// lookup to make, without any I/O, and resolved_reply() turns the lookup's outcome into the reply.
// handle_query() drives the two for UDP and TCP alike, with a bound on lookups in flight.
// The sockets are served by dns_server.h.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ivek-base/byte_reader.h"
#include "ivek-base/io_error.h"
#include "ivek-base/socket_address.h"
#include "ivek-dns/fake_ip_table.h"
#include "ivek-dns/lookup.h"
#include "ivek-dns/source_limits.h"
#include "ivek-dns/wire.h"
#include "ivek-routing/rule_set.h"

namespace ivek::dns {

// Discord's voice media domain: its names always get a fake address (TTL 15) unless blocked, so
// voice traffic follows the name through the tunnel layers whatever the rules say for it.
inline constexpr std::string_view kDiscordMediaSuffix = "discord.media";
inline constexpr std::uint32_t kDiscordMediaTtlSecs = 15;

// Whether `name`, without its trailing dots and with ASCII letters lower-cased, equals `suffix`
// or ends with "." and `suffix`. The suffix is taken as given: one with capitals or a trailing dot
// never matches.
bool matches_suffix(std::string_view name, std::string_view suffix) noexcept;

struct SplitDnsSettings {
  // Where direct names are resolved (direct_server_list).
  std::vector<SocketAddress> direct_servers;
  // Names under one of these suffixes (first match in order) are resolved at `geo_local_servers`
  // instead, when that list is not empty.
  std::vector<std::string> geo_local_suffixes;
  std::vector<SocketAddress> geo_local_servers;
  // Direct names get a fake address instead of real resolution.
  bool fake_direct = false;
  // Real resolution is asked for even with `fake_direct` (the answers' host routes are pinned when
  // the resolver has an AnswerPinner).
  bool split_direct_real_dns = false;
  std::chrono::steady_clock::duration per_server_timeout = kQueryTimeout;
  // New names and lookups in flight per sender.
  SourceLimitSettings limits;
};

// Host routes through the physical gateway for the real answers of direct names, so that in VPN
// mode the application's connection to them passes around the adapter. `pin` runs route commands,
// so it runs on `blocking`; the reply waits for it, so the route is in place before the
// application can connect.
struct AnswerPinner {
  std::function<void(std::span<const IpAddress>)> pin;
  asio::any_io_executor blocking;
};

// A request that gets no reply (shorter than a header, a response, or its question does not
// parse).
struct NoReply {};
// A reply ready to send.
struct Reply {
  std::vector<std::uint8_t> bytes;
};
// A direct name to resolve for real (type A) at `servers`, in order; the reply is then built by
// resolved_reply() from the same request.
struct Resolve {
  std::span<const SocketAddress> servers;  // owned by the resolver
  std::string name;
  QuestionSpan question;
  // Who asked: the lookup counts against this sender's share.
  SocketAddress source;
};
using QueryPlan = std::variant<NoReply, Reply, Resolve>;

class SplitDnsResolver {
 public:
  // `rules` and `fake_ips` are shared with the rest of the client; the fake-IP table's TTL is the
  // TTL of every answer except Discord media names.
  SplitDnsResolver(std::shared_ptr<const RuleSet> rules, std::shared_ptr<FakeIpTable> fake_ips,
                   SplitDnsSettings settings, std::optional<AnswerPinner> pinner = std::nullopt);

  // What to do with one request from `source` at `now`. Assigns fake addresses (a name new to the
  // table counts against the sender's rate of new names); otherwise no state changes.
  // Thread-safe.
  [[nodiscard]] QueryPlan plan(Bytes request, const SocketAddress& source, SteadyTime now) const;

  // The reply to a planned lookup: one A record per address in answer order (repeats kept), each
  // with the table's TTL. Addresses inside the fake range are dropped: a connection to one would be
  // taken for the tunnelled name that holds it. SERVFAIL when the lookup failed or nothing is left.
  [[nodiscard]] std::vector<std::uint8_t> resolved_reply(
      Bytes request, QuestionSpan question, const std::expected<std::vector<IpAddress>, IoError>& addresses) const;

  [[nodiscard]] const SplitDnsSettings& settings() const noexcept { return settings_; }
  [[nodiscard]] const std::optional<AnswerPinner>& pinner() const noexcept { return pinner_; }

  // A lookup slot for `source` (SourceLimits::begin_lookup); a taken slot is given back with
  // end_lookup(). Thread-safe.
  [[nodiscard]] bool begin_lookup(const SocketAddress& source) const;
  void end_lookup(const SocketAddress& source) const;

 private:
  [[nodiscard]] std::span<const SocketAddress> servers_for(std::string_view name) const;
  // The fake-address reply for `q`, or SERVFAIL when the sender asks for new names too fast or the
  // table has no address it may hand out.
  [[nodiscard]] std::vector<std::uint8_t> fake_reply(Bytes request, const Question& q, std::uint32_t ttl,
                                                     const SocketAddress& source, SteadyTime now) const;

  std::shared_ptr<const RuleSet> rules_;
  std::shared_ptr<FakeIpTable> fake_ips_;
  SplitDnsSettings settings_;
  std::optional<AnswerPinner> pinner_;
  mutable SourceLimits limits_;
};

// The whole answer to one request from `source`: plan() and, for a direct name, start_lookup() and
// finish_lookup(). Nothing when the request gets no reply. The resolver must outlive the call.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> handle_query(const SplitDnsResolver& resolver,
                                                                       std::vector<std::uint8_t> request,
                                                                       SocketAddress source);

// Takes a slot for the lookup `resolve` asks for. Beyond the bounds on lookups in flight (in all,
// or for its sender) the result is the SERVFAIL reply to send instead (with a throttled
// "ivek-dns: " line); otherwise nothing, and finish_lookup() must follow.
std::optional<std::vector<std::uint8_t>> start_lookup(const SplitDnsResolver& resolver, Bytes request,
                                                      const Resolve& resolve);

// Asks the upstream servers (up to per_server_timeout each), pins the answers' host routes when
// the resolver has a pinner, gives the slot of start_lookup() back
// and returns resolved_reply(). `request` is the request that was planned.
asio::awaitable<std::vector<std::uint8_t>> finish_lookup(const SplitDnsResolver& resolver,
                                                         std::vector<std::uint8_t> request, Resolve resolve);

}  // namespace ivek::dns
