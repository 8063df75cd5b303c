#include "ivek-dns/split_resolver.h"

#include <algorithm>
#include <string>

#include "ivek-observability/log_throttle.h"
#include "ivek-routing/domain_name.h"

namespace ivek::dns {
namespace {

std::vector<std::uint8_t> error_reply(Bytes request, const Question& q, std::uint8_t rcode) {
  return build_error_reply(request, q.span, rcode);
}

std::vector<std::uint8_t> fake_reply(Bytes request, const Question& q, FakeIpTable& table, std::uint32_t ttl) {
  const IpAddress address = table.assign(q.name.view());
  return build_answer_reply(request, q.span, std::span(&address, 1), ttl);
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
                                   SplitDnsSettings settings)
    : rules_(std::move(rules)), fake_ips_(std::move(fake_ips)), settings_(std::move(settings)) {}

QueryPlan SplitDnsResolver::plan(Bytes request) const {
  if (request.size() < kHeaderLen) return NoReply{};
  const auto question = parse_question(request);
  if (!question) return NoReply{};
  const Question& q = *question;
  if (q.qdcount != 1) return Reply{error_reply(request, q, kRcodeRefused)};

  const std::string_view name = q.name.view();
  const RouteAction::Kind route = rules_->match({name, 0, std::nullopt}).kind;
  const bool blocked = route == RouteAction::Kind::kBlock;
  if (q.qtype == kTypeAaaa && blocked) return Reply{error_reply(request, q, kRcodeNxDomain)};
  if (q.qtype != kTypeA) return Reply{error_reply(request, q, kRcodeNoError)};

  if (blocked) return Reply{error_reply(request, q, kRcodeNxDomain)};
  if (matches_suffix(name, kDiscordMediaSuffix)) {
    return Reply{fake_reply(request, q, *fake_ips_, kDiscordMediaTtlSecs)};
  }
  if (route == RouteAction::Kind::kDirect && (settings_.split_direct_real_dns || !settings_.fake_direct)) {
    return Resolve{servers_for(name), std::string(name), q.span};
  }
  return Reply{fake_reply(request, q, *fake_ips_, fake_ips_->ttl_secs())};
}

std::vector<std::uint8_t> SplitDnsResolver::resolved_reply(
    Bytes request, QuestionSpan question, const std::expected<std::vector<IpAddress>, IoError>& addresses) const {
  if (!addresses) return build_error_reply(request, question, kRcodeServFail);
  return build_answer_reply(request, question, *addresses, fake_ips_->ttl_secs());
}

std::span<const SocketAddress> SplitDnsResolver::servers_for(std::string_view name) const {
  if (!settings_.geo_local_servers.empty()) {
    for (const std::string& suffix : settings_.geo_local_suffixes) {
      if (matches_suffix(name, suffix)) return settings_.geo_local_servers;
    }
  }
  return settings_.direct_servers;
}

bool SplitDnsResolver::begin_lookup() const noexcept {
  std::size_t n = num_lookups_.load(std::memory_order_relaxed);
  do {
    if (n >= settings_.max_lookups_in_flight) return false;
  } while (!num_lookups_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

void SplitDnsResolver::end_lookup() const noexcept { num_lookups_.fetch_sub(1, std::memory_order_relaxed); }

std::optional<std::vector<std::uint8_t>> start_lookup(const SplitDnsResolver& resolver, Bytes request,
                                                      const Resolve& resolve) {
  if (resolver.begin_lookup()) return std::nullopt;
  log_throttled("dns_lookups_saturated",
                "ivek-dns: " + std::to_string(resolver.settings().max_lookups_in_flight) +
                    " upstream lookups already in flight; answering SERVFAIL for direct names until some end");
  return build_error_reply(request, resolve.question, kRcodeServFail);
}

asio::awaitable<std::vector<std::uint8_t>> finish_lookup(const SplitDnsResolver& resolver,
                                                         std::vector<std::uint8_t> request, Resolve resolve) {
  struct Slot {
    const SplitDnsResolver& resolver;
    ~Slot() { resolver.end_lookup(); }
  } slot{resolver};
  const auto addresses = co_await query_upstreams({resolve.servers.begin(), resolve.servers.end()},
                                                  std::move(resolve.name), kTypeA,
                                                  resolver.settings().per_server_timeout);
  co_return resolver.resolved_reply(request, resolve.question, addresses);
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> handle_query(const SplitDnsResolver& resolver,
                                                                       std::vector<std::uint8_t> request) {
  QueryPlan plan = resolver.plan(request);
  if (std::holds_alternative<NoReply>(plan)) co_return std::nullopt;
  if (auto* reply = std::get_if<Reply>(&plan)) co_return std::move(reply->bytes);
  auto& resolve = std::get<Resolve>(plan);
  if (auto refused = start_lookup(resolver, request, resolve)) co_return std::move(*refused);
  co_return co_await finish_lookup(resolver, std::move(request), std::move(resolve));
}

}  // namespace ivek::dns
