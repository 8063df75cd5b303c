// The packet codec on the engine's per-packet path, and the checksum under it.
//
//   BM_Checksum/<len>            our wide sum over <len> bytes (bytes_per_second is the figure)
//   BM_ChecksumReference/<len>   the word-by-word sum of RFC 1071 §4.1, the baseline
//   BM_ParseTcp/<len>            parse_ipv4 + parse_tcp of a packet of <len> bytes
//   BM_ParseUdp/<len>            parse_ipv4 + parse_udp
//   BM_BuildTcp/<len>            build_tcp of a packet of <len> bytes (allocation and checksums)
//   BM_BuildUdp/<len>            build_udp
//
// Run the release build: build/release/ivek-tun-win/tun_packet_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ivek-tun-win/checksum.h"
#include "ivek-tun-win/ip_wire.h"
#include "ivek-tun-win/packet.h"
#include "ivek-tun-win/testing/checksum_reference.h"

namespace ivek::tun {
namespace {

const Endpoint kApp{{10, 0, 0, 2}, 40000};
const Endpoint kRemote{{93, 184, 216, 34}, 443};
constexpr std::size_t kTcpOverhead = wire::kIpv4HeaderLen + wire::kTcpHeaderLen;
constexpr std::size_t kUdpOverhead = wire::kIpv4HeaderLen + wire::kUdpHeaderLen;

std::vector<std::uint8_t> filler(std::size_t len) {
  std::vector<std::uint8_t> v(len);
  for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

const TcpHeaderFields kTcp{kRemote, kApp, SeqNum(1), SeqNum(2), wire::kTcpAck | wire::kTcpPsh, 65535, std::nullopt,
                           std::nullopt};

void BM_Checksum(benchmark::State& state) {
  const auto data = filler(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(internet_checksum(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Checksum)->Arg(20)->Arg(64)->Arg(1500)->Arg(65535);

void BM_ChecksumReference(benchmark::State& state) {
  const auto data = filler(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(testing::reference_checksum(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ChecksumReference)->Arg(20)->Arg(64)->Arg(1500)->Arg(65535);

void BM_ParseTcp(benchmark::State& state) {
  const auto packet = *build_tcp(kTcp, filler(static_cast<std::size_t>(state.range(0)) - kTcpOverhead));
  for (auto _ : state) {
    auto ip = parse_ipv4(packet);
    benchmark::DoNotOptimize(parse_tcp(*ip));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseTcp)->Arg(64)->Arg(1500);

void BM_ParseUdp(benchmark::State& state) {
  const auto packet = *build_udp(kApp, kRemote, filler(static_cast<std::size_t>(state.range(0)) - kUdpOverhead));
  for (auto _ : state) {
    auto ip = parse_ipv4(packet);
    benchmark::DoNotOptimize(parse_udp(*ip));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseUdp)->Arg(64)->Arg(1500);

void BM_BuildTcp(benchmark::State& state) {
  const auto payload = filler(static_cast<std::size_t>(state.range(0)) - kTcpOverhead);
  for (auto _ : state) benchmark::DoNotOptimize(build_tcp(kTcp, payload));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BuildTcp)->Arg(64)->Arg(1500);

void BM_BuildUdp(benchmark::State& state) {
  const auto payload = filler(static_cast<std::size_t>(state.range(0)) - kUdpOverhead);
  for (auto _ : state) benchmark::DoNotOptimize(build_udp(kRemote, kApp, payload));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_BuildUdp)->Arg(64)->Arg(1500);

}  // namespace
}  // namespace ivek::tun

BENCHMARK_MAIN();
