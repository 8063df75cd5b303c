// The "status" answer with 64 upstreams and a full degradation ring: the time to build and write
// it, alone and while another thread keeps every pool's health lock busy (the status only tries
// that lock, so it never waits for traffic).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "ivek-client/control.h"

namespace ivek {
namespace {

std::shared_ptr<ControlContext> make_context() {
  std::string text = "default_upstream = \"u0\"\n";
  for (int i = 0; i < 64; ++i) {
    text += "[[upstreams]]\nid = \"u" + std::to_string(i) + "\"\nserver = \"127.0.0." + std::to_string(i + 1) +
            ":443\"\nsni = \"u.example\"\nuuid = \"0f8e4a7c-1b2d-4c3e-9f10-1122334455" +
            std::to_string(10 + i) + "\"\n";
  }
  auto config = load_client_config(text, [](std::string_view) {});
  if (!config) std::abort();
  auto context = std::make_shared<ControlContext>();
  context->config = std::make_shared<const ClientConfig>(std::move(*config));
  auto rules = RuleSet::compile(context->config->routing, context->config->upstream_ids(),
                                context->config->default_upstream);
  context->rule_set = std::make_shared<const RuleSet>(std::move(*rules));
  PoolEnvironment env;
  env.diag = [](std::string_view) {};
  context->pools = build_pool_table(*context->config, env);
  for (const auto& pool : context->pools->pools()) pool->record_success(40.0);
  context->active = std::make_shared<std::atomic<bool>>(true);
  context->degradation = std::make_shared<DegradationTracker>();
  // A full ring: a day and a minute of one-minute samples with varying traffic.
  CounterSnapshot counters{};
  const std::uint64_t start = 1'800'000'000;
  for (std::uint64_t m = 0; m <= kMaxDegradationSamples + 1; ++m) {
    counters[static_cast<std::size_t>(Counter::data_bytes_sent)] += (m * 7919) % 100'000;
    counters[static_cast<std::size_t>(Counter::data_bytes_received)] += (m * 104'729) % 1'000'000;
    context->degradation->record(start + 60 * m, 30.0 + static_cast<double>(m % 17), counters);
  }
  return context;
}

void BM_Status(benchmark::State& state) {
  const auto context = make_context();
  for (auto _ : state) {
    std::string text = control::write_response(build_status(*context));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Status)->Unit(benchmark::kMicrosecond);

void BM_StatusWhileHealthLocksAreBusy(benchmark::State& state) {
  const auto context = make_context();
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      for (const auto& pool : context->pools->pools()) pool->record_success(41.0);
    }
  });
  for (auto _ : state) {
    std::string text = control::write_response(build_status(*context));
    benchmark::DoNotOptimize(text);
  }
  stop = true;
  traffic.join();
}
BENCHMARK(BM_StatusWhileHealthLocksAreBusy)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ivek

BENCHMARK_MAIN();
