// ML-KEM-768 key generation, FIPS 203:
//   K-PKE.KeyGen (Algorithm 13): seeds rho/sigma, matrix A-hat (SampleNTT, Algorithm 7), secret and
//   error vectors (SamplePolyCBD, Algorithm 8), NTT (Algorithm 9), t-hat = A-hat o s-hat + e-hat
//   (MultiplyNTTs, Algorithm 11), ByteEncode_12 (Algorithm 5).
//   ML-KEM.KeyGen_internal (Algorithm 16): dk = dk_PKE || ek || H(ek) || z.
// Arithmetic on secret values is branch-free; `% kQ` by a constant compiles to multiplications.
#include "ivek-crypto/mlkem768.h"

#include <openssl/evp.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <vector>

#include "ivek-crypto/fatal.h"
#include "ivek-crypto/random.h"
#include "ivek-crypto/secure_memory.h"

namespace ivek {
namespace {

constexpr std::uint32_t kQ = 3329;
constexpr std::size_t kN = 256;
constexpr std::size_t kK = 3;        // ML-KEM-768
constexpr std::size_t kEta1 = 2;     // ML-KEM-768
constexpr std::size_t kPolyBytes = 384;  // ByteEncode_12 of one polynomial
constexpr std::size_t kShake128Rate = 168;
// Four SHAKE128 blocks give 448 candidates for 256 coefficients (acceptance 3329/4096): running
// out needs a deviation of more than 13 standard deviations; the loop below squeezes again anyway.
constexpr std::size_t kSampleNttFirstSqueeze = 4 * kShake128Rate;

static_assert(kK * kPolyBytes + 32 == kMlKem768EncapsKeyLen);
static_assert(kK * kPolyBytes + kMlKem768EncapsKeyLen + 32 + 32 == kMlKem768DecapsKeyLen);

using Poly = std::array<std::uint16_t, kN>;

constexpr std::uint32_t pow_mod(std::uint32_t base, std::uint32_t exp) {
  std::uint32_t r = 1;
  for (; exp != 0; --exp) r = r * base % kQ;
  return r;
}

constexpr std::uint32_t bitrev7(std::uint32_t i) {
  std::uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1u) << (6 - b);
  return r;
}

// zeta^BitRev7(i) for the NTT, zeta = 17 the primitive 256th root of unity mod q (FIPS 203 §4.3).
constexpr std::array<std::uint16_t, 128> kZetas = [] {
  std::array<std::uint16_t, 128> z{};
  for (std::uint32_t i = 0; i < 128; ++i) z[i] = static_cast<std::uint16_t>(pow_mod(17, bitrev7(i)));
  return z;
}();

// zeta^(2 BitRev7(i) + 1) for the base-case multiplications (FIPS 203 Algorithm 11).
constexpr std::array<std::uint16_t, 128> kGammas = [] {
  std::array<std::uint16_t, 128> g{};
  for (std::uint32_t i = 0; i < 128; ++i) g[i] = static_cast<std::uint16_t>(pow_mod(17, 2 * bitrev7(i) + 1));
  return g;
}();

static_assert(kZetas[1] == 1729 && kGammas[0] == 17);

inline std::uint16_t mod_q(std::uint32_t x) { return static_cast<std::uint16_t>(x % kQ); }

void wipe(Poly& p) { secure_zero(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(p.data()), sizeof p)); }

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// The four SHA-3 functions, fetched once per process, and one reusable context.
class Sha3 {
 public:
  Sha3() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) crypto_fatal("EVP_MD_CTX_new failed");
  }

  // SHAKE128 / SHAKE256 over the concatenation of `parts`, `out.size()` bytes in one squeeze
  // (OpenSSL 3.0 cannot squeeze a second time from the same state).
  void shake128(std::initializer_list<std::span<const std::uint8_t>> parts, std::span<std::uint8_t> out) {
    xof(fetched().shake128, parts, out);
  }
  void shake256(std::initializer_list<std::span<const std::uint8_t>> parts, std::span<std::uint8_t> out) {
    xof(fetched().shake256, parts, out);
  }
  void sha3_256(std::span<const std::uint8_t> in, std::span<std::uint8_t, 32> out) { digest(fetched().sha3_256, in, out); }
  void sha3_512(std::span<const std::uint8_t> in, std::span<std::uint8_t, 64> out) { digest(fetched().sha3_512, in, out); }

 private:
  struct Fetched {
    EVP_MD* shake128 = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
    EVP_MD* shake256 = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
    EVP_MD* sha3_256 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
    EVP_MD* sha3_512 = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
  };
  static const Fetched& fetched() {
    static const Fetched f = [] {
      Fetched x;
      if (!x.shake128 || !x.shake256 || !x.sha3_256 || !x.sha3_512) crypto_fatal("SHA-3 unavailable");
      return x;
    }();
    return f;
  }
  void xof(const EVP_MD* m, std::initializer_list<std::span<const std::uint8_t>> parts, std::span<std::uint8_t> out) {
    if (EVP_DigestInit_ex2(ctx_.get(), m, nullptr) != 1) crypto_fatal("SHAKE init failed");
    for (auto p : parts) {
      if (EVP_DigestUpdate(ctx_.get(), p.data(), p.size()) != 1) crypto_fatal("SHAKE update failed");
    }
    if (EVP_DigestFinalXOF(ctx_.get(), out.data(), out.size()) != 1) crypto_fatal("SHAKE squeeze failed");
  }
  void digest(const EVP_MD* m, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    unsigned int len = 0;
    if (EVP_DigestInit_ex2(ctx_.get(), m, nullptr) != 1 || EVP_DigestUpdate(ctx_.get(), in.data(), in.size()) != 1 ||
        EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size()) {
      crypto_fatal("SHA-3 failed");
    }
  }

  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx_;
};

// SampleNTT (Algorithm 7) over a prefix of the XOF stream; false if the prefix ran out first.
// Works on public data (the matrix seed), so the rejection branches leak nothing.
bool sample_ntt_from(std::span<const std::uint8_t> stream, Poly& a) {
  std::size_t j = 0;
  for (std::size_t pos = 0; pos + 3 <= stream.size() && j < kN; pos += 3) {
    const std::uint32_t c0 = stream[pos], c1 = stream[pos + 1], c2 = stream[pos + 2];
    const std::uint32_t d1 = c0 | ((c1 & 0x0f) << 8);
    const std::uint32_t d2 = (c1 >> 4) | (c2 << 4);
    if (d1 < kQ) a[j++] = static_cast<std::uint16_t>(d1);
    if (d2 < kQ && j < kN) a[j++] = static_cast<std::uint16_t>(d2);
  }
  return j == kN;
}

void sample_ntt(Sha3& sha3, const std::array<std::uint8_t, 32>& rho, std::uint8_t j, std::uint8_t i, Poly& a,
                std::size_t first_squeeze_len, std::vector<std::uint8_t>& stream) {
  const std::array<std::uint8_t, 2> ji{j, i};
  // SHAKE output is a single stream, so a longer squeeze starts with the same bytes: on a
  // shortfall sampling restarts over a longer prefix and yields what a continued squeeze would.
  for (std::size_t len = first_squeeze_len;; len *= 2) {
    stream.resize(len);
    sha3.shake128({rho, ji}, stream);
    if (sample_ntt_from(stream, a)) return;
  }
}

// SamplePolyCBD_2 (Algorithm 8, eta = 2): each coefficient is (b0 + b1) - (b2 + b3) of four bits.
void sample_cbd2(std::span<const std::uint8_t, 64 * kEta1> bytes, Poly& f) {
  for (std::size_t i = 0; i < kN; ++i) {
    const std::uint32_t nibble = (bytes[i / 2] >> (4 * (i % 2))) & 0x0f;
    const std::uint32_t x = (nibble & 1) + ((nibble >> 1) & 1);
    const std::uint32_t y = ((nibble >> 2) & 1) + ((nibble >> 3) & 1);
    f[i] = mod_q(x + kQ - y);
  }
}

// NTT (Algorithm 9), in place; inputs and outputs in [0, q).
void ntt(Poly& f) {
  std::size_t k = 1;
  for (std::size_t len = 128; len >= 2; len /= 2) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::uint32_t zeta = kZetas[k++];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint32_t t = zeta * f[j + len] % kQ;
        f[j + len] = mod_q(f[j] + kQ - t);
        f[j] = mod_q(f[j] + t);
      }
    }
  }
}

// acc += f o g (MultiplyNTTs, Algorithm 11, with BaseCaseMultiply, Algorithm 12).
void multiply_ntts_add(const Poly& f, const Poly& g, Poly& acc) {
  for (std::size_t i = 0; i < kN / 2; ++i) {
    const std::uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    const std::uint32_t c0 = (a0 * b0 + (a1 * b1 % kQ) * kGammas[i]) % kQ;
    const std::uint32_t c1 = (a0 * b1 + a1 * b0) % kQ;
    acc[2 * i] = mod_q(acc[2 * i] + c0);
    acc[2 * i + 1] = mod_q(acc[2 * i + 1] + c1);
  }
}

// ByteEncode_12 (Algorithm 5): two 12-bit coefficients per three bytes, least significant bit first.
void byte_encode12(const Poly& f, std::span<std::uint8_t, kPolyBytes> out) {
  for (std::size_t i = 0; i < kN / 2; ++i) {
    const std::uint32_t a = f[2 * i], b = f[2 * i + 1];
    out[3 * i] = static_cast<std::uint8_t>(a);
    out[3 * i + 1] = static_cast<std::uint8_t>((a >> 8) | ((b & 0x0f) << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(b >> 4);
  }
}

MlKem768KeyPair keygen(const MlKemSeed& d, const MlKemSeed& z, std::size_t first_squeeze_len) {
  Sha3 sha3;
  MlKem768KeyPair out;

  // (rho, sigma) = G(d || k) (Algorithm 13 line 1).
  std::array<std::uint8_t, 33> g_in{};
  std::copy(d.begin(), d.end(), g_in.begin());
  g_in[32] = static_cast<std::uint8_t>(kK);
  std::array<std::uint8_t, 64> rho_sigma{};
  sha3.sha3_512(g_in, rho_sigma);
  std::array<std::uint8_t, 32> rho{};
  std::copy_n(rho_sigma.begin(), 32, rho.begin());
  const std::span<const std::uint8_t> sigma(rho_sigma.data() + 32, 32);

  // s and e from PRF_eta1(sigma, N), N = 0..2k-1, then into the NTT domain.
  std::array<Poly, kK> s_hat{}, e_hat{};
  std::array<std::uint8_t, 64 * kEta1> prf{};
  std::uint8_t n = 0;
  for (auto* vec : {&s_hat, &e_hat}) {
    for (Poly& p : *vec) {
      const std::array<std::uint8_t, 1> nb{n++};
      sha3.shake256({sigma, nb}, prf);
      sample_cbd2(prf, p);
      ntt(p);
    }
  }

  // t-hat[i] = sum_j A-hat[i][j] o s-hat[j] + e-hat[i], with A-hat[i][j] = SampleNTT(rho || j || i).
  std::vector<std::uint8_t> stream;
  stream.reserve(first_squeeze_len);
  Poly a{};
  for (std::size_t i = 0; i < kK; ++i) {
    Poly t = e_hat[i];
    for (std::size_t j = 0; j < kK; ++j) {
      sample_ntt(sha3, rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i), a, first_squeeze_len, stream);
      multiply_ntts_add(a, s_hat[j], t);
    }
    byte_encode12(t, std::span<std::uint8_t, kPolyBytes>(out.encapsulation_key.data() + i * kPolyBytes, kPolyBytes));
  }
  std::copy(rho.begin(), rho.end(), out.encapsulation_key.begin() + kK * kPolyBytes);

  // dk = ByteEncode_12(s-hat) || ek || H(ek) || z (Algorithm 16).
  auto& dk = out.decapsulation_key;
  for (std::size_t i = 0; i < kK; ++i) {
    byte_encode12(s_hat[i], std::span<std::uint8_t, kPolyBytes>(dk.data() + i * kPolyBytes, kPolyBytes));
  }
  std::size_t at = kK * kPolyBytes;
  std::copy(out.encapsulation_key.begin(), out.encapsulation_key.end(), dk.begin() + static_cast<std::ptrdiff_t>(at));
  at += kMlKem768EncapsKeyLen;
  sha3.sha3_256(out.encapsulation_key, std::span<std::uint8_t, 32>(dk.data() + at, 32));
  at += 32;
  std::copy(z.begin(), z.end(), dk.begin() + static_cast<std::ptrdiff_t>(at));

  secure_zero(g_in);
  secure_zero(rho_sigma);
  secure_zero(prf);
  for (auto* vec : {&s_hat, &e_hat}) {
    for (Poly& p : *vec) wipe(p);
  }
  return out;
}

}  // namespace

MlKem768KeyPair::~MlKem768KeyPair() { secure_zero(decapsulation_key); }

MlKem768KeyPair mlkem768_keygen_internal(const MlKemSeed& d, const MlKemSeed& z) noexcept {
  return keygen(d, z, kSampleNttFirstSqueeze);
}

MlKem768KeyPair mlkem768_generate() noexcept {
  MlKemSeed d{}, z{};
  random_bytes(d);
  random_bytes(z);
  MlKem768KeyPair pair = keygen(d, z, kSampleNttFirstSqueeze);
  secure_zero(d);
  secure_zero(z);
  return pair;
}

namespace detail {
MlKem768KeyPair mlkem768_keygen_internal(const MlKemSeed& d, const MlKemSeed& z, std::size_t first_squeeze_len) noexcept {
  return keygen(d, z, first_squeeze_len < 3 ? 3 : first_squeeze_len);
}
}  // namespace detail

}  // namespace ivek
