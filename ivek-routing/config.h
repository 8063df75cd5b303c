// The routing table of the configuration file as written: the default action, the ordered rules
// and the list files they refer to. Compilation into a rule set checks what a rule needs to be
// valid; these types only carry what the file said.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ivek {

struct ActionConfig {
  std::string kind;  // "direct", "block", "proxy" or "chain", checked when the rules compile
  std::optional<std::string> upstream;
};

struct RuleConfig {
  std::vector<std::string> match_domain_exact;
  std::vector<std::string> match_domain_suffix;
  std::vector<std::string> match_cidr;
  std::vector<std::uint16_t> match_port;
  std::vector<std::string> match_process_name;
  std::vector<std::string> match_geosite;
  std::vector<std::string> match_geoip;
  ActionConfig action;
};

struct RoutingConfig {
  ActionConfig default_action;
  std::vector<RuleConfig> rules;
  bool strict = false;
  std::vector<std::string> geosite_files;
  std::optional<std::string> geoip_db_path;
  std::vector<std::string> adblock_hash_files;
};

}  // namespace ivek
