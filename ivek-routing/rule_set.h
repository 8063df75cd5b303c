// The rule set: the routing table compiled into an immutable index that answers, for each new
// connection or flow, which action applies to a destination (domain or IP address), a port and,
// when known, the name of the process that opened it.
//
// Matching runs in fixed stages; the first stage that yields a rule decides:
//   process -> exact -> suffix -> adblock (domains) | cidr (addresses) -> geosite (domains)
//   -> geoip (addresses) -> port -> default action.
// A rule is taken at a stage only when every other category it uses matches too (AND across
// categories, OR within one). Longer matching suffixes win over shorter ones; among rules that
// tie, the lower rule number wins.
//
// Built once at start-up; afterwards every const member is safe to call from any number of
// threads without locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ivek-base/socket_address.h"
#include "ivek-routing/config.h"
#include "ivek-routing/geoip.h"
#include "ivek-routing/geosite.h"
#include "ivek-routing/hash_index.h"
#include "ivek-routing/list_file.h"

namespace ivek {

// The result of routing.
struct RouteAction {
  enum class Kind : std::uint8_t { kDirect, kProxy, kChain, kBlock };
  Kind kind = Kind::kDirect;
  std::string upstream;  // Proxy and Chain only

  // "direct", "block", "proxy(<upstream>)", "chain(<upstream>)".
  [[nodiscard]] std::string to_string() const;
  bool operator==(const RouteAction&) const = default;
};

// What a name on an adblock list gets.
extern const RouteAction kAdblockAction;

// The stage that decided a match.
enum class MatchStage : std::uint8_t { kProcess, kExact, kSuffix, kAdblock, kCidr, kGeosite, kGeoip, kPort, kDefault };
// "process", "exact", "suffix", "adblock", "cidr", "geosite", "geoip", "port", "default".
std::string_view to_string(MatchStage stage) noexcept;

struct MatchInput {
  // A domain name as the caller knows it, or an IP address.
  std::variant<std::string_view, IpAddress> destination;
  std::uint16_t port = 0;
  std::optional<std::string_view> process_name;
};

// A decision with its reason.
struct RouteMatch {
  const RouteAction* action = nullptr;  // owned by the rule set
  MatchStage stage = MatchStage::kDefault;
  std::optional<std::uint32_t> rule;  // 0-based position in `rules`; none for adblock and default
};

class RuleSet {
 public:
  // Loads the list files (geosite, then the GeoIP database, then adblock) and compiles the
  // rules. Without a routing table everything goes through `default_upstream`. Errors are the
  // first problem found, each "routing: ..." (see rule_set.cpp for the checks in their order).
  static std::expected<RuleSet, std::string> compile(const std::optional<RoutingConfig>& routing,
                                                     std::span<const std::string> upstream_ids,
                                                     std::string_view default_upstream,
                                                     const ListFileReader& read = read_list_file);

  // The action for a destination. Never fails.
  [[nodiscard]] const RouteAction& match(const MatchInput& input) const { return *explain(input).action; }
  // The same decision with the stage and rule that made it.
  [[nodiscard]] RouteMatch explain(const MatchInput& input) const;

  [[nodiscard]] const RouteAction& default_action() const noexcept { return default_action_; }
  // Whether any rule asks for a process name: without one, callers need not look it up.
  [[nodiscard]] bool uses_process_names() const noexcept { return !process_rules_.empty(); }
  // The action of rule `n` (0-based position in `rules`), n < number of rules.
  [[nodiscard]] const RouteAction& rule_action(std::uint32_t n) const;
  [[nodiscard]] std::span<const GeositeList> geosite_lists() const noexcept { return geosite_; }
  [[nodiscard]] const GeoIpDatabase* geoip() const noexcept { return geoip_.get(); }
  // Heap bytes of the indexes and lists (not the GeoIP file, which is mapped).
  [[nodiscard]] std::size_t memory_bytes() const noexcept;

  RuleSet(RuleSet&&) noexcept;
  RuleSet& operator=(RuleSet&&) noexcept;
  ~RuleSet();

  struct Rule;
  class PrefixTable;
  struct Probe;

 private:
  RuleSet();
  [[nodiscard]] bool others_match(const Rule& rule, std::uint32_t number, unsigned trigger, Probe& probe) const;
  [[nodiscard]] bool category_matches(const Rule& rule, std::uint32_t number, unsigned category, Probe& probe) const;

  RouteAction default_action_;
  std::vector<Rule> rules_;
  StringRuleIndex exact_;
  StringRuleIndex suffixes_;  // entries without trailing dots; empty ones are left out
  std::unique_ptr<PrefixTable> networks_v4_;
  std::unique_ptr<PrefixTable> networks_v6_;
  std::vector<std::uint32_t> process_rules_;
  std::vector<std::uint32_t> port_rules_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> geosite_rules_;  // (rule, list index)
  std::vector<std::uint32_t> geoip_rules_;
  U64Set adblock_;
  std::vector<GeositeList> geosite_;
  std::unique_ptr<GeoIpDatabase> geoip_;
};

// Parses "<address>/<prefix>" as routing rules write it: an IPv4 or IPv6 address, a decimal
// prefix length (a leading "+" is accepted) of at most 32 or 128. Host bits beyond the prefix are
// cleared. None for anything else.
struct IpNetwork {
  IpAddress address;
  std::uint8_t prefix_len = 0;
  bool operator==(const IpNetwork&) const = default;
  [[nodiscard]] bool contains(const IpAddress& ip) const noexcept;
};
std::optional<IpNetwork> parse_cidr(std::string_view text);

}  // namespace ivek
