// The split resolver's fast path: parse the question of an incoming query and build its reply
// with one fake A record. The allocations counter counts every operator new made during the
// timed loop, per query; the reply buffer is the one allocation the path needs.
//
//   fast_path/<name>   parse_question + build_answer_reply for a query of that name (with an
//                      EDNS OPT record after the question, as stub resolvers send it)
//   parse_question     the parse alone
//   baseline/alloc_copy   the floor any reply path pays: one buffer of the reply's size allocated
//                      and the request copied into it
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "ivek-dns/wire.h"

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace ivek::dns {
namespace {

std::vector<std::uint8_t> query_for(const std::string& name) {
  auto q = build_query(0x4242, name, kTypeA).value();
  q[11] = 1;  // ARCOUNT 1: the OPT record below
  const std::uint8_t opt[] = {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0};
  q.insert(q.end(), std::begin(opt), std::end(opt));
  return q;
}

void fast_path(benchmark::State& state, const std::string& name) {
  const std::vector<std::uint8_t> query = query_for(name);
  const IpAddress fake = IpAddress::v4(198, 18, 0, 2);
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    const auto q = parse_question(query);
    auto reply = build_answer_reply(query, q->span, std::span(&fake, 1), 30);
    benchmark::DoNotOptimize(reply.data());
  }
  state.counters["allocations_per_query"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

void parse_only(benchmark::State& state) {
  const std::vector<std::uint8_t> query = query_for("www.example.com");
  for (auto _ : state) {
    auto q = parse_question(query);
    benchmark::DoNotOptimize(q);
  }
}

void alloc_copy(benchmark::State& state) {
  const std::vector<std::uint8_t> query = query_for("www.example.com");
  for (auto _ : state) {
    std::vector<std::uint8_t> reply;
    reply.reserve(query.size() + 16);
    reply.insert(reply.end(), query.begin(), query.end());
    benchmark::DoNotOptimize(reply.data());
  }
}

BENCHMARK_CAPTURE(fast_path, short_name, std::string("a.io"));
BENCHMARK_CAPTURE(fast_path, typical_name, std::string("www.example.com"));
BENCHMARK_CAPTURE(fast_path, long_name, std::string("cdn-telemetry.eu-west-3.service.mycompany-internal.example.com"));
BENCHMARK(parse_only)->Name("parse_question");
BENCHMARK(alloc_copy)->Name("baseline/alloc_copy");

}  // namespace
}  // namespace ivek::dns

BENCHMARK_MAIN();
