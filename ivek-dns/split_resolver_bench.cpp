// The resolver's core on its busiest path: a query for a name that already has a fake address.
//
//   plan/fake_hit      SplitDnsResolver::plan over 1,000 proxied names, all in the table: the
//                      question parse, the rule-set match, the table hit and the reply
//   fake_ip_table/hit  FakeIpTable::renew alone over the same names
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "ivek-dns/split_resolver.h"

namespace ivek::dns {
namespace {

constexpr std::size_t kNumNames = 1000;
const SocketAddress kSource{IpAddress::v4(127, 0, 0, 1), 40000};

std::vector<std::string> names() {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kNumNames; ++i) out.push_back("n" + std::to_string(i) + ".bench");
  return out;
}

void plan_fake_hit(benchmark::State& state) {
  const std::vector<std::string> upstreams{"edge"};
  auto rules = std::make_shared<const RuleSet>(RuleSet::compile(std::nullopt, upstreams, "edge").value());
  const auto table = std::make_shared<FakeIpTable>();
  const SplitDnsResolver resolver(std::move(rules), table, {});
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::vector<std::uint8_t>> queries;
  for (const std::string& name : names()) {
    queries.push_back(build_query(0x4242, name, kTypeA).value());
    (void)table->assign(name, table->ttl_secs(), now);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    QueryPlan plan = resolver.plan(queries[i], kSource, now);
    benchmark::DoNotOptimize(plan);
    i = i + 1 == queries.size() ? 0 : i + 1;
  }
}

void table_hit(benchmark::State& state) {
  FakeIpTable table;
  const std::vector<std::string> all = names();
  const auto now = std::chrono::steady_clock::now();
  for (const std::string& name : all) (void)table.assign(name, table.ttl_secs(), now);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.renew(all[i], table.ttl_secs(), now));
    i = i + 1 == all.size() ? 0 : i + 1;
  }
}

BENCHMARK(plan_fake_hit)->Name("plan/fake_hit");
BENCHMARK(table_hit)->Name("fake_ip_table/hit");

}  // namespace
}  // namespace ivek::dns

BENCHMARK_MAIN();
