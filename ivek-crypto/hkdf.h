// HKDF (RFC 5869) and the TLS 1.3 derivations built on it (RFC 8446 §7.1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ivek-crypto/hash.h"

namespace ivek {

// HKDF-Extract(salt, IKM) = HMAC-Hash(salt, IKM): Hash.length bytes. An empty salt is legal.
[[nodiscard]] SecretBytes hkdf_extract(HashKind kind, std::span<const std::uint8_t> salt,
                                       std::span<const std::uint8_t> ikm) noexcept;

// HKDF-Expand(PRK, info, L) into `out` (L = out.size()). Returns false, writing nothing, when L is
// above 255 * Hash.length (RFC 5869 §2.3).
[[nodiscard]] bool hkdf_expand(HashKind kind, std::span<const std::uint8_t> prk,
                               std::span<const std::uint8_t> info, std::span<std::uint8_t> out) noexcept;

// HKDF-Extract followed by HKDF-Expand: `length` (at most SecretBytes::kCapacity) bytes.
[[nodiscard]] SecretBytes hkdf(HashKind kind, std::span<const std::uint8_t> salt,
                               std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info,
                               std::size_t length) noexcept;

// The HkdfLabel structure used as HKDF info (RFC 8446 §7.1): length (2 bytes, big-endian), the
// 1-byte-prefixed "tls13 " + label, the 1-byte-prefixed context. An empty context is a single zero
// byte. `label` is at most 249 bytes and `context` at most 255 bytes; longer is a caller bug and
// aborts.
[[nodiscard]] std::vector<std::uint8_t> hkdf_label(std::uint16_t length, std::string_view label,
                                                   std::span<const std::uint8_t> context);

// HKDF-Expand-Label(secret, label, context, length) (RFC 8446 §7.1). `length` is at most
// SecretBytes::kCapacity (the largest TLS request is 48); more is a caller bug and aborts.
[[nodiscard]] SecretBytes hkdf_expand_label(HashKind kind, std::span<const std::uint8_t> secret,
                                            std::string_view label, std::span<const std::uint8_t> context,
                                            std::size_t length);

// Derive-Secret(secret, label, messages) = HKDF-Expand-Label(secret, label, Hash(messages),
// Hash.length), with the caller passing Hash(messages) (a TranscriptHash value).
[[nodiscard]] SecretBytes derive_secret(HashKind kind, std::span<const std::uint8_t> secret,
                                        std::string_view label,
                                        std::span<const std::uint8_t> transcript_hash);

}  // namespace ivek
