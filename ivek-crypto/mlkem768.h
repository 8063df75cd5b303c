// ML-KEM-768 key generation (FIPS 203): the encapsulation key offered in the hybrid X25519MLKEM768
// key share. Written here on the SHA-3 functions of the crypto backend, because the backend in use
// has no ML-KEM of its own. Checked against the NIST ACVP key-generation vectors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ivek {

inline constexpr std::size_t kMlKemSeedLen = 32;
inline constexpr std::size_t kMlKem768EncapsKeyLen = 1184;
inline constexpr std::size_t kMlKem768DecapsKeyLen = 2400;

using MlKemSeed = std::array<std::uint8_t, kMlKemSeedLen>;

// ek (1184 bytes) and dk (2400 bytes: dk_PKE || ek || H(ek) || z). dk is wiped when destroyed.
struct MlKem768KeyPair {
  std::array<std::uint8_t, kMlKem768EncapsKeyLen> encapsulation_key{};
  std::array<std::uint8_t, kMlKem768DecapsKeyLen> decapsulation_key{};
  ~MlKem768KeyPair();
};

// ML-KEM.KeyGen_internal(d, z) (FIPS 203 Algorithm 16): deterministic in the two seeds.
[[nodiscard]] MlKem768KeyPair mlkem768_keygen_internal(const MlKemSeed& d, const MlKemSeed& z) noexcept;

// ML-KEM.KeyGen (FIPS 203 Algorithm 19): both seeds from the operating system's random generator.
[[nodiscard]] MlKem768KeyPair mlkem768_generate() noexcept;

namespace detail {
// KeyGen_internal with the first SHAKE128 read of each matrix entry cut to `first_squeeze_len`
// bytes, so tests can drive the path where rejection sampling runs out and squeezes again.
[[nodiscard]] MlKem768KeyPair mlkem768_keygen_internal(const MlKemSeed& d, const MlKemSeed& z,
                                                       std::size_t first_squeeze_len) noexcept;
}  // namespace detail

}  // namespace ivek
