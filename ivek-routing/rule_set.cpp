// Compilation checks, in this order (the first failure is the error):
//   1. geosite files, then the GeoIP database (list file errors);
//   2. the default action;
//   3. adblock hash files;
//   4. each rule in order: action, at least one match list, geoip needs a database, CIDR texts,
//      ports, geosite tags, country codes;
//   5. strict mode: repeated exact domains, then networks, then suffixes.
// Then the matcher: one Probe per decision holds what several stages share (the lower-cased name,
// its label-suffixes and their hashes, the country of the address).
#include "ivek-routing/rule_set.h"

#include <algorithm>
#include <array>
#include <set>
#include <tuple>

#include "ivek-base/text.h"
#include "ivek-routing/domain_name.h"

namespace ivek {
namespace {

// Match categories, as bits of a rule's `kinds`.
constexpr unsigned kCatExact = 1u << 0;
// The bit order sets the order in which others_match checks a rule's remaining categories: exact,
// suffix, cidr, port, process, geosite, geoip.
constexpr unsigned kCatSuffix = 1u << 1;
constexpr unsigned kCatCidr = 1u << 2;
constexpr unsigned kCatPort = 1u << 3;
constexpr unsigned kCatProcess = 1u << 4;
constexpr unsigned kCatGeosite = 1u << 5;
constexpr unsigned kCatGeoip = 1u << 6;

// Wraps a configuration value in backticks for error messages.
std::string quoted(std::string_view s) { return "`" + std::string(s) + "`"; }

// Direct and block must not name an upstream. Proxy and chain must name one found in `ids`, found
// by a linear search. Any other kind string is an error, and the upstream is copied into the
// result.
std::expected<RouteAction, std::string> validate_action(const ActionConfig& a, std::span<const std::string> ids) {
  if (a.kind == "direct" || a.kind == "block") {
    if (a.upstream) return std::unexpected("routing: `upstream` only applies to proxy/chain actions");
    return RouteAction{a.kind == "direct" ? RouteAction::Kind::kDirect : RouteAction::Kind::kBlock, {}};
  }
  if (a.kind == "proxy" || a.kind == "chain") {
    if (!a.upstream) return std::unexpected("routing: proxy/chain action without `upstream`");
    if (std::find(ids.begin(), ids.end(), *a.upstream) == ids.end()) {
      return std::unexpected("routing: unknown upstream " + quoted(*a.upstream));
    }
    return RouteAction{a.kind == "proxy" ? RouteAction::Kind::kProxy : RouteAction::Kind::kChain, *a.upstream};
  }
  return std::unexpected("routing: unknown action kind " + quoted(a.kind));
}

// ASCII only and independent of locale, so any non-ASCII byte fails the country-code check below.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The prefix length of a CIDR text: decimal digits with an optional leading "+", at most `max`.
std::optional<std::uint8_t> parse_prefix_len(std::string_view text, unsigned max) {
  // A lone "+" becomes empty and is rejected. A "-" fails the digit test, and leading zeros are
  // accepted ("024" is 24).
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after every digit keeps `value` far from overflow: "33" with a maximum of 32 is
    // rejected at its second digit, and a long run of digits stops as soon as it passes the
    // maximum.
    if (value > max) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

IpAddress masked(IpAddress ip, unsigned prefix_len) {
  const unsigned num_bytes = ip.is_v4() ? 4 : 16;
  unsigned i = prefix_len / 8;
  if (i < num_bytes && prefix_len % 8 != 0) {
    ip.bytes[i] = static_cast<std::uint8_t>(ip.bytes[i] & (0xFF00u >> (prefix_len % 8)));
    ++i;
  }
  for (; i < num_bytes; ++i) ip.bytes[i] = 0;
  return ip;
}

}  // namespace

// The adblock stage returns this action without a rule number, because a hash list entry belongs
// to no rule.
const RouteAction kAdblockAction{RouteAction::Kind::kBlock, {}};

std::string RouteAction::to_string() const {
  switch (kind) {
    case Kind::kDirect:
      return "direct";
    case Kind::kBlock:
      return "block";
    case Kind::kProxy:
      return "proxy(" + upstream + ")";
    case Kind::kChain:
      return "chain(" + upstream + ")";
  }
  // Reached only when `kind` holds a value outside the listed enumerators.
  return "direct";
}

std::string_view to_string(MatchStage stage) noexcept {
  switch (stage) {
    case MatchStage::kProcess:
      return "process";
    case MatchStage::kExact:
      return "exact";
    case MatchStage::kSuffix:
      return "suffix";
    case MatchStage::kAdblock:
      return "adblock";
    case MatchStage::kCidr:
      return "cidr";
    case MatchStage::kGeosite:
      return "geosite";
    case MatchStage::kGeoip:
      return "geoip";
    case MatchStage::kPort:
      return "port";
    case MatchStage::kDefault:
      return "default";
  }
  // Reached only when `stage` holds a value outside the listed enumerators.
  return "default";
}

bool IpNetwork::contains(const IpAddress& ip) const noexcept {
  // Compares the masked candidate with the stored address, which parse_cidr already masked.
  // Addresses of the other family never match.
  return ip.family == address.family && masked(ip, prefix_len) == address;
}

std::optional<IpNetwork> parse_cidr(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto ip = parse_ip_address(text.substr(0, slash));
  if (!ip) return std::nullopt;
  const auto len = parse_prefix_len(text.substr(slash + 1), ip->is_v4() ? 32 : 128);
  if (!len) return std::nullopt;
  return IpNetwork{masked(*ip, *len), *len};
}

// --- compiled form -------------------------------------------------------------------------

struct RuleSet::Rule {
  RouteAction action;
  // One bit for each non-empty match list. A rule matches only when every category set here
  // matches.
  unsigned kinds = 0;
  std::vector<std::string> process_names;
  std::vector<std::uint16_t> ports;
  std::vector<std::uint32_t> geosite;  // indexes into geosite_
  std::vector<std::string> countries;  // two upper-case letters each
};

// Networks of one family: an exact-key index of (prefix length, network address) and the prefix
// lengths in use, longest first, so a longest-prefix match is one probe per length in use. Most
// probes miss, so a set of 64-bit keys answers "no such network" before the index is asked.
class RuleSet::PrefixTable {
 public:
  // The key is the prefix length byte followed by the address bytes, so one address under two
  // lengths gives two distinct keys. Rule numbers go to the builder, which needs them in ascending
  // order. compile adds rules in rule order, so that holds.
  void add(const IpNetwork& network, std::uint32_t rule) {
    const Key k = key(network.address, network.prefix_len);
    builder_.add(k.view(), rule);
    filter_keys_.push_back(k.filter);
    if (std::find(lengths_.begin(), lengths_.end(), network.prefix_len) == lengths_.end()) {
      lengths_.push_back(network.prefix_len);
    }
  }
  // Must run once, after the last add and before any lookup. Sorting lengths in descending order
  // makes the first hit in `longest` the longest prefix. The filter keys are released because only
  // the set built from them is kept.
  void finish() {
    index_ = std::move(builder_).build();
    present_ = U64Set(filter_keys_);
    filter_keys_ = {};
    std::sort(lengths_.rbegin(), lengths_.rend());
  }

  // The rules of the longest network holding `ip`, in rule order; empty when none does.
  [[nodiscard]] std::span<const std::uint32_t> longest(const IpAddress& ip) const {
    for (const std::uint8_t len : lengths_) {
      const Key k = key(masked(ip, len), len);
      // For IPv4 the filter is the exact key, so a miss here settles it. For IPv6 it is a hash, so
      // a hit can still turn out empty in the index.
      if (!present_.contains(k.filter)) continue;
      const auto rules = index_.find(k.view(), fnv1a64(k.view()));
      if (!rules.empty()) return rules;
    }
    return {};
  }
  // Unlike `longest`, this keeps trying every length, so a rule counts when any of its networks
  // holds the address, not only the longest one. Used when CIDR is not the category that triggered
  // the rule.
  [[nodiscard]] bool contains(const IpAddress& ip, std::uint32_t rule) const {
    for (const std::uint8_t len : lengths_) {
      const Key k = key(masked(ip, len), len);
      if (present_.contains(k.filter) && index_.contains(k.view(), fnv1a64(k.view()), rule)) return true;
    }
    return false;
  }
  [[nodiscard]] std::size_t memory_bytes() const noexcept { return index_.memory_bytes() + present_.memory_bytes(); }

 private:
  struct Key {
    // One length byte plus at most 16 address bytes (IPv6).
    std::array<char, 17> bytes{};
    std::size_t len = 0;
    std::uint64_t filter = 0;  // IPv4: the prefix length and address themselves; IPv6: a hash of them
    [[nodiscard]] std::string_view view() const noexcept { return {bytes.data(), len}; }
  };
  static Key key(const IpAddress& network, std::uint8_t prefix_len) {
    Key k;
    k.bytes[0] = static_cast<char>(prefix_len);
    k.len = 1 + (network.is_v4() ? 4 : 16);
    std::copy_n(network.bytes.begin(), k.len - 1, reinterpret_cast<std::uint8_t*>(k.bytes.data() + 1));
    if (network.is_v4()) {
      k.filter = std::uint64_t{prefix_len} << 32 | std::uint64_t{network.bytes[0]} << 24 |
                 std::uint64_t{network.bytes[1]} << 16 | std::uint64_t{network.bytes[2]} << 8 | network.bytes[3];
    } else {
      // Hashed with the same function the index is probed with. Collisions are settled by the
      // index lookup that follows.
      k.filter = fnv1a64(k.view());
    }
    return k;
  }

  StringRuleIndex::Builder builder_;
  std::vector<std::uint64_t> filter_keys_;
  StringRuleIndex index_;
  U64Set present_;
  std::vector<std::uint8_t> lengths_;
};

// Both family tables exist from the start, so compile can add networks of either family without
// checking for null.
RuleSet::RuleSet()
    : networks_v4_(std::make_unique<PrefixTable>()), networks_v6_(std::make_unique<PrefixTable>()) {}
// Defined here, where Rule and PrefixTable are complete types, because destroying or replacing a
// unique_ptr needs its pointee complete.
RuleSet::RuleSet(RuleSet&&) noexcept = default;
RuleSet& RuleSet::operator=(RuleSet&&) noexcept = default;
RuleSet::~RuleSet() = default;

// at() throws std::out_of_range for a number past the last rule.
const RouteAction& RuleSet::rule_action(std::uint32_t n) const { return rules_.at(n).action; }

// Counts the hash tables and geosite lists only. The per-rule vectors and the GeoIP database are
// not included.
std::size_t RuleSet::memory_bytes() const noexcept {
  std::size_t total = exact_.memory_bytes() + suffixes_.memory_bytes() + adblock_.memory_bytes() +
                      networks_v4_->memory_bytes() + networks_v6_->memory_bytes();
  for (const GeositeList& list : geosite_) total += list.memory_bytes();
  return total;
}

// --- compilation ---------------------------------------------------------------------------

std::expected<RuleSet, std::string> RuleSet::compile(const std::optional<RoutingConfig>& routing,
                                                     std::span<const std::string> upstream_ids,
                                                     std::string_view default_upstream,
                                                     const ListFileReader& read) {
  // With no routing section, everything goes through proxy to `default_upstream` with no rules.
  // That upstream is still checked against `upstream_ids` below, so an unknown one fails
  // compilation.
  const RoutingConfig implicit{ActionConfig{"proxy", std::string(default_upstream)}, {}, false, {}, {}, {}};
  const RoutingConfig& config = routing ? *routing : implicit;
  RuleSet set;

  // Loaded first because match_geosite tags are resolved against these lists by position.
  auto geosite = load_geosite_files(config.geosite_files, read);
  if (!geosite) {
    return std::unexpected("routing: failed to load geosite " + quoted(geosite.error().path) + ": " +
                           geosite.error().message);
  }
  set.geosite_ = std::move(*geosite);
  if (config.geoip_db_path) {
    auto db = GeoIpDatabase::open(*config.geoip_db_path);
    if (!db) return std::unexpected("routing: failed to load geoip " + quoted(*config.geoip_db_path) + ": " + db.error());
    set.geoip_ = std::move(*db);
  }

  auto default_action = validate_action(config.default_action, upstream_ids);
  if (!default_action) return std::unexpected(default_action.error());
  set.default_action_ = std::move(*default_action);

  {
    auto hashes = load_adblock_files(config.adblock_hash_files, read);
    if (!hashes) {
      return std::unexpected("routing: failed to load adblock hash file " + quoted(hashes.error().path) + ": " +
                             hashes.error().message);
    }
    // Sorting and then unique removes repeated hashes across all the files before the set is
    // built.
    std::sort(hashes->begin(), hashes->end());
    hashes->erase(std::unique(hashes->begin(), hashes->end()), hashes->end());
    set.adblock_ = U64Set(*hashes);
  }

  StringRuleIndex::Builder exact;
  // (suffix without trailing dots, rule); already in rule order, and one rule's duplicates are
  // harmless, so the fixed table order (longest first, then rule number) is what probing
  // label-suffixes longest first yields.
  StringRuleIndex::Builder suffixes;
  {
    // A first pass totals the counts and bytes so each builder reserves once. Suffix bytes are
    // counted before trailing dots are stripped, which makes the total an upper bound.
    std::size_t num_exact = 0, exact_len = 0, num_suffixes = 0, suffixes_len = 0;
    for (const RuleConfig& rc : config.rules) {
      num_exact += rc.match_domain_exact.size();
      num_suffixes += rc.match_domain_suffix.size();
      for (const std::string& e : rc.match_domain_exact) exact_len += e.size();
      for (const std::string& e : rc.match_domain_suffix) suffixes_len += e.size();
    }
    exact.reserve(num_exact, exact_len);
    suffixes.reserve(num_suffixes, suffixes_len);
  }
  set.rules_.reserve(config.rules.size());
  // The index `i` is the rule number everywhere: in the builders, the stage lists and RouteMatch.
  // The loop is ascending, so every list gets rule numbers in ascending order.
  for (std::size_t i = 0; i < config.rules.size(); ++i) {
    const RuleConfig& rc = config.rules[i];
    const auto n = static_cast<std::uint32_t>(i);
    Rule rule;
    auto action = validate_action(rc.action, upstream_ids);
    if (!action) return std::unexpected(action.error());
    rule.action = std::move(*action);
    // A rule with no match lists could never be tested by any stage, so it is rejected.
    if (rc.match_domain_exact.empty() && rc.match_domain_suffix.empty() && rc.match_cidr.empty() &&
        rc.match_port.empty() && rc.match_process_name.empty() && rc.match_geosite.empty() && rc.match_geoip.empty()) {
      return std::unexpected("routing: rule #" + std::to_string(i) + " declares no match_* fields");
    }
    // Checked here rather than at match time because the stage would otherwise silently never
    // match.
    if (!rc.match_geoip.empty() && !set.geoip_) {
      return std::unexpected("routing: match_geoip used but `geoip_db_path` is not set");
    }
    std::vector<IpNetwork> networks;
    // Every list of the rule is validated before anything is added to the tables. An error
    // discards the whole set anyway.
    for (const std::string& text : rc.match_cidr) {
      auto network = parse_cidr(text);
      if (!network) return std::unexpected("routing: invalid CIDR " + quoted(text));
      networks.push_back(*network);
    }
    for (const std::uint16_t port : rc.match_port) {
      if (port == 0) return std::unexpected("routing: invalid port `0` (expected 1..65535)");
    }
    // Linear search by tag. If two lists share a tag, the first one is used. The rule stores the
    // list's position in geosite_.
    for (const std::string& tag : rc.match_geosite) {
      const auto it = std::find_if(set.geosite_.begin(), set.geosite_.end(),
                                   [&](const GeositeList& l) { return l.tag() == tag; });
      if (it == set.geosite_.end()) return std::unexpected("routing: match_geosite references unknown tag " + quoted(tag));
      rule.geosite.push_back(static_cast<std::uint32_t>(it - set.geosite_.begin()));
    }
    for (const std::string& entry : rc.match_geoip) {
      // Surrounding white space is ignored and the code is upper-cased, so " us" is stored as
      // "US".
      const std::string_view code = trim_white_space(entry);
      if (code.size() != 2 || !is_ascii_letter(code[0]) || !is_ascii_letter(code[1])) {
        return std::unexpected("routing: invalid ISO 3166-1 country code " + quoted(code) + " (expected two letters)");
      }
      rule.countries.push_back(ascii_uppercase(code));
    }

    // One buffer is reused for every entry, so lower-casing does not allocate each time.
    std::string lowered;
    for (const std::string& domain : rc.match_domain_exact) {
      lowered.assign(domain);
      for (char& c : lowered) c = ascii_lower(c);
      // Entries are stored lower-cased, and explain probes with the lower-cased destination, so
      // exact matching ignores ASCII case. Trailing dots are kept on both sides.
      exact.add(lowered, n);
    }
    for (const std::string& suffix : rc.match_domain_suffix) {
      lowered.assign(suffix);
      for (char& c : lowered) c = ascii_lower(c);
      // An entry that is empty without its trailing dots can never be a label-suffix test.
      if (!strip_trailing_dots(lowered).empty()) suffixes.add(strip_trailing_dots(lowered), n);
    }
    // Each network goes to the table of its own family, and only that table is probed for an
    // address of that family.
    for (const IpNetwork& network : networks) {
      (network.address.is_v4() ? *set.networks_v4_ : *set.networks_v6_).add(network, n);
    }
    rule.process_names = rc.match_process_name;
    rule.ports = rc.match_port;
    // These per-stage lists fill in rule order, so explain meets lower-numbered rules first within
    // a stage.
    if (!rc.match_process_name.empty()) set.process_rules_.push_back(n);
    if (!rc.match_port.empty()) set.port_rules_.push_back(n);
    // One pair per tag, so a rule with two tags is tried once for each list.
    for (const std::uint32_t list : rule.geosite) set.geosite_rules_.emplace_back(n, list);
    if (!rc.match_geoip.empty()) set.geoip_rules_.push_back(n);
    rule.kinds = (rc.match_domain_exact.empty() ? 0 : kCatExact) | (rc.match_domain_suffix.empty() ? 0 : kCatSuffix) |
                 (rc.match_cidr.empty() ? 0 : kCatCidr) | (rc.match_port.empty() ? 0 : kCatPort) |
                 (rc.match_process_name.empty() ? 0 : kCatProcess) | (rc.match_geosite.empty() ? 0 : kCatGeosite) |
                 (rc.match_geoip.empty() ? 0 : kCatGeoip);
    set.rules_.push_back(std::move(rule));
  }
  // Building happens only after every rule has been added. The tables are empty of lookups until
  // these calls.
  set.exact_ = std::move(exact).build();
  set.suffixes_ = std::move(suffixes).build();
  set.networks_v4_->finish();
  set.networks_v6_->finish();

  // Runs over the raw configuration after everything else succeeded, and reports the first repeat.
  // Texts are compared lower-cased as written, trailing dots included.
  if (config.strict) {
    const auto unreachable = [](std::size_t n, const std::string& reason) {
      return std::unexpected("routing: rule #" + std::to_string(n) + " is unreachable: " + reason);
    };
    std::set<std::string> domains;
    for (std::size_t n = 0; n < config.rules.size(); ++n) {
      for (const std::string& domain : config.rules[n].match_domain_exact) {
        const std::string lowered = ascii_lowercase(domain);
        if (!domains.insert(lowered).second) return unreachable(n, "domain_exact " + quoted(lowered) + " already claimed");
      }
    }
    std::set<std::tuple<IpAddress, std::uint8_t>> networks;
    for (std::size_t n = 0; n < config.rules.size(); ++n) {
      for (const std::string& text : config.rules[n].match_cidr) {
        // Cannot be empty: every CIDR text was already parsed successfully in the loop above.
        const IpNetwork network = *parse_cidr(text);
        if (!networks.emplace(network.address, network.prefix_len).second) {
          return unreachable(n, "CIDR `" + network.address.to_string() + "/" + std::to_string(network.prefix_len) +
                                    "` already claimed");
        }
      }
    }
    // The set is emptied before suffixes are checked, so an exact domain and a suffix with the
    // same text do not clash.
    domains.clear();
    for (std::size_t n = 0; n < config.rules.size(); ++n) {
      for (const std::string& suffix : config.rules[n].match_domain_suffix) {
        const std::string lowered = ascii_lowercase(suffix);
        if (!domains.insert(lowered).second) return unreachable(n, "domain_suffix " + quoted(lowered) + " already claimed");
      }
    }
  }
  return set;
}

// --- matching ------------------------------------------------------------------------------

struct RuleSet::Probe {
  // Holds a reference to `in`, so the probe must not outlive the MatchInput it was built from.
  explicit Probe(const MatchInput& in) : input(in) {}

  const MatchInput& input;
  // Points into input.destination. It is null for domain destinations, and every IP-based check
  // tests it first.
  const IpAddress* ip = nullptr;
  bool is_domain = false;
  std::string lowered;         // the domain, ASCII-lowercased
  std::uint64_t lowered_hash = 0;
  std::optional<LabelSuffixes> suffixes;  // of `lowered` without trailing dots
  // The country is looked up at most once per probe, even when the database knows no country for
  // the address, so the geoip stage and geoip checks inside others_match share one lookup.
  bool country_known = false;
  std::optional<std::string> country;

  // Needs `ip` to be non-null, and callers check that first.
  const std::optional<std::string>& country_of(const GeoIpDatabase& db) {
    if (!country_known) {
      country = db.country_of(*ip);
      country_known = true;
    }
    return country;
  }
};

// Answers one category for one rule. The exact, suffix and CIDR categories ask their index whether
// this rule number is listed under the key. Process names compare ignoring ASCII case and fail
// without a process name. Ports need no particular destination kind. An unknown bit is false.
bool RuleSet::category_matches(const Rule& rule, std::uint32_t number, unsigned category, Probe& p) const {
  switch (category) {
    case kCatProcess:
      return p.input.process_name && std::any_of(rule.process_names.begin(), rule.process_names.end(), [&](auto& n) {
               return equals_ignoring_ascii_case(n, *p.input.process_name);
             });
    case kCatExact:
      return p.is_domain && exact_.contains(p.lowered, p.lowered_hash, number);
    case kCatSuffix:
      // The suffixes are dereferenced only behind is_domain, because they are set only for
      // domains.
      return p.is_domain && std::any_of(p.suffixes->begin(), p.suffixes->end(), [&](const LabelSuffix& s) {
               return suffixes_.contains(s.text, s.hash, number);
             });
    case kCatCidr:
      return p.ip && (p.ip->is_v4() ? *networks_v4_ : *networks_v6_).contains(*p.ip, number);
    case kCatPort:
      return std::find(rule.ports.begin(), rule.ports.end(), p.input.port) != rule.ports.end();
    case kCatGeosite:
      return p.is_domain && std::any_of(rule.geosite.begin(), rule.geosite.end(), [&](std::uint32_t list) {
               return geosite_[list].contains(p.lowered, *p.suffixes);
             });
    case kCatGeoip: {
      if (!p.ip || !geoip_) return false;
      const auto& country = p.country_of(*geoip_);
      return country && std::find(rule.countries.begin(), rule.countries.end(), *country) != rule.countries.end();
    }
    default:
      return false;
  }
}

bool RuleSet::others_match(const Rule& rule, std::uint32_t number, unsigned trigger, Probe& p) const {
  // `rest &= rest - 1` clears the lowest set bit, and `rest & -rest` isolates it. Example: kinds
  // exact|port = 0b1001 with the trigger exact leaves 0b1000, so port is checked, then rest is 0
  // and the result is true. Unsigned negation wraps, as the language defines.
  for (unsigned rest = rule.kinds & ~trigger; rest != 0; rest &= rest - 1) {
    if (!category_matches(rule, number, rest & -rest, p)) return false;
  }
  return true;
}

// Stages run in a fixed order: process, then exact, suffix and adblock for domains or CIDR for
// addresses, then geosite or geoip, then port, then the default. A rule is tried in each stage its
// categories place it in, and the first rule whose trigger and all its other categories match
// wins.
RouteMatch RuleSet::explain(const MatchInput& input) const {
  Probe p(input);
  if (const auto* domain = std::get_if<std::string_view>(&input.destination)) {
    p.is_domain = true;
    p.lowered = ascii_lowercase(*domain);
    p.lowered_hash = fnv1a64(p.lowered);
    // Exact lookups use the full lower-cased name with its trailing dots. Suffix and geosite
    // lookups use the name without them.
    p.suffixes.emplace(strip_trailing_dots(p.lowered));
    // Every table below is probed with these hashes; asking for all their cache lines first lets
    // the misses overlap instead of queueing one after another.
    exact_.prefetch(p.lowered_hash);
    for (const LabelSuffix& s : *p.suffixes) {
      suffixes_.prefetch(s.hash);
      adblock_.prefetch(s.hash);
    }
    for (const auto& [rule, list] : geosite_rules_) geosite_[list].prefetch(*p.suffixes);
  } else {
    p.ip = &std::get<IpAddress>(input.destination);
  }
  // The returned pointer refers into rules_, so it stays tied to this RuleSet.
  const auto take = [&](MatchStage stage, std::uint32_t rule) { return RouteMatch{&rules_[rule].action, stage, rule}; };

  if (input.process_name) {
    for (const std::uint32_t n : process_rules_) {
      if (category_matches(rules_[n], n, kCatProcess, p) && others_match(rules_[n], n, kCatProcess, p)) {
        return take(MatchStage::kProcess, n);
      }
    }
  }
  if (p.is_domain) {
    // Rule numbers come in ascending order, so the lowest-numbered rule that passes its other
    // categories wins.
    for (const std::uint32_t n : exact_.find(p.lowered, p.lowered_hash)) {
      if (others_match(rules_[n], n, kCatExact, p)) return take(MatchStage::kExact, n);
    }
    for (const LabelSuffix& s : *p.suffixes) {
      for (const std::uint32_t n : suffixes_.find(s.text, s.hash)) {
        if (others_match(rules_[n], n, kCatSuffix, p)) return take(MatchStage::kSuffix, n);
      }
    }
    // Reached only when no exact or suffix rule matched. Only the hash is compared, against every
    // label-suffix.
    for (const LabelSuffix& s : *p.suffixes) {
      if (adblock_.contains(s.hash)) return RouteMatch{&kAdblockAction, MatchStage::kAdblock, std::nullopt};
    }
  } else {
    const PrefixTable& table = p.ip->is_v4() ? *networks_v4_ : *networks_v6_;
    // Only the rules of the longest network holding the address are tried here. Shorter networks
    // holding it are not consulted at this stage.
    for (const std::uint32_t n : table.longest(*p.ip)) {
      if (others_match(rules_[n], n, kCatCidr, p)) return take(MatchStage::kCidr, n);
    }
  }
  if (p.is_domain) {
    // Pairs are in rule order, so the lowest-numbered matching rule wins. A rule with several tags
    // is tried once per list.
    for (const auto& [n, list] : geosite_rules_) {
      if (geosite_[list].contains(p.lowered, *p.suffixes) && others_match(rules_[n], n, kCatGeosite, p)) {
        return take(MatchStage::kGeosite, n);
      }
    }
  } else if (geoip_) {
    // With no country known for the address, the whole geoip stage is skipped.
    if (const auto& country = p.country_of(*geoip_)) {
      for (const std::uint32_t n : geoip_rules_) {
        const Rule& rule = rules_[n];
        if (std::find(rule.countries.begin(), rule.countries.end(), *country) != rule.countries.end() &&
            others_match(rule, n, kCatGeoip, p)) {
          return take(MatchStage::kGeoip, n);
        }
      }
    }
  }
  // Runs for both domains and addresses, after every other stage has failed.
  for (const std::uint32_t n : port_rules_) {
    if (category_matches(rules_[n], n, kCatPort, p) && others_match(rules_[n], n, kCatPort, p)) {
      return take(MatchStage::kPort, n);
    }
  }
  // No rule matched, so the result carries no rule number.
  return RouteMatch{&default_action_, MatchStage::kDefault, std::nullopt};
}

}  // namespace ivek
