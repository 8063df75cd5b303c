// Rule sets built from the input (rules over a small alphabet of names, networks, ports, process
// names and two geosite lists, an adblock list) and destinations likewise: every decision of the
// indexed matcher must equal the reference walk's.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ivek-routing/domain_name.h"
#include "ivek-routing/rule_set.h"
#include "ivek-routing/rule_set_reference.h"

namespace {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  bool more() const { return pos_ < size_; }
  template <typename T>
  const T& pick(const std::vector<T>& v) { return v[byte() % v.size()]; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

const std::vector<std::string> kLabels{"a", "b", "Ex", "com", "", "x-y", "\xc3\xa9"};
const std::vector<std::string> kCidrs{"10.0.0.0/8", "10.1.0.0/16", "10.1.2.3/32", "0.0.0.0/0", "::/0", "2001:db8::/32",
                                      "::ffff:10.0.0.0/104"};
const std::vector<std::string> kIps{"10.1.2.3", "10.9.9.9", "192.0.2.1", "2001:db8::1", "::ffff:10.1.2.3"};
const std::vector<std::uint16_t> kPorts{22, 80, 443};
const std::vector<std::string> kProcesses{"game.exe", "GAME.EXE", "browser.exe"};
const std::vector<std::string> kTags{"one", "two"};

std::string name(Input& in) {
  std::string out = in.pick(kLabels);
  for (int n = in.byte() % 4; n > 0; --n) out += "." + in.pick(kLabels);
  if (in.byte() % 5 == 0) out += ".";
  return out;
}

std::string le64(std::uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ivek;
  Input in(data, size);
  std::map<std::string, std::string> files{{"g/one.txt", "a.com\nexact:b.ex\nregex:^ex\\.\n"},
                                           {"g/two.txt", "suffix:com\nregex:b\\.a\n"}};
  std::string adblock;
  for (int n = in.byte() % 3; n > 0; --n) adblock += le64(fnv1a64(strip_trailing_dots(ascii_lowercase(name(in)))));
  files["ads.bin"] = adblock;
  RoutingConfig config;
  config.default_action = {"direct", std::nullopt};
  config.geosite_files = {"g/one.txt", "g/two.txt"};
  config.adblock_hash_files = {"ads.bin"};
  for (int num_rules = 1 + in.byte() % 6; num_rules > 0; --num_rules) {
    RuleConfig r;
    if (in.byte() % 2) r.match_port.push_back(in.pick(kPorts));
    for (int n = in.byte() % 6; n > 0; --n) {
      switch (in.byte() % 6) {
        case 0: r.match_domain_exact.push_back(name(in)); break;
        case 1: r.match_domain_suffix.push_back(name(in)); break;
        case 2: r.match_cidr.push_back(in.pick(kCidrs)); break;
        case 3: r.match_port.push_back(in.pick(kPorts)); break;
        case 4: r.match_process_name.push_back(in.pick(kProcesses)); break;
        default: r.match_geosite.push_back(in.pick(kTags)); break;
      }
    }
    r.action = in.byte() % 2 ? ActionConfig{"block", std::nullopt} : ActionConfig{"proxy", "edge"};
    config.rules.push_back(std::move(r));
  }
  const std::vector<std::string> upstreams{"edge"};
  const auto read = [&](const std::string& path) -> std::expected<std::string, std::string> {
    return files.at(path);
  };
  auto set = RuleSet::compile(config, upstreams, "edge", read);
  if (!set) return 0;  // a rule without matchers
  std::vector<std::uint64_t> values;
  (void)parse_adblock_hashes(adblock, values);
  const ReferenceMatcher reference(config, *set, values);
  while (in.more()) {
    const std::string domain = name(in);
    MatchInput input{domain, in.pick(kPorts), std::nullopt};
    if (in.byte() % 2) input.destination = *parse_ip_address(in.pick(kIps));
    if (in.byte() % 3 == 0) input.process_name = in.pick(kProcesses);
    const RouteMatch got = set->explain(input);
    const RouteMatch want = reference.explain(input);
    if (got.stage != want.stage || got.rule != want.rule || *got.action != *want.action) __builtin_trap();
  }
  return 0;
}
