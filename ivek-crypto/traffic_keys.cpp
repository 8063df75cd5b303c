/*
 * Maps the three TLS 1.3 suite codes to their AEAD and hash, and builds TrafficKeys either from
 * raw values or by expanding a traffic secret with HKDF-Expand-Label. The key buffer has the
 * largest AEAD key length, and only the first aead_key_len(kind) bytes are filled and exposed. The
 * code-taking overload resolves the suite first, so an unknown code fails before any key material
 * is derived.
 */
#include "ivek-crypto/traffic_keys.h"

#include <algorithm>
#include <cstdio>

#include "ivek-crypto/hkdf.h"
#include "ivek-crypto/secure_memory.h"

namespace ivek {

std::string UnsupportedCipherSuite::to_string() const {
  char buf[48];
  // Code 0x00ff gives "unsupported cipher suite 0x00ff". That is 31 characters, so the 48-byte
  // buffer always fits.
  std::snprintf(buf, sizeof buf, "unsupported cipher suite 0x%04x", static_cast<unsigned>(code));
  return buf;
}

std::expected<CipherSuite, UnsupportedCipherSuite> cipher_suite_from_code(std::uint16_t code) noexcept {
  switch (code) {
    case 0x1301:
      return CipherSuite{code, AeadKind::kAes128Gcm, HashKind::kSha256};
    case 0x1302:
      return CipherSuite{code, AeadKind::kAes256Gcm, HashKind::kSha384};
    case 0x1303:
      return CipherSuite{code, AeadKind::kChaCha20Poly1305, HashKind::kSha256};
    default:
      return std::unexpected(UnsupportedCipherSuite{code});
  }
}

std::optional<TrafficKeys> TrafficKeys::from_raw(AeadKind kind, std::span<const std::uint8_t> key,
                                                 const AeadNonce& iv) noexcept {
  // Other lengths are refused because key() exposes exactly aead_key_len(kind) bytes of key_, and
  // those must all be copied here.
  if (key.size() != aead_key_len(kind)) return std::nullopt;
  TrafficKeys k;
  k.kind_ = kind;
  std::copy(key.begin(), key.end(), k.key_.begin());
  k.iv_ = iv;
  return k;
}

TrafficKeys::~TrafficKeys() {
  secure_zero(key_);
  secure_zero(iv_);
}

TrafficKeys derive_traffic_keys(const CipherSuite& suite, std::span<const std::uint8_t> secret) {
  TrafficKeys k;
  k.kind_ = suite.aead;
  const SecretBytes key = hkdf_expand_label(suite.hash, secret, "key", {}, aead_key_len(suite.aead));
  const SecretBytes iv = hkdf_expand_label(suite.hash, secret, "iv", {}, kAeadNonceLen);
  std::copy(key.span().begin(), key.span().end(), k.key_.begin());
  std::copy(iv.span().begin(), iv.span().end(), k.iv_.begin());
  return k;
}

std::expected<TrafficKeys, UnsupportedCipherSuite> derive_traffic_keys(std::uint16_t suite_code,
                                                                       std::span<const std::uint8_t> secret) {
  auto suite = cipher_suite_from_code(suite_code);
  // The error carries the rejected code through unchanged.
  if (!suite) return std::unexpected(suite.error());
  return derive_traffic_keys(*suite, secret);
}

}  // namespace ivek
