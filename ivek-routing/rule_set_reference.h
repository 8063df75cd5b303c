// The straightforward forms of geosite membership and rule matching, walked entry by entry as the
// rules are defined, kept as the oracle that the indexed forms in geosite.h and rule_set.h are
// checked against (differential tests, fuzz targets, benchmarks). Not linked into programs.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ivek-routing/config.h"
#include "ivek-routing/geosite.h"
#include "ivek-routing/rule_set.h"

namespace ivek {

// Exact entries compared one by one, then every suffix entry in turn, then every pattern.
bool geosite_contains_linear(const GeositeList& list, std::string_view name);

// Matches `config` (which compiled without error into `compiled`, whose loaded geosite lists and
// GeoIP database it uses) stage by stage: a suffix table sorted by length, rule and position,
// probed by FNV-1a hash per label-suffix; the adblock values sorted and binary-searched; the
// longest network found by scanning every network; category tests by walking the entries.
class ReferenceMatcher {
 public:
  ReferenceMatcher(const RoutingConfig& config, const RuleSet& compiled, std::vector<std::uint64_t> adblock_values);
  [[nodiscard]] RouteMatch explain(const MatchInput& input) const;

 private:
  struct SuffixEntry {
    std::string suffix;  // lower-cased, trailing dots removed
    std::uint32_t rule;
    std::uint32_t position;
  };
  [[nodiscard]] bool others_match(std::uint32_t rule, int trigger, const MatchInput& input) const;
  [[nodiscard]] bool category_matches(std::uint32_t rule, int category, const MatchInput& input) const;

  const RoutingConfig& config_;
  const RuleSet& compiled_;
  std::vector<std::uint64_t> adblock_;  // sorted, unique
  std::vector<SuffixEntry> suffix_table_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> suffix_hashes_;  // (hash, table position)
};

}  // namespace ivek
