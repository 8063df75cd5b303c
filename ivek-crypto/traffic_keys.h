// The three TLS 1.3 cipher suites and the traffic keys derived from a traffic secret (RFC 8446
// §7.3).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "ivek-crypto/aead.h"
#include "ivek-crypto/hash.h"

namespace ivek {

// 0x1301 TLS_AES_128_GCM_SHA256, 0x1302 TLS_AES_256_GCM_SHA384, 0x1303 TLS_CHACHA20_POLY1305_SHA256.
struct CipherSuite {
  std::uint16_t code;
  AeadKind aead;
  HashKind hash;
};

// A suite code outside the three above.
struct UnsupportedCipherSuite {
  std::uint16_t code;
  // "unsupported cipher suite 0x<hhhh>" (four lower-case hex digits).
  [[nodiscard]] std::string to_string() const;
};

[[nodiscard]] std::expected<CipherSuite, UnsupportedCipherSuite> cipher_suite_from_code(std::uint16_t code) noexcept;

// One direction's write key and IV. Wiped when destroyed.
class TrafficKeys {
 public:
  // Raw values, e.g. from a test vector; nullopt when the key length does not fit `kind`.
  [[nodiscard]] static std::optional<TrafficKeys> from_raw(AeadKind kind, std::span<const std::uint8_t> key,
                                                           const AeadNonce& iv) noexcept;
  TrafficKeys(const TrafficKeys&) noexcept = default;
  TrafficKeys& operator=(const TrafficKeys&) noexcept = default;
  ~TrafficKeys();

  [[nodiscard]] AeadKind kind() const noexcept { return kind_; }
  [[nodiscard]] std::span<const std::uint8_t> key() const noexcept { return {key_.data(), aead_key_len(kind_)}; }
  [[nodiscard]] const AeadNonce& iv() const noexcept { return iv_; }

 private:
  friend TrafficKeys derive_traffic_keys(const CipherSuite& suite, std::span<const std::uint8_t> secret);
  TrafficKeys() noexcept = default;

  AeadKind kind_ = AeadKind::kAes128Gcm;
  std::array<std::uint8_t, kAeadMaxKeyLen> key_{};
  AeadNonce iv_{};
};

// key = HKDF-Expand-Label(secret, "key", "", key length), iv = HKDF-Expand-Label(secret, "iv", "",
// 12), with the suite's hash.
[[nodiscard]] TrafficKeys derive_traffic_keys(const CipherSuite& suite, std::span<const std::uint8_t> secret);
[[nodiscard]] std::expected<TrafficKeys, UnsupportedCipherSuite> derive_traffic_keys(
    std::uint16_t suite_code, std::span<const std::uint8_t> secret);

// Sealer and opener for these keys (the IV stays with the caller, who builds the nonces).
[[nodiscard]] inline AeadSealer make_sealer(const TrafficKeys& keys) noexcept { return {keys.kind(), keys.key()}; }
[[nodiscard]] inline AeadOpener make_opener(const TrafficKeys& keys) noexcept { return {keys.kind(), keys.key()}; }

}  // namespace ivek
