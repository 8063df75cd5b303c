// Fuzzes the resolver's decisions with whole requests against a small rule set: a reply comes only
// for a request whose question parses, echoes that question with the request's ID, carries
// addresses only for A queries of class IN (fake ones from the fake range unless looked up), and a
// lookup is asked only for such queries of direct names. The lookup's outcome is taken from the input's
// first byte, so both the answered and the failed branch are built.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ivek-base/byte_reader.h"
#include "ivek-dns/split_resolver.h"
#include "ivek-dns/testing/fuzz.h"

namespace {

using namespace ivek;
using namespace ivek::dns;
using ivek::dns::testing::check;

std::shared_ptr<const RuleSet> rules() {
  RoutingConfig routing;
  routing.default_action = {"proxy", "edge"};
  RuleConfig direct;
  direct.match_domain_suffix = {"d", "direct.test"};
  direct.action = {"direct", std::nullopt};
  RuleConfig block;
  block.match_domain_suffix = {"b", "blocked.test"};
  block.action = {"block", std::nullopt};
  routing.rules = {direct, block};
  const std::vector<std::string> upstreams{"edge"};
  return std::make_shared<const RuleSet>(RuleSet::compile(routing, upstreams, "edge").value());
}

const SplitDnsResolver& resolver() {
  static const SplitDnsResolver r = [] {
    SplitDnsSettings settings;
    settings.direct_servers = {{IpAddress::v4(127, 0, 0, 1), 53}};
    settings.geo_local_suffixes = {"g.d"};
    settings.geo_local_servers = {{IpAddress::v4(127, 0, 0, 2), 53}};
    // A small table, so eviction and reuse are reached quickly.
    return SplitDnsResolver(rules(), std::make_shared<FakeIpTable>(8, 30), std::move(settings));
  }();
  return r;
}

// A reply must echo the request's ID and its first question, and parse back.
// `fake`: the answers are fake addresses (all inside the fake range), else real ones (none inside).
void check_reply(Bytes request, const Question& q, const std::vector<std::uint8_t>& reply, bool fake) {
  check(reply.size() >= kHeaderLen + q.span.len);
  check(reply[0] == request[0] && reply[1] == request[1]);
  check(std::equal(reply.begin() + kHeaderLen, reply.begin() + kHeaderLen + q.span.len,
                   request.begin() + kHeaderLen));
  const auto answers = parse_answers(reply, kTypeA);
  check(answers.has_value());
  if (!answers->empty()) {
    check(q.qtype == kTypeA && q.qclass == kClassIn && q.qdcount == 1 && (q.flags & (kFlagQr | kFlagOpcode)) == 0);
  }
  for (const IpAddress& a : *answers) check(FakeIpTable::in_fake_range(a) == fake);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes request(data, size);
  const auto q = parse_question(request);
  // Eight days between inputs: every fake address is free again, and the sender's bucket full. The
  // clock starts over now and then rather than overflow; going back is safe, if less interesting.
  static std::int64_t step = 0;
  const SteadyTime now = SteadyTime{} + std::chrono::hours(24 * 8 * (++step % 10'000));
  QueryPlan plan = resolver().plan(request, {IpAddress::v4(127, 0, 0, 1), 5353}, now);
  if (std::holds_alternative<NoReply>(plan)) {
    check(!q || (q->flags & kFlagQr) != 0);
    return 0;
  }
  check(q.has_value() && (q->flags & kFlagQr) == 0);
  if (auto* reply = std::get_if<Reply>(&plan)) {
    check_reply(request, *q, reply->bytes, true);
    return 0;
  }
  const auto& resolve = std::get<Resolve>(plan);
  check(q->qtype == kTypeA && q->qdcount == 1 && resolve.name == q->name.view() && !resolve.servers.empty());
  std::expected<std::vector<IpAddress>, IoError> outcome =
      std::unexpected(make_io_error(std::errc::timed_out, "timed out"));
  if (data[0] & 1) outcome = std::vector<IpAddress>{IpAddress::v4(192, 0, 2, 1), IpAddress::v4(192, 0, 2, 1)};
  // Upstream answers inside the fake range never reach the client.
  if (data[0] & 2) outcome = std::vector<IpAddress>{IpAddress::v4(198, 18, 0, 2), IpAddress::v4(192, 0, 2, 1)};
  check_reply(request, *q, resolver().resolved_reply(request, resolve.question, outcome), false);
  return 0;
}
