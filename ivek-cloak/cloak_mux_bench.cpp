// The per-frame work of a cloak connection without sockets, one direction end to end: a mux
// frame encoded as a cloak record, sealed into TLS records (AES-128-GCM), opened again, the cloak
// record taken back out and the frame decoded. Also the framing alone, without the AEAD, to show
// what the multiplexer and record layer add on top of the cipher. Payload sizes: a 32 KiB relay
// buffer (the bulk path) and 1 KiB (small messages).
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "ivek-cloak/cloak_mux.h"
#include "ivek-cloak/tls/tls_record.h"
#include "ivek-cloak/transport.h"

namespace ivek {
namespace {

TrafficKeys bench_keys() {
  const std::array<std::uint8_t, 16> key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  return *TrafficKeys::from_raw(AeadKind::kAes128Gcm, key, AeadNonce{});
}

void BM_FramingOnly(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x61);
  CloakRecordReader reader;
  for (auto _ : state) {
    auto record = encode_mux_record(1, mux::kFlagData, payload);
    (void)reader.feed(*record);
    auto frame = reader.next_frame();
    auto decoded = decode_mux_frame(**frame);
    benchmark::DoNotOptimize(decoded->payload.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FramingOnly)->Name("framing_only")->Arg(1024)->Arg(32 * 1024);

void BM_FrameThroughTls(benchmark::State& state) {
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x61);
  TlsRecordWriter writer;
  writer.start_application(RecordSealer(bench_keys()));
  TlsRecordReader tls_reader;
  tls_reader.start_application(RecordOpener(bench_keys()));
  CloakRecordReader cloak_reader;
  for (auto _ : state) {
    auto record = encode_mux_record(1, mux::kFlagData, payload);
    Bytes rest(*record);
    while (!rest.empty()) {
      rest = rest.subspan(*writer.seal(rest));
      const auto sealed = writer.pending();
      if (tls_reader.feed(sealed) != sealed.size()) state.SkipWithError("TLS reader full");
      writer.consume(sealed.size());
      while (const std::size_t n = *tls_reader.read(cloak_reader.input_space())) cloak_reader.commit_input(n);
    }
    auto decoded = decode_mux_frame(**cloak_reader.next_frame());
    benchmark::DoNotOptimize(decoded->payload.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameThroughTls)->Name("frame_through_tls")->Arg(1024)->Arg(32 * 1024);

}  // namespace
}  // namespace ivek

BENCHMARK_MAIN();
