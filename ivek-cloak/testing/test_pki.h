// Test-only: certificates and keys made in memory for tests of the TLS handshake and its
// certificate checks. Every call draws fresh keys; nothing touches the file system. A failure
// inside OpenSSL is a broken test environment and aborts with a message.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ivek::testing {

enum class TestKeyType : std::uint8_t { kEcP256, kEcP384, kRsa2048 };

struct TestCertificate {
  std::vector<std::uint8_t> der;  // the certificate
  std::string key_pem;            // its private key, PKCS#8 PEM ("PRIVATE KEY")

  [[nodiscard]] std::string cert_pem() const;
  [[nodiscard]] std::span<const std::uint8_t> key_bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(key_pem.data()), key_pem.size()};
  }
};

struct LeafOptions {
  std::string dns_name{};                    // subjectAltName dNSName and subject CN; empty: neither
  std::string ip_address{};                  // subjectAltName iPAddress; empty: none
  std::int64_t not_before_offset = -3600;    // seconds relative to `now`
  std::int64_t not_after_offset = 30 * 86400;
  TestKeyType key_type = TestKeyType::kEcP256;
};

// A certificate authority with an EC P-256 key (CA:TRUE, keyCertSign), valid from an hour before
// `now` for ten years. Copies share the key.
class TestCa {
 public:
  TestCa(std::string_view common_name, std::int64_t now);

  [[nodiscard]] const TestCertificate& certificate() const noexcept { return cert_; }
  // A TLS server certificate (CA:FALSE, digitalSignature, serverAuth) signed by this CA.
  [[nodiscard]] TestCertificate issue_leaf(const LeafOptions& options, std::int64_t now) const;
  // A subordinate CA signed by this one, for chains with an intermediate.
  [[nodiscard]] TestCa issue_intermediate(std::string_view common_name, std::int64_t now) const;

  struct Key;

 private:
  TestCa(TestCertificate cert, std::shared_ptr<Key> key) : cert_(std::move(cert)), key_(std::move(key)) {}

  TestCertificate cert_;
  std::shared_ptr<Key> key_;
};

// A self-signed TLS server certificate (the server's own key signs it; CA:FALSE).
[[nodiscard]] TestCertificate make_self_signed_leaf(const LeafOptions& options, std::int64_t now);

// PEM text ("CERTIFICATE") of a DER certificate.
[[nodiscard]] std::string certificate_pem(std::span<const std::uint8_t> der);

}  // namespace ivek::testing
