// AEAD seal and open for the three TLS 1.3 ciphers: AES-128-GCM, AES-256-GCM (NIST SP 800-38D)
// and ChaCha20-Poly1305 (RFC 8439). 12-byte nonces, 16-byte tags.
//
// A sealer or opener is made once per key and direction and reused for every message: the key
// schedule is computed once, and each call only sets the nonce. Both write into a caller buffer,
// in place when the caller wants it, so a record costs one pass over its bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

namespace ivek {

enum class AeadKind : std::uint8_t { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };

inline constexpr std::size_t kAeadNonceLen = 12;
inline constexpr std::size_t kAeadTagLen = 16;
inline constexpr std::size_t kAeadMaxKeyLen = 32;

[[nodiscard]] constexpr std::size_t aead_key_len(AeadKind kind) noexcept {
  return kind == AeadKind::kAes128Gcm ? 16 : 32;
}
// "AES-128-GCM", "AES-256-GCM", "ChaCha20-Poly1305".
[[nodiscard]] std::string_view to_string(AeadKind kind) noexcept;

using AeadNonce = std::array<std::uint8_t, kAeadNonceLen>;

// The per-record nonce of TLS 1.3 (RFC 8446 §5.3): the IV with the 64-bit sequence number,
// big-endian, XORed into its last 8 bytes.
[[nodiscard]] constexpr AeadNonce make_nonce(const AeadNonce& iv, std::uint64_t seq) noexcept {
  AeadNonce n = iv;
  for (std::size_t i = 0; i < 8; ++i) {
    n[kAeadNonceLen - 1 - i] = static_cast<std::uint8_t>(n[kAeadNonceLen - 1 - i] ^ (seq >> (8 * i)));
  }
  return n;
}

enum class AeadError : std::uint8_t {
  kAuthenticationFailed,  // wrong tag, or input shorter than a tag
  kOutputTooSmall,        // the caller's output buffer cannot hold the result
};
// kAuthenticationFailed: "AEAD decrypt failed"; kOutputTooSmall: "AEAD output buffer too small".
[[nodiscard]] std::string_view to_string(AeadError e) noexcept;
[[nodiscard]] std::string_view debug_name(AeadError e) noexcept;

// Encrypts under one key. Movable, not copyable; one thread at a time.
class AeadSealer {
 public:
  // `key` must be aead_key_len(kind) bytes; any other length is a caller bug and aborts.
  AeadSealer(AeadKind kind, std::span<const std::uint8_t> key) noexcept;
  AeadSealer(AeadSealer&&) noexcept;
  AeadSealer& operator=(AeadSealer&&) noexcept;
  ~AeadSealer();

  [[nodiscard]] AeadKind kind() const noexcept { return kind_; }

  // Encrypts `plaintext` followed by `suffix` (a TLS inner content type, say, so it need not be
  // copied next to the data first) and appends the tag: writes plaintext.size() + suffix.size() +
  // 16 bytes at the start of `out` and returns that count. `out` may begin exactly where
  // `plaintext` begins (in place); any other overlap is not allowed. kOutputTooSmall when `out` is
  // shorter than the result.
  [[nodiscard]] std::expected<std::size_t, AeadError> seal(const AeadNonce& nonce,
                                                           std::span<const std::uint8_t> aad,
                                                           std::span<const std::uint8_t> plaintext,
                                                           std::span<const std::uint8_t> suffix,
                                                           std::span<std::uint8_t> out) noexcept;
  [[nodiscard]] std::expected<std::size_t, AeadError> seal(const AeadNonce& nonce,
                                                           std::span<const std::uint8_t> aad,
                                                           std::span<const std::uint8_t> plaintext,
                                                           std::span<std::uint8_t> out) noexcept {
    return seal(nonce, aad, plaintext, {}, out);
  }

 private:
  struct Impl;
  AeadKind kind_;
  std::unique_ptr<Impl> impl_;
};

// Decrypts and authenticates under one key. Movable, not copyable; one thread at a time.
class AeadOpener {
 public:
  // `key` must be aead_key_len(kind) bytes; any other length is a caller bug and aborts.
  AeadOpener(AeadKind kind, std::span<const std::uint8_t> key) noexcept;
  AeadOpener(AeadOpener&&) noexcept;
  AeadOpener& operator=(AeadOpener&&) noexcept;
  ~AeadOpener();

  [[nodiscard]] AeadKind kind() const noexcept { return kind_; }

  // Opens `sealed` (ciphertext then 16-byte tag): writes sealed.size() - 16 plaintext bytes at the
  // start of `out` and returns that count. `out` may begin exactly where `sealed` begins (in
  // place). On kAuthenticationFailed the contents of `out` are unspecified and must be discarded.
  [[nodiscard]] std::expected<std::size_t, AeadError> open(const AeadNonce& nonce,
                                                           std::span<const std::uint8_t> aad,
                                                           std::span<const std::uint8_t> sealed,
                                                           std::span<std::uint8_t> out) noexcept;

 private:
  struct Impl;
  AeadKind kind_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ivek
