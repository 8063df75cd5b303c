// Hot-path crypto: AEAD seal and open of full 16 KiB TLS records per cipher (the sealer/opener made
// once, as the record layer uses them), ML-KEM-768 key generation, X25519 key generation plus
// agreement. bench/crypto_vs_openssl.sh puts the AEAD figures beside `openssl speed`.
#include <benchmark/benchmark.h>

#include <vector>

#include "ivek-crypto/aead.h"
#include "ivek-crypto/mlkem768.h"
#include "ivek-crypto/x25519.h"

namespace ivek {
namespace {

constexpr std::size_t kRecordLen = 16384;
constexpr std::array<std::uint8_t, 1> kInnerType{23};
constexpr std::array<std::uint8_t, 5> kHeader{23, 3, 3, 0x40, 0x11};

struct Fixture {
  explicit Fixture(AeadKind kind)
      : key(aead_key_len(kind), 0x5a), sealer(kind, key), opener(kind, key), plain(kRecordLen, 0x61),
        sealed(kRecordLen + 1 + kAeadTagLen) {}
  std::vector<std::uint8_t> key;
  AeadSealer sealer;
  AeadOpener opener;
  std::vector<std::uint8_t> plain;
  std::vector<std::uint8_t> sealed;
  AeadNonce iv{};
};

AeadKind kind_of(const benchmark::State& state) { return static_cast<AeadKind>(state.range(0)); }

void BM_Seal(benchmark::State& state) {
  Fixture f(kind_of(state));
  std::uint64_t seq = 0;
  for (auto _ : state) {
    auto n = f.sealer.seal(make_nonce(f.iv, seq++), kHeader, f.plain, kInnerType, f.sealed);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordLen));
  state.SetLabel(std::string(to_string(kind_of(state))));
}

void BM_Open(benchmark::State& state) {
  Fixture f(kind_of(state));
  // Opening the same sealed record under the same nonce each time; the buffer stays intact because
  // plaintext goes to a second buffer.
  const AeadNonce nonce = make_nonce(f.iv, 0);
  (void)f.sealer.seal(nonce, kHeader, f.plain, kInnerType, f.sealed);
  std::vector<std::uint8_t> out(kRecordLen + 1);
  for (auto _ : state) {
    auto n = f.opener.open(nonce, kHeader, f.sealed, out);
    if (!n) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordLen));
  state.SetLabel(std::string(to_string(kind_of(state))));
}

// One record through both directions: seal, then open in place. Bytes counted once per record.
void BM_SealOpen(benchmark::State& state) {
  Fixture f(kind_of(state));
  std::uint64_t seq = 0;
  for (auto _ : state) {
    const AeadNonce nonce = make_nonce(f.iv, seq++);
    auto n = f.sealer.seal(nonce, kHeader, f.plain, kInnerType, f.sealed);
    auto m = f.opener.open(nonce, kHeader, f.sealed, f.sealed);
    if (!n || !m) state.SkipWithError("seal/open failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordLen));
  state.SetLabel(std::string(to_string(kind_of(state))));
}

void kinds(benchmark::internal::Benchmark* b) {
  for (auto k : {AeadKind::kAes128Gcm, AeadKind::kAes256Gcm, AeadKind::kChaCha20Poly1305}) {
    b->Arg(static_cast<std::int64_t>(k));
  }
}

BENCHMARK(BM_Seal)->Apply(kinds);
BENCHMARK(BM_Open)->Apply(kinds);
BENCHMARK(BM_SealOpen)->Apply(kinds);

void BM_MlKem768Keygen(benchmark::State& state) {
  for (auto _ : state) {
    MlKem768KeyPair kp = mlkem768_generate();
    benchmark::DoNotOptimize(kp.encapsulation_key.data());
  }
}
BENCHMARK(BM_MlKem768Keygen)->Unit(benchmark::kMicrosecond);

void BM_X25519KeygenAgree(benchmark::State& state) {
  const X25519KeyPair peer = x25519_generate();
  for (auto _ : state) {
    const X25519KeyPair mine = x25519_generate();
    auto shared = x25519_agree(mine.private_key, peer.public_key);
    benchmark::DoNotOptimize(shared);
  }
}
BENCHMARK(BM_X25519KeygenAgree)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ivek

BENCHMARK_MAIN();
