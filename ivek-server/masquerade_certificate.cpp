#include "ivek-server/masquerade_certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>

#include "ivek-crypto/random.h"

namespace ivek {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

std::string openssl_failure(std::string_view what) {
  const unsigned long code = ERR_get_error();
  std::array<char, 256> reason{};
  if (code != 0) ERR_error_string_n(code, reason.data(), reason.size());
  ERR_clear_error();
  return "masquerade certificate: " + std::string(what) + (code != 0 ? std::string(": ") + reason.data() : "");
}

bool add_extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

std::expected<MasqueradeCertificate, std::string> make_masquerade_certificate(std::string_view domain,
                                                                             std::int64_t now_unix) {
  Owned<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return std::unexpected(openssl_failure("key generation"));

  Owned<X509> cert(X509_new());
  std::array<std::uint8_t, 16> serial{};
  random_bytes(serial);
  serial[0] &= 0x7f;  // a positive INTEGER
  Owned<BIGNUM> serial_bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  const std::string name(domain);
  X509_NAME* subject = cert ? X509_get_subject_name(cert.get()) : nullptr;
  const bool built =
      cert && serial_bn && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
      BN_to_ASN1_INTEGER(serial_bn.get(), X509_get_serialNumber(cert.get())) != nullptr &&
      X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -3600, &now_unix) != nullptr &&
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), 365, 0, &now_unix) != nullptr &&
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                                 -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), subject) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1 &&
      add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
      add_extension(cert.get(), NID_key_usage, "critical,digitalSignature") &&
      add_extension(cert.get(), NID_ext_key_usage, "serverAuth") &&
      add_extension(cert.get(), NID_subject_alt_name, "DNS:" + name) &&
      X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!built) return std::unexpected(openssl_failure("building the certificate"));

  const int der_len = i2d_X509(cert.get(), nullptr);
  if (der_len <= 0) return std::unexpected(openssl_failure("encoding the certificate"));
  std::vector<std::uint8_t> der(static_cast<std::size_t>(der_len));
  unsigned char* out = der.data();
  if (i2d_X509(cert.get(), &out) != der_len) return std::unexpected(openssl_failure("encoding the certificate"));

  // The signing key is handed over as PKCS#8 PEM, the form ServerSigningKey reads; the memory BIO
  // is cleared before it is freed.
  Owned<BIO> bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(openssl_failure("encoding the key"));
  }
  char* pem = nullptr;
  const long pem_len = BIO_get_mem_data(bio.get(), &pem);
  auto signing = ServerSigningKey::load({reinterpret_cast<const std::uint8_t*>(pem), static_cast<std::size_t>(pem_len)});
  if (!signing) return std::unexpected("masquerade certificate: " + signing.error());
  return MasqueradeCertificate{std::move(der), std::move(*signing)};
}

}  // namespace ivek
