// Server authentication for the TLS 1.3 handshake: X.509 path validation of the server's chain,
// the CertificateVerify signature (RFC 8446 §4.4.3) on the client side, and the matching signing
// key on the server side. Every failure is returned as a short reason text; the handshake wraps it
// into its own error. OpenSSL stays behind this interface.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ivek {

// What the server's certificate chain is checked against.
enum class CertificateTrust : std::uint8_t {
  kPublicRoots,  // the system's root store
  kPinned,       // one configured certificate, the only trust anchor
  kNone,         // no check at all
};

// How one upstream's server is authenticated, as configured.
struct CertificateCheck {
  CertificateTrust trust = CertificateTrust::kPublicRoots;
  std::vector<std::uint8_t> pinned_der;  // the only trust anchor when trust == kPinned
};

// The public key of the end-entity certificate of a chain that CertificateVerifier::verify_chain
// accepted: what the server's CertificateVerify must be signed with. Cheap to copy (copies share
// the key); thread-safe.
class ServerPublicKey {
 public:
  // Checks a TLS 1.3 server CertificateVerify (RFC 8446 §4.4.3): `signature` by this key over 64
  // spaces, "TLS 1.3, server CertificateVerify", 0x00 and `transcript_hash`. Accepted schemes:
  // 0x0403 ecdsa_secp256r1_sha256 and 0x0503 ecdsa_secp384r1_sha384 (the key must be on that
  // curve), 0x0804/0x0805/0x0806 rsa_pss_rsae_sha256/384/512 (an rsaEncryption key; salt length
  // equal to the hash length). Any other scheme, a key that does not fit the scheme, a key OpenSSL
  // cannot read or a bad signature is an error with a reason text.
  [[nodiscard]] std::expected<void, std::string> verify_certificate_verify(
      std::uint16_t scheme, std::span<const std::uint8_t> signature,
      std::span<const std::uint8_t> transcript_hash) const;

 private:
  friend class CertificateVerifier;
  struct Impl;
  explicit ServerPublicKey(std::shared_ptr<const Impl> impl) noexcept : impl_(std::move(impl)) {}

  std::shared_ptr<const Impl> impl_;
};

// One upstream's certificate check, prepared once from its CertificateCheck (the pinned anchor
// parsed and put in a store of its own, or the shared public root store looked up) and then used
// by every handshake to that upstream. It remembers the last few certificates the server presented,
// parsed, so a chain seen before is not decoded again. Thread-safe: any number of handshakes on any
// threads may call verify_chain on one verifier at the same time (the remembered certificates sit
// behind a mutex held only to look one up or replace one).
class CertificateVerifier {
 public:
  // The verifier for `check`, or nullptr for CertificateTrust::kNone (no check at all).
  //
  // kPublicRoots trusts OpenSSL's default bundle file (SSL_CERT_FILE when set), and every file of
  // its certificate directory (SSL_CERT_DIR) as well when the bundle cannot be read; that store is
  // loaded once per process, completely, by the first verifier that needs it, and shared. kPinned
  // makes `check.pinned_der` the only anchor; it may be the end-entity certificate itself or any
  // issuer in its path. Never fails: a pinned certificate that does not parse, or a root store
  // that cannot be loaded, makes every verify_chain fail with that reason ("pinned certificate is
  // not a valid DER certificate", "system root store unavailable"), so a broken setting shows up
  // as a failed server check.
  [[nodiscard]] static std::shared_ptr<const CertificateVerifier> create(const CertificateCheck& check);

  ~CertificateVerifier();
  CertificateVerifier(const CertificateVerifier&) = delete;
  CertificateVerifier& operator=(const CertificateVerifier&) = delete;

  [[nodiscard]] CertificateTrust trust() const noexcept;

  // Validates `chain_der` (end-entity certificate first, DER, intermediates in any order after it)
  // for `server_name` at `now_unix` (Unix seconds, UTC), for the TLS server purpose, and returns
  // the end-entity certificate's public key for the CertificateVerify check. Each certificate is
  // parsed at most once, and not at all when the same bytes were presented recently.
  //
  // `server_name` is matched as a DNS name, or as an IP address when it is an IPv4 or IPv6
  // literal. Errors are the validator's reason, e.g. "certificate has expired", "hostname
  // mismatch", "unable to get local issuer certificate", "server sent empty certificate chain",
  // "bad certificate encoding at chain position <i>".
  [[nodiscard]] std::expected<ServerPublicKey, std::string> verify_chain(
      std::span<const std::span<const std::uint8_t>> chain_der, std::string_view server_name,
      std::int64_t now_unix) const;

 private:
  struct Impl;
  explicit CertificateVerifier(std::unique_ptr<const Impl> impl) noexcept;

  std::unique_ptr<const Impl> impl_;
};

// A server's private key and the one CertificateVerify scheme that fits it: 0x0403 for an EC
// P-256 key, 0x0503 for P-384, 0x0804 (rsa_pss_rsae_sha256) for RSA. Cheap to copy (copies share
// the key); signing is thread-safe.
class ServerSigningKey {
 public:
  // Loads a PEM ("PRIVATE KEY", "EC PRIVATE KEY", "RSA PRIVATE KEY") or DER (PKCS#8 or the
  // traditional form) private key. Encrypted keys, other key types and other curves are errors.
  [[nodiscard]] static std::expected<ServerSigningKey, std::string> load(std::span<const std::uint8_t> pem_or_der);

  [[nodiscard]] std::uint16_t scheme() const noexcept { return scheme_; }

  // The CertificateVerify signature over `transcript_hash` with scheme().
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> sign_certificate_verify(
      std::span<const std::uint8_t> transcript_hash) const;

  // True when `cert_der` parses and carries this key's public half (a start-up check that the
  // configured key and certificate belong together).
  [[nodiscard]] bool matches_certificate(std::span<const std::uint8_t> cert_der) const;

 private:
  struct Impl;
  ServerSigningKey(std::shared_ptr<const Impl> impl, std::uint16_t scheme) noexcept
      : impl_(std::move(impl)), scheme_(scheme) {}

  std::shared_ptr<const Impl> impl_;
  std::uint16_t scheme_ = 0;
};

// The certificates of a PEM bundle (every "CERTIFICATE" block, in file order) or of one DER
// certificate, each as DER; for a server's certificate file. Errors: no certificate found, or a
// block that does not parse.
[[nodiscard]] std::expected<std::vector<std::vector<std::uint8_t>>, std::string> load_certificate_chain(
    std::span<const std::uint8_t> pem_or_der);

}  // namespace ivek
