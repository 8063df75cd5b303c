/*
 * Wraps OpenSSL's EVP digest and HMAC calls so that every digest and MAC comes back as a
 * SecretBytes, and any OpenSSL failure ends in crypto_fatal instead of an error value. The
 * one-shot hash and hmac size their output with hash_len and abort if OpenSSL reports a different
 * length; sha256 writes into a plain 32-byte array. TranscriptHash keeps an EVP_MD_CTX in a
 * heap-held Impl. update streams data into that context, and current finishes a duplicate of it,
 * so the running context can take more input after every read.
 */
#include "ivek-crypto/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "ivek-crypto/fatal.h"
#include "ivek-crypto/secure_memory.h"

namespace ivek {
namespace {

// Any kind other than kSha256 maps to SHA-384, the same split hash_len uses, so output sizes and
// digests always agree.
const EVP_MD* md_of(HashKind kind) noexcept {
  return kind == HashKind::kSha256 ? EVP_sha256() : EVP_sha384();
}

}  // namespace

SecretBytes::SecretBytes(std::size_t len) noexcept : len_(len) {
  if (len > kCapacity) crypto_fatal("SecretBytes length above capacity");
}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) noexcept : len_(bytes.size()) {
  if (bytes.size() > kCapacity) crypto_fatal("SecretBytes length above capacity");
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

// Wipes all 64 stored bytes, not only the first len_, so bytes left over from a longer earlier
// value are cleared too.
SecretBytes::~SecretBytes() { secure_zero(bytes_); }

SecretBytes hash(HashKind kind, std::span<const std::uint8_t> data) noexcept {
  SecretBytes out(hash_len(kind));
  unsigned int len = 0;
  // Checking len against out.size() catches a digest that wrote fewer bytes than the 32 or 48 out
  // was sized for.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md_of(kind), nullptr) != 1 ||
      len != out.size()) {
    crypto_fatal("EVP_Digest failed");
  }
  return out;
}

std::array<std::uint8_t, kSha256Len> sha256(std::span<const std::uint8_t> data) noexcept {
  std::array<std::uint8_t, kSha256Len> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
    crypto_fatal("EVP_Digest failed");
  }
  return out;
}

SecretBytes hmac(HashKind kind, std::span<const std::uint8_t> key,
                 std::span<const std::uint8_t> data) noexcept {
  SecretBytes out(hash_len(kind));
  unsigned int len = 0;
  // HMAC() with a null key pointer would pick a static buffer in old releases; an empty key is
  // legal (HKDF-Extract with an empty salt), so always pass a valid pointer.
  static constexpr std::uint8_t kEmpty[1] = {0};
  // key.size() is still passed through, so an empty key gives HMAC a length of 0, and the byte it
  // points at is never read as key material.
  const std::uint8_t* key_ptr = key.empty() ? kEmpty : key.data();
  if (HMAC(md_of(kind), key_ptr, static_cast<int>(key.size()), data.data(), data.size(), out.data(),
           &len) == nullptr ||
      len != out.size()) {
    crypto_fatal("HMAC failed");
  }
  return out;
}

struct TranscriptHash::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

// The constructor aborts if initialisation fails, so every constructed object holds a ready
// context. A moved-from object has a null impl_ and must not be passed to update or current.
TranscriptHash::TranscriptHash(HashKind kind) noexcept : kind_(kind), impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, md_of(kind), nullptr) != 1) {
    crypto_fatal("EVP_DigestInit_ex failed");
  }
}

TranscriptHash::TranscriptHash(TranscriptHash&&) noexcept = default;
TranscriptHash& TranscriptHash::operator=(TranscriptHash&&) noexcept = default;
TranscriptHash::~TranscriptHash() = default;

void TranscriptHash::update(std::span<const std::uint8_t> data) noexcept {
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) crypto_fatal("EVP_DigestUpdate failed");
}

SecretBytes TranscriptHash::current() const noexcept {
  // Finishing a copy leaves the running state untouched.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  SecretBytes out(hash_len(kind_));
  unsigned int len = 0;
  // Every failure in this chain aborts, including a null from EVP_MD_CTX_new. The returned value
  // is therefore always exactly hash_len(kind_) bytes: 32 for SHA-256, 48 for SHA-384.
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, impl_->ctx) != 1 ||
      EVP_DigestFinal_ex(copy, out.data(), &len) != 1 || len != out.size()) {
    crypto_fatal("transcript hash failed");
  }
  EVP_MD_CTX_free(copy);
  return out;
}

}  // namespace ivek
