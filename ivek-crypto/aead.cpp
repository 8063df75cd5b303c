/*
 * Implements the AEAD sealer and opener on OpenSSL's EVP interface. Each object owns one cipher
 * context, keyed once at construction through new_context. Each seal or open call resets only the
 * nonce on that context, feeds the additional data and then the text, and finalises. cipher_of
 * fetches the cipher objects once into function statics that every context shares. A short output
 * buffer or a failed authentication comes back as an AeadError. Wrong key lengths, oversized
 * inputs and library failures abort through crypto_fatal.
 */
#include "ivek-crypto/aead.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "ivek-crypto/fatal.h"

namespace ivek {
namespace {

// Fetched once per process: an implicit fetch on every init costs a lock and a lookup.
const EVP_CIPHER* cipher_of(AeadKind kind) noexcept {
  // All three statics are initialised on the first call, once per process and guarded by the
  // language's static-initialisation rules. They are never freed.
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static EVP_CIPHER* const chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  const EVP_CIPHER* c = kind == AeadKind::kAes128Gcm   ? aes128
                        : kind == AeadKind::kAes256Gcm ? aes256
                                                       : chacha;
  // The fetch yields null when the loaded providers lack the algorithm.
  if (c == nullptr) crypto_fatal("AEAD cipher unavailable");
  return c;
}

// enc is 1 for encryption and 0 for decryption. The nonce is left unset here and is supplied on
// every seal or open. The key length is checked before OpenSSL reads the key.
EVP_CIPHER_CTX* new_context(AeadKind kind, std::span<const std::uint8_t> key, int enc) noexcept {
  if (key.size() != aead_key_len(kind)) crypto_fatal("AEAD key of the wrong length");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr || EVP_CipherInit_ex2(ctx, cipher_of(kind), key.data(), nullptr, enc, nullptr) != 1) {
    crypto_fatal("AEAD key setup failed");
  }
  return ctx;
}

// Feeds `in` through the cipher into `out`; GCM and ChaCha20-Poly1305 are stream modes here, so
// every input byte comes out at once.
void update(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> in, std::uint8_t* out) noexcept {
  // Empty input makes no library call, so a seal without a suffix costs no extra update.
  if (in.empty()) return;
  int len = 0;
  // A byte count other than the input length is treated as a library failure, since these modes
  // must emit every byte immediately.
  if (EVP_CipherUpdate(ctx, out, &len, in.data(), static_cast<int>(in.size())) != 1 ||
      static_cast<std::size_t>(len) != in.size()) {
    crypto_fatal("AEAD update failed");
  }
}

// A null output pointer makes EVP treat the bytes as additional data: authenticated but not
// encrypted. This must happen before any text is fed.
void add_aad(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad) noexcept {
  if (aad.empty()) return;
  int len = 0;
  if (EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    crypto_fatal("AEAD additional data failed");
  }
}

// Frees the context when the owning Impl is destroyed.
struct ContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

// "?" is returned only for a value outside the three enumerators.
std::string_view to_string(AeadKind kind) noexcept {
  switch (kind) {
    case AeadKind::kAes128Gcm:
      return "AES-128-GCM";
    case AeadKind::kAes256Gcm:
      return "AES-256-GCM";
    case AeadKind::kChaCha20Poly1305:
      return "ChaCha20-Poly1305";
  }
  return "?";
}

std::string_view to_string(AeadError e) noexcept {
  switch (e) {
    case AeadError::kAuthenticationFailed:
      return "AEAD decrypt failed";
    case AeadError::kOutputTooSmall:
      return "AEAD output buffer too small";
  }
  return "AEAD error";
}

std::string_view debug_name(AeadError e) noexcept {
  switch (e) {
    case AeadError::kAuthenticationFailed:
      return "AeadError::AuthenticationFailed";
    case AeadError::kOutputTooSmall:
      return "AeadError::OutputTooSmall";
  }
  return "AeadError::?";
}

struct AeadSealer::Impl {
  std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> ctx;
};

AeadSealer::AeadSealer(AeadKind kind, std::span<const std::uint8_t> key) noexcept
    : kind_(kind), impl_(new Impl{std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>(new_context(kind, key, 1))}) {}
// The move operations and the destructor are defaulted here, where Impl is a complete type, as
// unique_ptr requires for its deleter.
AeadSealer::AeadSealer(AeadSealer&&) noexcept = default;
AeadSealer& AeadSealer::operator=(AeadSealer&&) noexcept = default;
AeadSealer::~AeadSealer() = default;

// A 16384-byte plaintext with a 1-byte suffix gives text_len 16385, needs an out of at least 16401
// bytes, and returns 16401. The suffix's ciphertext lands at out + 16384, and the tag at out +
// 16385.
std::expected<std::size_t, AeadError> AeadSealer::seal(const AeadNonce& nonce, std::span<const std::uint8_t> aad,
                                                       std::span<const std::uint8_t> plaintext,
                                                       std::span<const std::uint8_t> suffix,
                                                       std::span<std::uint8_t> out) noexcept {
  const std::size_t text_len = plaintext.size() + suffix.size();
  // The buffer check returns an error before the length check can abort. EVP lengths are int, so
  // the text plus the tag must fit in INT_MAX.
  if (out.size() < text_len + kAeadTagLen) return std::unexpected(AeadError::kOutputTooSmall);
  if (text_len > INT_MAX - kAeadTagLen || aad.size() > INT_MAX) crypto_fatal("AEAD input too long");
  EVP_CIPHER_CTX* ctx = impl_->ctx.get();
  // Only the nonce changes: the expanded key stays in the context.
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr) != 1) crypto_fatal("AEAD nonce setup failed");
  add_aad(ctx, aad);
  update(ctx, plaintext, out.data());
  update(ctx, suffix, out.data() + plaintext.size());
  int len = 0;
  // For these modes, Final writes no bytes, so len must be 0. The tag is then read from the
  // context into the 16 bytes after the text.
  if (EVP_CipherFinal_ex(ctx, out.data() + text_len, &len) != 1 || len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagLen), out.data() + text_len) != 1) {
    crypto_fatal("AEAD seal failed");
  }
  return text_len + kAeadTagLen;
}

struct AeadOpener::Impl {
  std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter> ctx;
};

AeadOpener::AeadOpener(AeadKind kind, std::span<const std::uint8_t> key) noexcept
    : kind_(kind), impl_(new Impl{std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>(new_context(kind, key, 0))}) {}
AeadOpener::AeadOpener(AeadOpener&&) noexcept = default;
AeadOpener& AeadOpener::operator=(AeadOpener&&) noexcept = default;
AeadOpener::~AeadOpener() = default;

// A 17-byte input yields 1 plaintext byte. Anything under 16 bytes cannot hold a tag and is
// reported as an authentication failure, not an abort.
std::expected<std::size_t, AeadError> AeadOpener::open(const AeadNonce& nonce, std::span<const std::uint8_t> aad,
                                                       std::span<const std::uint8_t> sealed,
                                                       std::span<std::uint8_t> out) noexcept {
  if (sealed.size() < kAeadTagLen) return std::unexpected(AeadError::kAuthenticationFailed);
  const std::size_t text_len = sealed.size() - kAeadTagLen;
  if (out.size() < text_len) return std::unexpected(AeadError::kOutputTooSmall);
  if (sealed.size() > INT_MAX || aad.size() > INT_MAX) crypto_fatal("AEAD input too long");
  EVP_CIPHER_CTX* ctx = impl_->ctx.get();
  // The tag is copied out before an in-place decryption could overwrite anything near it.
  std::array<std::uint8_t, kAeadTagLen> tag{};
  std::copy_n(sealed.data() + text_len, kAeadTagLen, tag.begin());
  // The expected tag must be set before Final, which checks it against the tag computed from the
  // additional data and the ciphertext.
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagLen), tag.data()) != 1) {
    crypto_fatal("AEAD nonce setup failed");
  }
  add_aad(ctx, aad);
  update(ctx, sealed.first(text_len), out.data());
  int len = 0;
  if (EVP_CipherFinal_ex(ctx, out.data() + text_len, &len) != 1) {
    // Clears OpenSSL's per-thread error queue so a rejected record leaves no entries behind. The
    // context stays usable, because the next call sets a new nonce.
    ERR_clear_error();
    return std::unexpected(AeadError::kAuthenticationFailed);
  }
  return text_len;
}

}  // namespace ivek
