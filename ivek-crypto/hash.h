// SHA-256 / SHA-384 and HMAC over them, one-shot and incremental, plus `SecretBytes`, the small
// fixed-capacity holder that every digest, MAC and derived secret of this library is returned in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace ivek {

// The two TLS 1.3 hashes: suites 0x1301 and 0x1303 use SHA-256, 0x1302 uses SHA-384.
enum class HashKind : std::uint8_t { kSha256, kSha384 };

inline constexpr std::size_t kSha256Len = 32;
inline constexpr std::size_t kSha384Len = 48;
inline constexpr std::size_t kMaxHashLen = kSha384Len;

[[nodiscard]] constexpr std::size_t hash_len(HashKind kind) noexcept {
  return kind == HashKind::kSha256 ? kSha256Len : kSha384Len;
}

// Up to 64 bytes of secret or digest, stored inline and wiped when destroyed. Copyable (each copy
// wipes itself); compare with `constant_time_equal` where the value is secret.
class SecretBytes {
 public:
  static constexpr std::size_t kCapacity = 64;

  SecretBytes() noexcept = default;
  // `len` zero bytes; `len` above kCapacity is a caller bug and aborts.
  explicit SecretBytes(std::size_t len) noexcept;
  // A copy of `bytes`; more than kCapacity bytes is a caller bug and aborts.
  explicit SecretBytes(std::span<const std::uint8_t> bytes) noexcept;
  SecretBytes(const SecretBytes&) noexcept = default;
  SecretBytes& operator=(const SecretBytes&) noexcept = default;
  ~SecretBytes();

  [[nodiscard]] std::size_t size() const noexcept { return len_; }
  [[nodiscard]] bool empty() const noexcept { return len_ == 0; }
  [[nodiscard]] std::uint8_t* data() noexcept { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
  [[nodiscard]] std::span<std::uint8_t> span() noexcept { return {bytes_.data(), len_}; }
  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return {bytes_.data(), len_}; }
  operator std::span<const std::uint8_t>() const noexcept { return span(); }  // NOLINT: view

 private:
  std::array<std::uint8_t, kCapacity> bytes_{};
  std::size_t len_ = 0;
};

// Hash(data).
[[nodiscard]] SecretBytes hash(HashKind kind, std::span<const std::uint8_t> data) noexcept;
[[nodiscard]] std::array<std::uint8_t, kSha256Len> sha256(std::span<const std::uint8_t> data) noexcept;

// HMAC-Hash(key, data) (RFC 2104): 32 or 48 bytes.
[[nodiscard]] SecretBytes hmac(HashKind kind, std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> data) noexcept;

// A running hash over a TLS transcript. `current()` returns the digest of everything added so far
// and leaves the hash open, so the handshake can take Hash(transcript) at each point it needs one.
// Movable, not copyable; not thread-safe.
class TranscriptHash {
 public:
  explicit TranscriptHash(HashKind kind) noexcept;
  TranscriptHash(TranscriptHash&&) noexcept;
  TranscriptHash& operator=(TranscriptHash&&) noexcept;
  ~TranscriptHash();

  [[nodiscard]] HashKind kind() const noexcept { return kind_; }
  void update(std::span<const std::uint8_t> data) noexcept;
  [[nodiscard]] SecretBytes current() const noexcept;

 private:
  struct Impl;
  HashKind kind_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ivek
