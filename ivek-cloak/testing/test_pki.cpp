#include "ivek-cloak/testing/test_pki.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace ivek::testing {
namespace {

constexpr std::int64_t kCaLifetime = 10LL * 365 * 86400;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "test_pki: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const noexcept { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const noexcept { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

PkeyPtr generate_key(TestKeyType type) {
  EVP_PKEY* key = nullptr;
  switch (type) {
    case TestKeyType::kEcP256: key = EVP_EC_gen("P-256"); break;
    case TestKeyType::kEcP384: key = EVP_EC_gen("P-384"); break;
    case TestKeyType::kRsa2048: key = EVP_RSA_gen(2048); break;
  }
  require(key != nullptr, "key generation");
  return PkeyPtr(key);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  require(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey");
  return bio_text(bio.get());
}

std::vector<std::uint8_t> to_der(X509* cert) {
  const int len = i2d_X509(cert, nullptr);
  require(len > 0, "i2d_X509");
  std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  require(i2d_X509(cert, &p) == len, "i2d_X509");
  return der;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  require(ext != nullptr, "X509V3_EXT_conf_nid");
  require(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  X509_EXTENSION_free(ext);
}

struct Profile {
  std::string common_name;
  std::string san;  // "DNS:a,IP:b", or empty
  bool ca = false;
  std::int64_t not_before = 0;  // absolute Unix seconds
  std::int64_t not_after = 0;
};

// Builds and signs one certificate. `issuer` null means self-signed by `subject_key`.
X509Ptr build(const Profile& p, EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* issuer_key) {
  X509Ptr cert(X509_new());
  require(cert != nullptr, "X509_new");
  require(X509_set_version(cert.get(), X509_VERSION_3) == 1, "X509_set_version");

  BIGNUM* serial = BN_new();
  require(serial && BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr,
          "serial number");
  BN_free(serial);

  require(ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(p.not_before)) != nullptr &&
              ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(p.not_after)) != nullptr,
          "validity");

  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!p.common_name.empty()) {
    require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(p.common_name.c_str()), -1, -1,
                                       0) == 1,
            "subject CN");
  }
  require(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>("ivek test"), -1, -1, 0) == 1,
          "subject O");
  X509* issuer_cert = issuer != nullptr ? issuer : cert.get();
  require(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert)) == 1, "issuer name");
  require(X509_set_pubkey(cert.get(), subject_key) == 1, "X509_set_pubkey");

  add_ext(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) add_ext(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid:always");
  if (p.ca) {
    add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), issuer_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth");
  }
  if (!p.san.empty()) add_ext(cert.get(), issuer_cert, NID_subject_alt_name, p.san);

  require(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : subject_key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

Profile leaf_profile(const LeafOptions& o, std::int64_t now) {
  Profile p;
  p.common_name = o.dns_name;
  if (!o.dns_name.empty()) p.san = "DNS:" + o.dns_name;
  if (!o.ip_address.empty()) p.san += (p.san.empty() ? "IP:" : ",IP:") + o.ip_address;
  p.not_before = now + o.not_before_offset;
  p.not_after = now + o.not_after_offset;
  return p;
}

}  // namespace

struct TestCa::Key {
  PkeyPtr key;
  X509Ptr cert;
};

std::string TestCertificate::cert_pem() const { return certificate_pem(der); }

TestCa::TestCa(std::string_view common_name, std::int64_t now) {
  auto key = std::make_shared<Key>();
  key->key = generate_key(TestKeyType::kEcP256);
  const Profile p{std::string(common_name), "", true, now - 3600, now + kCaLifetime};
  key->cert = build(p, key->key.get(), nullptr, nullptr);
  cert_ = {to_der(key->cert.get()), key_pem(key->key.get())};
  key_ = std::move(key);
}

TestCertificate TestCa::issue_leaf(const LeafOptions& options, std::int64_t now) const {
  PkeyPtr key = generate_key(options.key_type);
  X509Ptr cert = build(leaf_profile(options, now), key.get(), key_->cert.get(), key_->key.get());
  return {to_der(cert.get()), key_pem(key.get())};
}

TestCa TestCa::issue_intermediate(std::string_view common_name, std::int64_t now) const {
  auto key = std::make_shared<Key>();
  key->key = generate_key(TestKeyType::kEcP256);
  const Profile p{std::string(common_name), "", true, now - 3600, now + kCaLifetime};
  key->cert = build(p, key->key.get(), key_->cert.get(), key_->key.get());
  TestCertificate cert{to_der(key->cert.get()), key_pem(key->key.get())};
  return TestCa(std::move(cert), std::move(key));
}

TestCertificate make_self_signed_leaf(const LeafOptions& options, std::int64_t now) {
  PkeyPtr key = generate_key(options.key_type);
  X509Ptr cert = build(leaf_profile(options, now), key.get(), nullptr, nullptr);
  return {to_der(cert.get()), key_pem(key.get())};
}

std::string certificate_pem(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  require(cert != nullptr, "d2i_X509");
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  require(bio && PEM_write_bio_X509(bio.get(), cert.get()) == 1, "PEM_write_bio_X509");
  return bio_text(bio.get());
}

}  // namespace ivek::testing
