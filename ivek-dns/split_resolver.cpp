#include "ivek-dns/split_resolver.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <string>

#include "ivek-observability/log_throttle.h"
#include "ivek-routing/domain_name.h"

namespace ivek::dns {
namespace {

std::vector<std::uint8_t> error_reply(Bytes request, const Question& q, std::uint8_t rcode) {
  return build_error_reply(request, q.span, rcode);
}

// Upstream answers inside the fake range are never passed on: a connection to one would be taken
// for the tunnelled name that holds it.
std::vector<IpAddress> without_fake_range(const std::vector<IpAddress>& addresses) {
  std::vector<IpAddress> real;
  real.reserve(addresses.size());
  std::copy_if(addresses.begin(), addresses.end(), std::back_inserter(real),
               [](const IpAddress& a) { return !FakeIpTable::in_fake_range(a); });
  return real;
}

asio::awaitable<void> pin_routes(const AnswerPinner& pinner, std::vector<IpAddress> addresses) {
  pinner.pin(addresses);
  co_return;
}

}  // namespace

bool matches_suffix(std::string_view name, std::string_view suffix) noexcept {
  name = strip_trailing_dots(name);
  if (name.size() < suffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - suffix.size());
  if (!std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) { return ascii_lower(a) == b; })) {
    return false;
  }
  return name.size() == suffix.size() || name[name.size() - suffix.size() - 1] == '.';
}

SplitDnsResolver::SplitDnsResolver(std::shared_ptr<const RuleSet> rules, std::shared_ptr<FakeIpTable> fake_ips,
                                   SplitDnsSettings settings, std::optional<AnswerPinner> pinner)
    : rules_(std::move(rules)),
      fake_ips_(std::move(fake_ips)),
      settings_(std::move(settings)),
      pinner_(std::move(pinner)),
      limits_(settings_.limits) {}

std::vector<std::uint8_t> SplitDnsResolver::fake_reply(Bytes request, const Question& q, std::uint32_t ttl,
                                                        const SocketAddress& source, SteadyTime now) const {
  const std::string_view name = q.name.view();
  auto address = fake_ips_->renew(name, ttl, now);
  if (!address) {
    if (!limits_.take_new_name(source, now)) {
      log_throttled("dns_new_name_rate", "ivek-dns: " + source.to_string() + " asks for new names faster than " +
                                             std::to_string(static_cast<int>(settings_.limits.new_names_per_sec)) +
                                             " per second; answering SERVFAIL");
      return error_reply(request, q, kRcodeServFail);
    }
    address = fake_ips_->assign(name, ttl, now);
  }
  if (!address) {
    // Evicting a name whose answer may still be cached would hand its address to someone else's
    // name; refusing the new name is the lesser harm.
    log_throttled("dns_fake_ip_table_full",
                  "ivek-dns: fake-IP table full of " + std::to_string(fake_ips_->capacity()) +
                      " names answered recently; answering SERVFAIL for new names");
    return error_reply(request, q, kRcodeServFail);
  }
  return build_answer_reply(request, q.span, std::span(&*address, 1), ttl);
}

QueryPlan SplitDnsResolver::plan(Bytes request, const SocketAddress& source, SteadyTime now) const {
  if (request.size() < kHeaderLen) return NoReply{};
  const auto question = parse_question(request);
  if (!question) return NoReply{};
  const Question& q = *question;
  // Answering a response could start two servers bouncing messages at each other (RFC 1035 §4.1.1:
  // QR set is a response).
  if ((q.flags & kFlagQr) != 0) return NoReply{};
  if ((q.flags & kFlagOpcode) != kOpcodeQuery) return Reply{error_reply(request, q, kRcodeNotImp)};
  if (q.qdcount != 1) return Reply{error_reply(request, q, kRcodeRefused)};
  // Only the Internet class has addresses to give; CHAOS, Hesiod and ANY are someone else's.
  if (q.qclass != kClassIn) return Reply{error_reply(request, q, kRcodeRefused)};

  const std::string_view name = q.name.view();
  const RouteAction::Kind route = rules_->match({name, 0, std::nullopt}).kind;
  const bool blocked = route == RouteAction::Kind::kBlock;
  if (q.qtype == kTypeAaaa && blocked) return Reply{error_reply(request, q, kRcodeNxDomain)};
  if (q.qtype != kTypeA) return Reply{error_reply(request, q, kRcodeNoError)};

  if (blocked) return Reply{error_reply(request, q, kRcodeNxDomain)};
  if (matches_suffix(name, kDiscordMediaSuffix)) {
    return Reply{fake_reply(request, q, kDiscordMediaTtlSecs, source, now)};
  }
  if (route == RouteAction::Kind::kDirect && (settings_.split_direct_real_dns || !settings_.fake_direct)) {
    return Resolve{servers_for(name), std::string(name), q.span, source};
  }
  return Reply{fake_reply(request, q, fake_ips_->ttl_secs(), source, now)};
}

std::vector<std::uint8_t> SplitDnsResolver::resolved_reply(
    Bytes request, QuestionSpan question, const std::expected<std::vector<IpAddress>, IoError>& addresses) const {
  if (!addresses) return build_error_reply(request, question, kRcodeServFail);
  const std::vector<IpAddress> real = without_fake_range(*addresses);
  if (real.size() != addresses->size()) {
    log_throttled("dns_fake_range_answer",
                  "ivek-dns: dropped upstream answers inside 198.18.0.0/15, the range of the fake addresses");
  }
  if (real.empty()) return build_error_reply(request, question, kRcodeServFail);
  return build_answer_reply(request, question, real, fake_ips_->ttl_secs());
}

std::span<const SocketAddress> SplitDnsResolver::servers_for(std::string_view name) const {
  if (!settings_.geo_local_servers.empty()) {
    for (const std::string& suffix : settings_.geo_local_suffixes) {
      if (matches_suffix(name, suffix)) return settings_.geo_local_servers;
    }
  }
  return settings_.direct_servers;
}

bool SplitDnsResolver::begin_lookup(const SocketAddress& source) const { return limits_.begin_lookup(source); }

void SplitDnsResolver::end_lookup(const SocketAddress& source) const { limits_.end_lookup(source); }

std::optional<std::vector<std::uint8_t>> start_lookup(const SplitDnsResolver& resolver, Bytes request,
                                                      const Resolve& resolve) {
  if (resolver.begin_lookup(resolve.source)) return std::nullopt;
  const SourceLimitSettings& limits = resolver.settings().limits;
  log_throttled("dns_lookups_saturated",
                "ivek-dns: upstream lookups in flight at their bound (" + std::to_string(limits.max_lookups) +
                    " in all, " + std::to_string(limits.max_lookups_per_source) +
                    " per sender); answering SERVFAIL for direct names until some end");
  return build_error_reply(request, resolve.question, kRcodeServFail);
}

asio::awaitable<std::vector<std::uint8_t>> finish_lookup(const SplitDnsResolver& resolver,
                                                         std::vector<std::uint8_t> request, Resolve resolve) {
  struct Slot {
    const SplitDnsResolver& resolver;
    SocketAddress source;
    ~Slot() { resolver.end_lookup(source); }
  } slot{resolver, resolve.source};
  const auto addresses = co_await query_upstreams({resolve.servers.begin(), resolve.servers.end()},
                                                  std::move(resolve.name), kTypeA,
                                                  resolver.settings().per_server_timeout);
  if (addresses && resolver.pinner()) {
    if (auto real = without_fake_range(*addresses); !real.empty()) {
      // Made in a statement of its own: g++ 12 destroys the temporaries of a full-expression that
      // contains a co_await twice.
      auto pinning = pin_routes(*resolver.pinner(), std::move(real));
      co_await asio::co_spawn(resolver.pinner()->blocking, std::move(pinning), asio::use_awaitable);
    }
  }
  co_return resolver.resolved_reply(request, resolve.question, addresses);
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> handle_query(const SplitDnsResolver& resolver,
                                                                       std::vector<std::uint8_t> request,
                                                                       SocketAddress source) {
  QueryPlan plan = resolver.plan(request, source, std::chrono::steady_clock::now());
  if (std::holds_alternative<NoReply>(plan)) co_return std::nullopt;
  if (auto* reply = std::get_if<Reply>(&plan)) co_return std::move(reply->bytes);
  auto& resolve = std::get<Resolve>(plan);
  if (auto refused = start_lookup(resolver, request, resolve)) co_return std::move(*refused);
  co_return co_await finish_lookup(resolver, std::move(request), std::move(resolve));
}

}  // namespace ivek::dns
