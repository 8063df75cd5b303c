// Map: OpenSSL handle types and DER parsing; the shared public root store; the RFC 8446 §4.4.3
// signed content and the per-scheme parameters shared by signing and verifying; the client's checks
// (ServerPublicKey: CertificateVerify; CertificateVerifier: chain validation against the public
// roots or a pinned anchor); the server's key loader; the certificate bundle loader.
#include "ivek-cloak/tls/tls_certificate.h"

#ifdef _WIN32
// Before OpenSSL's headers, which take back the names wincrypt.h defines as macros.
#include <windows.h>
#include <wincrypt.h>
#endif

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>

#include "ivek-base/byte_writer.h"
#include "ivek-base/hex.h"
#include "ivek-cloak/tls/tls_wire.h"

namespace ivek {
namespace {

template <auto Free>
struct OsslFree {
  template <typename T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
using X509Ptr = std::unique_ptr<X509, OsslFree<X509_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OsslFree<X509_STORE_free>>;
using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OsslFree<X509_STORE_CTX_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OsslFree<EVP_PKEY_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, OsslFree<EVP_MD_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, OsslFree<BIO_free>>;

struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_pop_free(s, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

// OpenSSL reports failures through a thread-local queue as well as return values; we use only the
// return values, so leave the queue empty for whoever runs next on this thread.
struct ErrorQueueGuard {
  ErrorQueueGuard() = default;
  ErrorQueueGuard(const ErrorQueueGuard&) = delete;
  ErrorQueueGuard& operator=(const ErrorQueueGuard&) = delete;
  ~ErrorQueueGuard() { ERR_clear_error(); }
};

std::unexpected<std::string> fail(std::string reason) { return std::unexpected(std::move(reason)); }

std::string scheme_text(std::uint16_t scheme) {
  const std::uint8_t be[2] = {static_cast<std::uint8_t>(scheme >> 8), static_cast<std::uint8_t>(scheme)};
  return "0x" + to_hex(be);
}

// One DER certificate; trailing bytes after the certificate are refused.
X509Ptr parse_certificate(std::span<const std::uint8_t> der) {
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert == nullptr || p != der.data() + der.size()) return nullptr;
  return cert;
}

// Certificates shared between concurrent validations get their cached extension data computed
// before they are shared: OpenSSL 3.0 fills part of that cache (the fingerprint) outside the
// object's lock, so two first validations at once would both write it. Purpose -1 computes the
// cache and checks nothing.
void prepare_for_sharing(X509* cert) { (void)X509_check_purpose(cert, -1, 0); }

#ifdef _WIN32
// Windows keeps the roots it trusts in the system's "ROOT" store, not in files.
void add_windows_roots(X509_STORE* store) {
  HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
  if (system == nullptr) return;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(system, nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(system, c)) {
    const unsigned char* der = c->pbCertEncoded;
    if (X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded))) {
      (void)X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
  }
  CertCloseStore(system, 0);
}
#endif

// The process-wide store behind CertificateTrust::kPublicRoots, filled completely here, once.
// OpenSSL's directory lookup would load hashed entries lazily during verifications, and that path
// races with concurrent lookups in the OpenSSL releases we run on; a store that is only read after
// this point is safe to share. The bundle file (SSL_CERT_FILE or the default) is read first; when
// it cannot be read, every file of the certificate directory (SSL_CERT_DIR or the default) too.
// On Windows the system's root store is read instead unless SSL_CERT_FILE names a bundle.
X509_STORE* public_root_store() {
  static X509_STORE* const store = []() -> X509_STORE* {
    const ErrorQueueGuard guard;
    X509StorePtr s(X509_STORE_new());
    if (s == nullptr) return nullptr;
    const char* file = std::getenv(X509_get_default_cert_file_env());
#ifdef _WIN32
    if (file == nullptr) {
      add_windows_roots(s.get());
    } else {
      (void)X509_STORE_load_file(s.get(), file);
    }
#else
    if (X509_STORE_load_file(s.get(), file != nullptr ? file : X509_get_default_cert_file()) != 1) {
      const char* dir = std::getenv(X509_get_default_cert_dir_env());
      std::error_code ec;
      for (const auto& entry :
           std::filesystem::directory_iterator(dir != nullptr ? dir : X509_get_default_cert_dir(), ec)) {
        if (entry.is_regular_file(ec)) (void)X509_STORE_load_file(s.get(), entry.path().string().c_str());
      }
    }
#endif
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(s.get());
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
      X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
      if (cert != nullptr) prepare_for_sharing(cert);
    }
    return s.release();
  }();
  return store;
}

// ---- RFC 8446 §4.4.3 ---------------------------------------------------------------------------

constexpr std::string_view kServerVerifyContext = "TLS 1.3, server CertificateVerify";
constexpr std::size_t kVerifyPaddingLen = 64;

std::vector<std::uint8_t> certificate_verify_content(std::span<const std::uint8_t> transcript_hash) {
  ByteWriter w(kVerifyPaddingLen + kServerVerifyContext.size() + 1 + transcript_hash.size());
  for (std::size_t i = 0; i < kVerifyPaddingLen; ++i) w.u8(0x20);
  w.bytes(kServerVerifyContext);
  w.u8(0x00);
  w.bytes(transcript_hash);
  return std::move(w).take();
}

struct SchemeParams {
  const EVP_MD* md;
  bool rsa_pss;
  int curve_nid;  // for ECDSA: RFC 8446 binds each ECDSA scheme to one curve
};

std::optional<SchemeParams> scheme_params(std::uint16_t scheme) {
  switch (scheme) {
    case tls::kSigEcdsaSecp256r1Sha256: return SchemeParams{EVP_sha256(), false, NID_X9_62_prime256v1};
    case tls::kSigEcdsaSecp384r1Sha384: return SchemeParams{EVP_sha384(), false, NID_secp384r1};
    case tls::kSigRsaPssRsaeSha256: return SchemeParams{EVP_sha256(), true, NID_undef};
    case tls::kSigRsaPssRsaeSha384: return SchemeParams{EVP_sha384(), true, NID_undef};
    case tls::kSigRsaPssRsaeSha512: return SchemeParams{EVP_sha512(), true, NID_undef};
    default: return std::nullopt;
  }
}

int ec_curve_nid(const EVP_PKEY* key) {
  char name[64] = {};
  std::size_t name_len = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof(name), &name_len) != 1) return NID_undef;
  int nid = OBJ_txt2nid(name);
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  return nid;
}

// "RSA key", "EC key on secp384r1", "ED25519 key", for mismatch reasons.
std::string describe_key(const EVP_PKEY* key) {
  const char* type = EVP_PKEY_get0_type_name(key);
  std::string out = type != nullptr ? type : "unknown";
  out += " key";
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    const int nid = ec_curve_nid(key);
    out += " on ";
    out += nid != NID_undef ? OBJ_nid2sn(nid) : "an unknown curve";
  }
  return out;
}

// rsa_pss_rsae_* wants an rsaEncryption key (an RSASSA-PSS key belongs to rsa_pss_pss_*), and
// ecdsa_* the scheme's own curve (RFC 8446 §4.2.3).
bool key_fits(const EVP_PKEY* key, const SchemeParams& p) {
  if (p.rsa_pss) return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
  return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC && ec_curve_nid(key) == p.curve_nid;
}

// RSASSA-PSS with MGF1 over the same hash and a salt as long as the hash (RFC 8446 §4.2.3).
bool set_pss(EVP_PKEY_CTX* pctx, const EVP_MD* md) {
  return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1;
}

bool looks_like_pem(std::span<const std::uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  return text.find("-----BEGIN ") != std::string_view::npos;
}

BioPtr memory_bio(std::span<const std::uint8_t> data) {
  if (data.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Refuses every passphrase request: a server key must be stored unencrypted, and without this
// callback OpenSSL would prompt on the terminal.
int refuse_passphrase(char*, int, int, void*) { return -1; }

}  // namespace

struct ServerPublicKey::Impl {
  X509Ptr leaf;  // the end-entity certificate, which owns the key
};

std::expected<void, std::string> ServerPublicKey::verify_certificate_verify(
    std::uint16_t scheme, std::span<const std::uint8_t> signature, std::span<const std::uint8_t> transcript_hash) const {
  const std::optional<SchemeParams> params = scheme_params(scheme);
  if (!params) return fail("unsupported CertificateVerify signature scheme " + scheme_text(scheme));
  const ErrorQueueGuard guard;
  // d2i_X509 decodes the key only opportunistically, so a certificate whose key OpenSSL cannot
  // read still parses and may even pass path validation under a pin.
  EVP_PKEY* key = X509_get0_pubkey(impl_->leaf.get());
  if (key == nullptr) return fail("unreadable public key in server certificate");
  if (!key_fits(key, *params)) {
    return fail("signature scheme " + scheme_text(scheme) + " does not fit the server's " + describe_key(key));
  }

  const std::vector<std::uint8_t> content = certificate_verify_content(transcript_hash);
  EvpMdCtxPtr md_ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (md_ctx == nullptr || EVP_DigestVerifyInit(md_ctx.get(), &pctx, params->md, nullptr, key) != 1 ||
      (params->rsa_pss && !set_pss(pctx, params->md))) {
    return fail("cannot set up CertificateVerify check");
  }
  if (EVP_DigestVerify(md_ctx.get(), signature.data(), signature.size(), content.data(), content.size()) != 1) {
    return fail("CertificateVerify signature invalid");
  }
  return {};
}

// Parsing is most of a check's cost with OpenSSL 3 (each certificate's key goes through the
// provider decoders), and a server presents the same chain on every connection. So the verifier
// keeps the certificates it parsed last, matched byte for byte against what the server sends;
// anything else is parsed afresh.
constexpr std::size_t kNumCachedCertificates = 8;

struct CertificateVerifier::Impl {
  CertificateTrust trust;
  X509StorePtr pinned_store;     // kPinned: a store holding only the anchor
  X509_STORE* store = nullptr;   // pinned_store or the shared public roots; null on a setup error
  std::string setup_error;       // why store is null

  struct CachedCertificate {
    std::vector<std::uint8_t> der;
    X509Ptr cert;
  };
  mutable std::mutex cache_mutex;  // held only to look up or swap an entry
  mutable std::array<CachedCertificate, kNumCachedCertificates> cache;
  mutable std::size_t next_slot = 0;  // replaced next: the oldest entry

  // `der` parsed (trailing bytes refused), from the cache when the same bytes were seen recently;
  // nullptr when it does not parse.
  X509Ptr certificate(std::span<const std::uint8_t> der) const;
};

X509Ptr CertificateVerifier::Impl::certificate(std::span<const std::uint8_t> der) const {
  {
    const std::lock_guard lock(cache_mutex);
    for (const CachedCertificate& entry : cache) {
      if (entry.cert != nullptr && std::ranges::equal(entry.der, der) && X509_up_ref(entry.cert.get()) == 1) {
        return X509Ptr(entry.cert.get());
      }
    }
  }
  X509Ptr cert = parse_certificate(der);
  if (cert == nullptr) return cert;
  prepare_for_sharing(cert.get());
  if (X509_up_ref(cert.get()) != 1) return cert;
  // Copy before locking; the entry pushed out is freed after the lock is released.
  CachedCertificate entry{{der.begin(), der.end()}, X509Ptr(cert.get())};
  {
    const std::lock_guard lock(cache_mutex);
    std::swap(cache[next_slot], entry);
    next_slot = (next_slot + 1) % cache.size();
  }
  return cert;
}

CertificateVerifier::CertificateVerifier(std::unique_ptr<const Impl> impl) noexcept : impl_(std::move(impl)) {}
CertificateVerifier::~CertificateVerifier() = default;

CertificateTrust CertificateVerifier::trust() const noexcept { return impl_->trust; }

std::shared_ptr<const CertificateVerifier> CertificateVerifier::create(const CertificateCheck& check) {
  if (check.trust == CertificateTrust::kNone) return nullptr;
  const ErrorQueueGuard guard;
  auto impl = std::make_unique<Impl>();
  impl->trust = check.trust;
  if (check.trust == CertificateTrust::kPinned) {
    X509Ptr pinned = parse_certificate(check.pinned_der);
    if (pinned == nullptr) {
      impl->setup_error = "pinned certificate is not a valid DER certificate";
    } else {
      // X509_STORE_add_cert takes its own reference; lookups of concurrent verifications take
      // the store's lock.
      prepare_for_sharing(pinned.get());
      impl->pinned_store.reset(X509_STORE_new());
      if (impl->pinned_store == nullptr || X509_STORE_add_cert(impl->pinned_store.get(), pinned.get()) != 1) {
        impl->setup_error = "out of memory";
      } else {
        impl->store = impl->pinned_store.get();
      }
    }
  } else {
    impl->store = public_root_store();
    if (impl->store == nullptr) impl->setup_error = "system root store unavailable";
  }
  return std::shared_ptr<const CertificateVerifier>(new CertificateVerifier(std::move(impl)));
}

std::expected<ServerPublicKey, std::string> CertificateVerifier::verify_chain(
    std::span<const std::span<const std::uint8_t>> chain_der, std::string_view server_name,
    std::int64_t now_unix) const {
  if (chain_der.empty()) return fail("server sent empty certificate chain");
  // An empty name would switch OpenSSL's host check off rather than fail it.
  if (server_name.empty()) return fail("empty server name");
  const ErrorQueueGuard guard;

  // Each certificate is parsed at most once (see Impl::certificate) and the leaf is handed on.
  X509Ptr leaf = impl_->certificate(chain_der.front());
  if (leaf == nullptr) return fail("bad certificate encoding at chain position 0");
  X509StackPtr untrusted(sk_X509_new_null());
  if (untrusted == nullptr) return fail("out of memory");
  for (std::size_t i = 1; i < chain_der.size(); ++i) {
    X509Ptr cert = impl_->certificate(chain_der[i]);
    if (cert == nullptr) return fail("bad certificate encoding at chain position " + std::to_string(i));
    if (sk_X509_push(untrusted.get(), cert.get()) <= 0) return fail("out of memory");
    cert.release();  // owned by the stack now
  }
  if (impl_->store == nullptr) return fail(impl_->setup_error);

  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (ctx == nullptr || X509_STORE_CTX_init(ctx.get(), impl_->store, leaf.get(), untrusted.get()) != 1) {
    return fail("out of memory");
  }
  // The checks a TLS client makes of a server (purpose and extended key usage), as libssl does.
  if (X509_STORE_CTX_set_default(ctx.get(), "ssl_server") != 1) return fail("out of memory");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now_unix));
  // A pinned certificate is an anchor even when it is not self-signed, the end-entity included.
  if (impl_->trust == CertificateTrust::kPinned) X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);

  const std::string name(server_name);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
    // Not an IP literal; a name with an embedded NUL is refused here.
    if (X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) != 1) return fail("invalid server name");
  }

  if (X509_verify_cert(ctx.get()) != 1) {
    const int err = X509_STORE_CTX_get_error(ctx.get());
    if (err == X509_V_OK) return fail("certificate verification could not complete");
    return fail(X509_verify_cert_error_string(err));
  }
  return ServerPublicKey(std::make_shared<const ServerPublicKey::Impl>(ServerPublicKey::Impl{std::move(leaf)}));
}

struct ServerSigningKey::Impl {
  EvpPkeyPtr key;
  SchemeParams params;
};

std::expected<ServerSigningKey, std::string> ServerSigningKey::load(std::span<const std::uint8_t> pem_or_der) {
  const ErrorQueueGuard guard;
  EvpPkeyPtr key;
  if (looks_like_pem(pem_or_der)) {
    BioPtr bio = memory_bio(pem_or_der);
    if (bio == nullptr) return fail("private key file too large");
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_passphrase, nullptr));
    if (key == nullptr) return fail("no readable unencrypted private key in PEM data");
  } else {
    if (pem_or_der.empty() || pem_or_der.size() > static_cast<std::size_t>(LONG_MAX)) {
      return fail("private key is not valid DER");
    }
    const unsigned char* p = pem_or_der.data();
    key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pem_or_der.size())));
    if (key == nullptr || p != pem_or_der.data() + pem_or_der.size()) return fail("private key is not valid DER");
  }

  std::uint16_t scheme = 0;
  if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA) {
    scheme = tls::kSigRsaPssRsaeSha256;
  } else if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_EC) {
    const int nid = ec_curve_nid(key.get());
    if (nid == NID_X9_62_prime256v1) scheme = tls::kSigEcdsaSecp256r1Sha256;
    if (nid == NID_secp384r1) scheme = tls::kSigEcdsaSecp384r1Sha384;
  }
  if (scheme == 0) return fail("unsupported private key: " + describe_key(key.get()));
  auto impl = std::make_shared<Impl>(Impl{std::move(key), *scheme_params(scheme)});
  return ServerSigningKey(std::move(impl), scheme);
}

std::expected<std::vector<std::uint8_t>, std::string> ServerSigningKey::sign_certificate_verify(
    std::span<const std::uint8_t> transcript_hash) const {
  const ErrorQueueGuard guard;
  const std::vector<std::uint8_t> content = certificate_verify_content(transcript_hash);
  EvpMdCtxPtr md_ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // EVP_DigestSignInit takes a non-const key but only adds a reference; the key is never changed.
  if (md_ctx == nullptr ||
      EVP_DigestSignInit(md_ctx.get(), &pctx, impl_->params.md, nullptr, impl_->key.get()) != 1 ||
      (impl_->params.rsa_pss && !set_pss(pctx, impl_->params.md))) {
    return fail("cannot set up CertificateVerify signing");
  }
  std::size_t sig_len = 0;
  if (EVP_DigestSign(md_ctx.get(), nullptr, &sig_len, content.data(), content.size()) != 1) {
    return fail("CertificateVerify signing failed");
  }
  std::vector<std::uint8_t> sig(sig_len);
  if (EVP_DigestSign(md_ctx.get(), sig.data(), &sig_len, content.data(), content.size()) != 1) {
    return fail("CertificateVerify signing failed");
  }
  sig.resize(sig_len);  // ECDSA's DER form is often shorter than the maximum
  return sig;
}

bool ServerSigningKey::matches_certificate(std::span<const std::uint8_t> cert_der) const {
  const ErrorQueueGuard guard;
  X509Ptr cert = parse_certificate(cert_der);
  if (cert == nullptr) return false;
  const EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  return pub != nullptr && EVP_PKEY_eq(pub, impl_->key.get()) == 1;
}

std::expected<std::vector<std::vector<std::uint8_t>>, std::string> load_certificate_chain(
    std::span<const std::uint8_t> pem_or_der) {
  const ErrorQueueGuard guard;
  std::vector<std::vector<std::uint8_t>> certs;
  if (!looks_like_pem(pem_or_der)) {
    if (parse_certificate(pem_or_der) == nullptr) return fail("certificate is not valid DER");
    certs.emplace_back(pem_or_der.begin(), pem_or_der.end());
    return certs;
  }
  BioPtr bio = memory_bio(pem_or_der);
  if (bio == nullptr) return fail("certificate file too large");
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const unsigned long e = ERR_peek_last_error();
      // Running out of blocks is the normal end; anything else is a damaged block.
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) break;
      return fail("malformed PEM block after certificate " + std::to_string(certs.size()));
    }
    const std::string_view block_name(name);
    std::span<const std::uint8_t> der(data, static_cast<std::size_t>(len));
    const bool is_cert = block_name == PEM_STRING_X509 || block_name == PEM_STRING_X509_OLD;
    const bool ok = !is_cert || parse_certificate(der) != nullptr;
    if (is_cert && ok) certs.emplace_back(der.begin(), der.end());
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!ok) return fail("certificate " + std::to_string(certs.size()) + " in PEM data does not parse");
  }
  if (certs.empty()) return fail("no certificate in PEM data");
  return certs;
}

}  // namespace ivek
