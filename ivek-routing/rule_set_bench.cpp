// Route decisions over lists of the size users load: 1,000,000 exact domains, 1,000,000 suffixes
// (one rule), a geosite tag of 1,000,000 suffixes, 1,000,000 adblock hashes, 10,000 networks and,
// when IVEK_BENCH_GEOIP names one, a GeoIP database. Everything is generated at run time.
//
// Each decision is timed on its own, so the counters carry p50 and p99 in nanoseconds beside the
// mean. The geosite benchmarks put the entry-by-entry walk beside the index on the same list.
// Compile time, resident memory before and after loading, and the index bytes per entry are
// printed to standard error before the benchmarks run.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "ivek-routing/domain_name.h"
#include "ivek-routing/rule_set.h"
#include "ivek-routing/rule_set_reference.h"

namespace ivek {
namespace {

constexpr std::size_t kNumNames = 1'000'000;
constexpr std::size_t kNumNetworks = 10'000;

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string random_label(std::mt19937_64& rng) {
  std::string out(3 + rng() % 8, 'a');
  for (char& c : out) c = static_cast<char>('a' + rng() % 26);
  return out;
}

std::string random_name(std::mt19937_64& rng) {
  static const char* const kTlds[] = {"com", "net", "org", "io", "ru", "de"};
  return random_label(rng) + "." + random_label(rng) + "." + kTlds[rng() % 6];
}

struct World {
  std::vector<std::string> exact, suffixes, geosite, adblock;
  std::unique_ptr<RuleSet> rules;
  std::vector<std::string> probe_names;  // a mix of hits in every list and misses
  std::vector<std::string> miss_names;   // in no list: every stage is tried
  std::vector<IpAddress> probe_ips;
};

World& world() {
  static World* w = [] {
    auto* out = new World;
    std::mt19937_64 rng(20260722);
    malloc_trim(0);
    const long rss_before = rss_kib();
    RoutingConfig config{.default_action = {"proxy", "edge"}};
    RuleConfig exact_rule{.action = {"direct", std::nullopt}};
    RuleConfig suffix_rule{.action = {"block", std::nullopt}};
    RuleConfig cidr_rule{.action = {"direct", std::nullopt}};
    RuleConfig geosite_rule{.match_geosite = {"big"}, .action = {"proxy", "edge"}};
    RuleConfig geoip_rule{.match_geoip = {"DE", "NL"}, .action = {"direct", std::nullopt}};
    RuleConfig port_rule{.match_port = {8443}, .action = {"direct", std::nullopt}};
    std::string geosite_text, adblock_bytes;
    for (std::size_t i = 0; i < kNumNames; ++i) {
      exact_rule.match_domain_exact.push_back(random_name(rng));
      suffix_rule.match_domain_suffix.push_back(random_name(rng));
      const std::string listed = random_name(rng);
      geosite_text += listed + "\n";
      const std::string blocked = random_name(rng);
      const std::uint64_t h = fnv1a64(blocked);
      for (int b = 0; b < 8; ++b) adblock_bytes.push_back(static_cast<char>(h >> (8 * b)));
      if (i % 1000 == 0) {
        out->probe_names.push_back(exact_rule.match_domain_exact.back());
        out->probe_names.push_back("www." + suffix_rule.match_domain_suffix.back());
        out->probe_names.push_back("cdn." + blocked);
        out->probe_names.push_back("m." + listed);
      }
    }
    for (std::size_t i = 0; i < kNumNetworks; ++i) {
      const unsigned len = 16 + static_cast<unsigned>(rng() % 13);
      const auto a = static_cast<std::uint32_t>(rng());
      cidr_rule.match_cidr.push_back(std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                                     std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255) + "/" +
                                     std::to_string(len));
    }
    for (int i = 0; i < 4000; ++i) {
      const std::string miss = random_name(rng);
      out->probe_names.push_back(miss);
      out->miss_names.push_back(miss);
    }
    std::shuffle(out->probe_names.begin(), out->probe_names.end(), rng);
    for (int i = 0; i < 8192; ++i) {
      const auto a = static_cast<std::uint32_t>(rng());
      out->probe_ips.push_back(IpAddress::v4(static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                                             static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)));
    }
    config.rules = {exact_rule, suffix_rule, cidr_rule, geosite_rule, port_rule};
    config.geosite_files = {"big.txt"};
    config.adblock_hash_files = {"ads.bin"};
    if (const char* geoip = std::getenv("IVEK_BENCH_GEOIP")) {
      config.geoip_db_path = geoip;
      config.rules.push_back(geoip_rule);
    }
    const std::size_t num_entries = 4 * kNumNames + kNumNetworks;
    malloc_trim(0);
    const long rss_inputs = rss_kib();
    const ListFileReader read = [&](const std::string& path) -> std::expected<std::string, std::string> {
      return path == "big.txt" ? geosite_text : adblock_bytes;
    };
    const std::vector<std::string> upstreams{"edge"};
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_ms();
    auto compiled = RuleSet::compile(config, upstreams, "edge", read);
    const double compile_cpu_ms = cpu_ms() - cpu_start;
    const auto compile_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!compiled) {
      std::fprintf(stderr, "compile failed: %s\n", compiled.error().c_str());
      std::exit(1);
    }
    out->rules = std::make_unique<RuleSet>(std::move(*compiled));
    const long rss_compiled = rss_kib();
    config = {};
    exact_rule = suffix_rule = cidr_rule = {};
    std::string().swap(geosite_text);
    std::string().swap(adblock_bytes);
    malloc_trim(0);
    const long rss_after = rss_kib();
    std::fprintf(stderr,
                 "entries: %zu (exact %zu, suffix %zu, geosite %zu, adblock %zu, networks %zu)%s\n"
                 "compile: %.0f ms (%.0f ms of CPU time)\n"
                 "RSS: %ld KiB before loading, %ld KiB with the generated inputs, %ld KiB after compiling, "
                 "%ld KiB with only the rule set left\n"
                 "rule set: %.1f resident bytes per entry, %.1f index heap bytes per entry\n",
                 num_entries, kNumNames, kNumNames, kNumNames, kNumNames, kNumNetworks,
                 std::getenv("IVEK_BENCH_GEOIP") ? ", GeoIP database loaded" : ", no GeoIP database", compile_ms, compile_cpu_ms,
                 rss_before, rss_inputs, rss_compiled, rss_after,
                 static_cast<double>(rss_after - rss_before) * 1024.0 / static_cast<double>(num_entries),
                 static_cast<double>(out->rules->memory_bytes()) / static_cast<double>(num_entries));
    return out;
  }();
  return *w;
}

// Times each call on its own and reports the median and the 99th percentile.
template <typename F>
void timed(benchmark::State& state, std::size_t num_inputs, F&& call) {
  std::vector<double> ns;
  ns.reserve(1 << 20);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(call(i++ % num_inputs));
    const auto t1 = std::chrono::steady_clock::now();
    if (ns.size() < ns.capacity()) ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  std::sort(ns.begin(), ns.end());
  if (ns.empty()) return;
  state.counters["p50_ns"] = ns[ns.size() / 2];
  state.counters["p99_ns"] = ns[ns.size() * 99 / 100];
}

// What the per-call timing itself costs (two clock reads), to read the percentiles against.
void BM_TimerOverhead(benchmark::State& state) {
  timed(state, 1, [](std::size_t i) { return i; });
}
BENCHMARK(BM_TimerOverhead);

void BM_DecisionRandomDomain(benchmark::State& state) {
  const World& w = world();
  timed(state, w.probe_names.size(), [&](std::size_t i) {
    return w.rules->explain({std::string_view(w.probe_names[i]), 443, std::nullopt}).stage;
  });
}
BENCHMARK(BM_DecisionRandomDomain);

void BM_DecisionDomainInNoList(benchmark::State& state) {
  const World& w = world();
  timed(state, w.miss_names.size(), [&](std::size_t i) {
    return w.rules->explain({std::string_view(w.miss_names[i]), 443, std::nullopt}).stage;
  });
}
BENCHMARK(BM_DecisionDomainInNoList);

void BM_DecisionRandomIp(benchmark::State& state) {
  const World& w = world();
  timed(state, w.probe_ips.size(),
        [&](std::size_t i) { return w.rules->explain({w.probe_ips[i], 443, std::nullopt}).stage; });
}
BENCHMARK(BM_DecisionRandomIp);

void BM_GeositeIndexed(benchmark::State& state) {
  const World& w = world();
  const GeositeList& list = w.rules->geosite_lists()[0];
  timed(state, w.probe_names.size(), [&](std::size_t i) { return list.contains(w.probe_names[i]); });
}
BENCHMARK(BM_GeositeIndexed);

void BM_GeositeLinearWalk(benchmark::State& state) {
  const World& w = world();
  const GeositeList& list = w.rules->geosite_lists()[0];
  timed(state, w.probe_names.size(), [&](std::size_t i) { return geosite_contains_linear(list, w.probe_names[i]); });
}
BENCHMARK(BM_GeositeLinearWalk)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ivek

BENCHMARK_MAIN();
