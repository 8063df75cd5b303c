/*
 * Implements X25519 on OpenSSL's EVP_PKEY interface. Raw 32-byte keys are loaded into temporary
 * EVP_PKEY objects held by unique_ptrs and freed on scope exit. A failure while setting keys up
 * ends the process through crypto_fatal. A failed derive or an all-zero result is returned to the
 * caller as kZeroSharedSecret. Local copies of private scalars and shared secrets are wiped once
 * they have been copied out.
 */
#include "ivek-crypto/x25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "ivek-crypto/fatal.h"
#include "ivek-crypto/random.h"
#include "ivek-crypto/secure_memory.h"

namespace ivek {
namespace {

// One deleter with two overloads serves both Pkey and PkeyCtx, and the pointer type picks the
// matching free function.
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyDeleter>;

Pkey private_pkey(const X25519Key& k) noexcept {
  Pkey p(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.data(), k.size()));
  if (!p) crypto_fatal("X25519 private key setup failed");
  return p;
}

}  // namespace

X25519KeyPair::~X25519KeyPair() { secure_zero(private_key); }

X25519KeyPair x25519_generate() noexcept {
  X25519Key priv{};
  // The local scalar is wiped after x25519_from_private has copied it into the pair.
  random_bytes(priv);
  X25519KeyPair pair = x25519_from_private(priv);
  secure_zero(priv);
  return pair;
}

X25519KeyPair x25519_from_private(const X25519Key& private_key) noexcept {
  X25519KeyPair pair;
  pair.private_key = private_key;
  const Pkey p = private_pkey(private_key);
  std::size_t len = pair.public_key.size();
  // The length is checked as well as the return code, so a short write cannot leave part of
  // public_key unset.
  if (EVP_PKEY_get_raw_public_key(p.get(), pair.public_key.data(), &len) != 1 || len != kX25519KeyLen) {
    crypto_fatal("X25519 public key failed");
  }
  return pair;
}

std::string_view to_string(X25519Error e) noexcept {
  switch (e) {
    case X25519Error::kZeroSharedSecret:
      return "X25519 shared secret is zero";
  }
  return "X25519 error";
}

std::string_view debug_name(X25519Error e) noexcept {
  switch (e) {
    case X25519Error::kZeroSharedSecret:
      return "X25519Error::ZeroSharedSecret";
  }
  return "X25519Error::?";
}

std::expected<X25519Key, X25519Error> x25519_agree(const X25519Key& private_key,
                                                   const X25519Key& peer_public) noexcept {
  const Pkey mine = private_pkey(private_key);
  const Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!peer) crypto_fatal("X25519 peer key setup failed");
  const PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, mine.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    crypto_fatal("X25519 derive setup failed");
  }
  X25519Key shared{};
  std::size_t len = shared.size();
  // OpenSSL refuses to return the all-zero result of a small-order peer point; that is the only way
  // derive fails once the keys are set up.
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != kX25519KeyLen) {
    // Clears the error OpenSSL queued on this thread, so it is not later read as belonging to
    // another call.
    ERR_clear_error();
    return std::unexpected(X25519Error::kZeroSharedSecret);
  }
  static constexpr X25519Key kZero{};
  // The check also runs after a successful derive, so a zero secret is refused whatever the
  // library returns. The compare runs in constant time over the secret.
  if (constant_time_equal(shared, kZero)) return std::unexpected(X25519Error::kZeroSharedSecret);
  std::expected<X25519Key, X25519Error> result(shared);
  secure_zero(shared);  // no copy of the secret stays behind on the stack
  return result;
}

}  // namespace ivek
