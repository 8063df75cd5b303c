#include "ivek-routing/rule_set_reference.h"

#include <algorithm>
#include <tuple>

#include "ivek-base/text.h"
#include "ivek-routing/domain_name.h"

namespace ivek {
namespace {

enum Category { kExact, kSuffix, kCidr, kPort, kProcess, kGeosite, kGeoip, kNumCategories };

bool suffix_applies(std::string_view name, std::string_view entry) {
  return name == entry ||
         (name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.');
}

bool has_category(const RuleConfig& r, int category) {
  switch (category) {
    case kExact:
      return !r.match_domain_exact.empty();
    case kSuffix:
      return !r.match_domain_suffix.empty();
    case kCidr:
      return !r.match_cidr.empty();
    case kPort:
      return !r.match_port.empty();
    case kProcess:
      return !r.match_process_name.empty();
    case kGeosite:
      return !r.match_geosite.empty();
    default:
      return !r.match_geoip.empty();
  }
}

}  // namespace

bool geosite_contains_linear(const GeositeList& list, std::string_view name) {
  const StringIndex& exact = list.exact_entries();
  for (std::uint32_t i = 0; i < exact.size(); ++i) {
    if (exact.entry(i) == name) return true;
  }
  const std::string_view stripped = strip_trailing_dots(name);
  const StringIndex& suffixes = list.suffix_entries();
  for (std::uint32_t i = 0; i < suffixes.size(); ++i) {
    if (suffix_applies(stripped, suffixes.entry(i))) return true;
  }
  return std::any_of(list.regexes().begin(), list.regexes().end(),
                     [&](const auto& re) { return RE2::PartialMatch(name, *re); });
}

ReferenceMatcher::ReferenceMatcher(const RoutingConfig& config, const RuleSet& compiled,
                                   std::vector<std::uint64_t> adblock_values)
    : config_(config), compiled_(compiled), adblock_(std::move(adblock_values)) {
  std::sort(adblock_.begin(), adblock_.end());
  adblock_.erase(std::unique(adblock_.begin(), adblock_.end()), adblock_.end());
  for (std::uint32_t n = 0; n < config.rules.size(); ++n) {
    const auto& list = config.rules[n].match_domain_suffix;
    for (std::uint32_t pos = 0; pos < list.size(); ++pos) {
      suffix_table_.push_back({std::string(strip_trailing_dots(ascii_lowercase(list[pos]))), n, pos});
    }
  }
  std::sort(suffix_table_.begin(), suffix_table_.end(), [](const SuffixEntry& a, const SuffixEntry& b) {
    if (a.suffix.size() != b.suffix.size()) return a.suffix.size() > b.suffix.size();
    return std::tie(a.rule, a.position) < std::tie(b.rule, b.position);
  });
  for (std::uint32_t i = 0; i < suffix_table_.size(); ++i) {
    if (!suffix_table_[i].suffix.empty()) suffix_hashes_.emplace_back(fnv1a64(suffix_table_[i].suffix), i);
  }
  std::sort(suffix_hashes_.begin(), suffix_hashes_.end());
}

bool ReferenceMatcher::category_matches(std::uint32_t n, int category, const MatchInput& input) const {
  const RuleConfig& rule = config_.rules[n];
  const auto* domain = std::get_if<std::string_view>(&input.destination);
  const auto* ip = std::get_if<IpAddress>(&input.destination);
  const std::string lowered = domain ? ascii_lowercase(*domain) : std::string();
  switch (category) {
    case kProcess:
      return input.process_name &&
             std::any_of(rule.match_process_name.begin(), rule.match_process_name.end(),
                         [&](const std::string& p) { return equals_ignoring_ascii_case(p, *input.process_name); });
    case kExact:
      return domain && std::any_of(rule.match_domain_exact.begin(), rule.match_domain_exact.end(),
                                   [&](const std::string& e) { return ascii_lowercase(e) == lowered; });
    case kSuffix:
      // Entries that are empty without their trailing dots are never a suffix test.
      return domain &&
             std::any_of(rule.match_domain_suffix.begin(), rule.match_domain_suffix.end(), [&](const std::string& e) {
               const std::string entry(strip_trailing_dots(ascii_lowercase(e)));
               return !entry.empty() && suffix_applies(strip_trailing_dots(lowered), entry);
             });
    case kCidr:
      return ip && std::any_of(rule.match_cidr.begin(), rule.match_cidr.end(),
                               [&](const std::string& c) { return parse_cidr(c)->contains(*ip); });
    case kPort:
      return std::find(rule.match_port.begin(), rule.match_port.end(), input.port) != rule.match_port.end();
    case kGeosite:
      return domain && std::any_of(rule.match_geosite.begin(), rule.match_geosite.end(), [&](const std::string& tag) {
               for (const GeositeList& list : compiled_.geosite_lists()) {
                 if (list.tag() == tag) return geosite_contains_linear(list, lowered);
               }
               return false;
             });
    default: {
      if (!ip || !compiled_.geoip()) return false;
      const auto code = compiled_.geoip()->country_of(*ip);
      return code && std::any_of(rule.match_geoip.begin(), rule.match_geoip.end(), [&](const std::string& e) {
               return ascii_uppercase(trim_white_space(e)) == *code;
             });
    }
  }
}

bool ReferenceMatcher::others_match(std::uint32_t n, int trigger, const MatchInput& input) const {
  for (int c = 0; c < kNumCategories; ++c) {
    if (c != trigger && has_category(config_.rules[n], c) && !category_matches(n, c, input)) return false;
  }
  return true;
}

RouteMatch ReferenceMatcher::explain(const MatchInput& input) const {
  const auto take = [&](MatchStage stage, std::uint32_t n) { return RouteMatch{&compiled_.rule_action(n), stage, n}; };
  const auto num_rules = static_cast<std::uint32_t>(config_.rules.size());
  const auto* domain = std::get_if<std::string_view>(&input.destination);
  const auto* ip = std::get_if<IpAddress>(&input.destination);

  if (input.process_name) {
    for (std::uint32_t n = 0; n < num_rules; ++n) {
      if (has_category(config_.rules[n], kProcess) && category_matches(n, kProcess, input) &&
          others_match(n, kProcess, input)) {
        return take(MatchStage::kProcess, n);
      }
    }
  }
  if (domain) {
    const std::string lowered = ascii_lowercase(*domain);
    for (std::uint32_t n = 0; n < num_rules; ++n) {
      const auto& exact = config_.rules[n].match_domain_exact;
      const bool listed = std::any_of(exact.begin(), exact.end(), [&](auto& e) { return ascii_lowercase(e) == lowered; });
      if (listed && others_match(n, kExact, input)) return take(MatchStage::kExact, n);
    }
    const std::string_view stripped = strip_trailing_dots(lowered);
    std::vector<std::string_view> label_suffixes{stripped};
    for (std::size_t dot = stripped.find('.'); dot != std::string_view::npos; dot = stripped.find('.', dot + 1)) {
      label_suffixes.push_back(stripped.substr(dot + 1));
    }
    for (const std::string_view s : label_suffixes) {
      const std::uint64_t h = fnv1a64(s);
      auto it = std::lower_bound(suffix_hashes_.begin(), suffix_hashes_.end(), std::pair(h, std::uint32_t{0}));
      for (; it != suffix_hashes_.end() && it->first == h; ++it) {
        const SuffixEntry& e = suffix_table_[it->second];
        if (suffix_applies(stripped, e.suffix) && others_match(e.rule, kSuffix, input)) {
          return take(MatchStage::kSuffix, e.rule);
        }
      }
    }
    for (const std::string_view s : label_suffixes) {
      if (std::binary_search(adblock_.begin(), adblock_.end(), fnv1a64(s))) {
        return RouteMatch{&kAdblockAction, MatchStage::kAdblock, std::nullopt};
      }
    }
  } else {
    std::optional<IpNetwork> longest;
    for (const RuleConfig& rule : config_.rules) {
      for (const std::string& text : rule.match_cidr) {
        const IpNetwork network = *parse_cidr(text);
        if (network.contains(*ip) && (!longest || network.prefix_len > longest->prefix_len)) longest = network;
      }
    }
    for (std::uint32_t n = 0; longest && n < num_rules; ++n) {
      const auto& cidrs = config_.rules[n].match_cidr;
      const bool holds = std::any_of(cidrs.begin(), cidrs.end(), [&](auto& c) { return *parse_cidr(c) == *longest; });
      if (holds && others_match(n, kCidr, input)) return take(MatchStage::kCidr, n);
    }
  }
  if (domain) {
    for (std::uint32_t n = 0; n < num_rules; ++n) {
      for (const std::string& tag : config_.rules[n].match_geosite) {
        for (const GeositeList& list : compiled_.geosite_lists()) {
          if (list.tag() == tag && geosite_contains_linear(list, ascii_lowercase(*domain)) &&
              others_match(n, kGeosite, input)) {
            return take(MatchStage::kGeosite, n);
          }
        }
      }
    }
  } else if (compiled_.geoip()) {
    if (const auto code = compiled_.geoip()->country_of(*ip)) {
      for (std::uint32_t n = 0; n < num_rules; ++n) {
        const auto& codes = config_.rules[n].match_geoip;
        const bool listed = std::any_of(codes.begin(), codes.end(),
                                        [&](auto& e) { return ascii_uppercase(trim_white_space(e)) == *code; });
        if (listed && others_match(n, kGeoip, input)) return take(MatchStage::kGeoip, n);
      }
    }
  }
  for (std::uint32_t n = 0; n < num_rules; ++n) {
    if (has_category(config_.rules[n], kPort) && category_matches(n, kPort, input) && others_match(n, kPort, input)) {
      return take(MatchStage::kPort, n);
    }
  }
  return RouteMatch{&compiled_.default_action(), MatchStage::kDefault, std::nullopt};
}

}  // namespace ivek
