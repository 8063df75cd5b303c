#include "ivek-cloak/tls/tls_certificate.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/x509_vfy.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ivek-base/hex.h"
#include "ivek-cloak/testing/temp_dir.h"
#include "ivek-cloak/testing/test_pki.h"
#include "ivek-crypto/hash.h"

extern char** environ;

namespace ivek {
namespace {

namespace fs = std::filesystem;
using testing::LeafOptions;
using testing::TempDir;
using testing::TestCa;
using testing::TestCertificate;
using testing::TestKeyType;
using Der = std::vector<std::uint8_t>;

constexpr std::int64_t kDay = 86400;
const std::int64_t kNow = static_cast<std::int64_t>(std::time(nullptr));

// The public root store is loaded once per process from OpenSSL's default locations. Before any
// test runs, point those at a bundle holding only this test root, so "public roots" tests are
// hermetic and the machine's own roots play no part. A second root sits in the certificate
// directory, which counts only when the bundle file yields nothing.
class PublicRootsEnvironment : public ::testing::Environment {
 public:
  static const TestCa& root() { return *root_; }
  static const TestCa& directory_root() { return *directory_root_; }
  static fs::path directory() { return dir_->path() / "certs"; }

  void SetUp() override {
    root_ = new TestCa("ivek test public root", kNow);
    directory_root_ = new TestCa("ivek test directory root", kNow);
    dir_ = new TempDir;
    const fs::path bundle = dir_->write("roots.pem", root_->certificate().cert_pem());
    fs::create_directory(directory());
    dir_->write("certs/directory-root.pem", directory_root_->certificate().cert_pem());
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    ::setenv("SSL_CERT_DIR", directory().c_str(), 1);
  }
  void TearDown() override {
    delete dir_;
    delete directory_root_;
    delete root_;
  }

 private:
  static inline TestCa* root_ = nullptr;
  static inline TestCa* directory_root_ = nullptr;
  static inline TempDir* dir_ = nullptr;
};
[[maybe_unused]] ::testing::Environment* const kRootsEnv =
    ::testing::AddGlobalTestEnvironment(new PublicRootsEnvironment);

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The exact text OpenSSL uses for a verification error (its wording changes between releases).
std::string x509_reason(int code) { return X509_verify_cert_error_string(code); }

// ---- chain validation --------------------------------------------------------------------------

struct ChainCase {
  const char* what;
  CertificateTrust trust;
  Der pinned;
  std::vector<Der> chain;
  std::string server_name;
  std::int64_t now;
  std::string error;  // empty: must pass
};

void run_chain_cases(const std::vector<ChainCase>& cases) {
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto verifier = CertificateVerifier::create({c.trust, c.pinned});
    if (c.trust == CertificateTrust::kNone) {
      // No verifier, so the handshake never looks at the chain.
      EXPECT_EQ(verifier, nullptr);
      EXPECT_TRUE(c.error.empty());
      continue;
    }
    ASSERT_NE(verifier, nullptr);
    EXPECT_EQ(verifier->trust(), c.trust);
    std::vector<std::span<const std::uint8_t>> chain(c.chain.begin(), c.chain.end());
    const auto result = verifier->verify_chain(chain, c.server_name, c.now);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(TlsCertificateChain, PublicRoots) {
  const TestCa& root = PublicRootsEnvironment::root();
  const TestCa intermediate = root.issue_intermediate("ivek test intermediate", kNow);
  const TestCa stranger("unknown CA", kNow);
  const Der leaf = root.issue_leaf({.dns_name = "upstream.test"}, kNow).der;
  const Der rsa_leaf = root.issue_leaf({.dns_name = "upstream.test", .key_type = TestKeyType::kRsa2048}, kNow).der;
  const Der via_intermediate = intermediate.issue_leaf({.dns_name = "upstream.test"}, kNow).der;
  const Der expired =
      root.issue_leaf({.dns_name = "upstream.test", .not_before_offset = -30 * kDay, .not_after_offset = -kDay}, kNow)
          .der;
  const Der ip_leaf = root.issue_leaf({.ip_address = "127.0.0.1"}, kNow).der;
  const Der foreign = stranger.issue_leaf({.dns_name = "upstream.test"}, kNow).der;
  const Der from_directory_root =
      PublicRootsEnvironment::directory_root().issue_leaf({.dns_name = "upstream.test"}, kNow).der;
  const Der self_signed = testing::make_self_signed_leaf({.dns_name = "upstream.test"}, kNow).der;
  const Der& root_der = root.certificate().der;
  const auto pub = CertificateTrust::kPublicRoots;
  const std::string no_issuer = x509_reason(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);

  run_chain_cases({
      {"leaf issued by a trusted root", pub, {}, {leaf}, "upstream.test", kNow, ""},
      {"RSA leaf", pub, {}, {rsa_leaf}, "upstream.test", kNow, ""},
      {"server also sends the root", pub, {}, {leaf, root_der}, "upstream.test", kNow, ""},
      {"leaf with its intermediate", pub, {}, {via_intermediate, intermediate.certificate().der}, "upstream.test",
       kNow, ""},
      {"intermediate missing", pub, {}, {via_intermediate}, "upstream.test", kNow, no_issuer},
      {"wrong host name", pub, {}, {leaf}, "other.test", kNow, "hostname mismatch"},
      {"sub-domain of the certified name", pub, {}, {leaf}, "a.upstream.test", kNow, "hostname mismatch"},
      {"unknown issuer", pub, {}, {foreign}, "upstream.test", kNow, no_issuer},
      {"root only in the certificate directory", pub, {}, {from_directory_root}, "upstream.test", kNow, no_issuer},
      {"self-signed leaf", pub, {}, {self_signed}, "upstream.test", kNow,
       x509_reason(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)},
      {"expired", pub, {}, {expired}, "upstream.test", kNow, "certificate has expired"},
      // The caller's clock decides, not the system's: the leaf is valid now but not in 60 days or
      // two days ago.
      {"checked after its validity", pub, {}, {leaf}, "upstream.test", kNow + 60 * kDay, "certificate has expired"},
      {"checked before its validity", pub, {}, {leaf}, "upstream.test", kNow - 2 * kDay,
       "certificate is not yet valid"},
      {"IP literal matched against an iPAddress entry", pub, {}, {ip_leaf}, "127.0.0.1", kNow, ""},
      {"IP literal against a DNS-only leaf", pub, {}, {leaf}, "127.0.0.1", kNow, "IP address mismatch"},
  });
}

// Without a usable bundle file the certificate directory is read. The store is loaded once per
// process, so the check runs in a fresh one: the threadsafe death-test style re-executes this
// binary for the statement.
TEST(TlsCertificateChain, CertificateDirectoryWhenTheBundleFileIsMissing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto check = [] {
    ::setenv("SSL_CERT_FILE", (PublicRootsEnvironment::directory() / "missing.pem").c_str(), 1);
    const auto verifier = CertificateVerifier::create({CertificateTrust::kPublicRoots, {}});
    const auto verifies = [&](const TestCa& root) {
      const Der leaf = root.issue_leaf({.dns_name = "upstream.test"}, kNow).der;
      const std::span<const std::uint8_t> chain[] = {leaf};
      return verifier->verify_chain(chain, "upstream.test", kNow).has_value();
    };
    const bool right = verifies(PublicRootsEnvironment::directory_root()) && !verifies(PublicRootsEnvironment::root());
    std::exit(right ? 0 : 1);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

TEST(TlsCertificateChain, PinnedCertificateIsTheOnlyAnchor) {
  const TestCa& public_root = PublicRootsEnvironment::root();
  const TestCa ca("private CA", kNow);
  const Der ca_der = ca.certificate().der;
  const Der leaf = ca.issue_leaf({.dns_name = "upstream.test"}, kNow).der;
  const Der sibling = ca.issue_leaf({.dns_name = "upstream.test"}, kNow).der;
  const Der self_signed = testing::make_self_signed_leaf({.dns_name = "upstream.test"}, kNow).der;
  const Der other_self_signed = testing::make_self_signed_leaf({.dns_name = "upstream.test"}, kNow).der;
  const Der publicly_trusted = public_root.issue_leaf({.dns_name = "upstream.test"}, kNow).der;
  const auto pin = CertificateTrust::kPinned;
  const std::string no_issuer = x509_reason(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);

  run_chain_cases({
      {"pinned self-signed leaf", pin, self_signed, {self_signed}, "upstream.test", kNow, ""},
      {"pinned CA-issued leaf, CA unknown", pin, leaf, {leaf}, "upstream.test", kNow, ""},
      {"pinned leaf, server also sends its CA", pin, leaf, {leaf, ca_der}, "upstream.test", kNow, ""},
      {"pinned CA, chain with the CA", pin, ca_der, {leaf, ca_der}, "upstream.test", kNow, ""},
      {"pinned CA, leaf alone", pin, ca_der, {leaf}, "upstream.test", kNow, ""},
      // Pinning a leaf trusts that certificate, not its issuer's other certificates.
      {"pinned leaf, sibling presented", pin, leaf, {sibling}, "upstream.test", kNow, no_issuer},
      {"different pinned certificate", pin, other_self_signed, {leaf}, "upstream.test", kNow, no_issuer},
      {"different pinned self-signed certificate", pin, other_self_signed, {self_signed}, "upstream.test", kNow,
       x509_reason(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)},
      // With a pin the system roots are out of play.
      {"publicly trusted leaf under a pin", pin, ca_der, {publicly_trusted}, "upstream.test", kNow, no_issuer},
      {"pinned leaf, wrong host name", pin, leaf, {leaf}, "other.test", kNow, "hostname mismatch"},
      {"pinned leaf, checked after its validity", pin, leaf, {leaf}, "upstream.test", kNow + 60 * kDay,
       "certificate has expired"},
  });
}

TEST(TlsCertificateChain, MalformedInputFailsCleanly) {
  const TestCa& root = PublicRootsEnvironment::root();
  const Der leaf = root.issue_leaf({.dns_name = "upstream.test"}, kNow).der;
  const Der self_signed = testing::make_self_signed_leaf({.dns_name = "upstream.test"}, kNow).der;
  const Der truncated(leaf.begin(), leaf.end() - 1);
  Der trailing = leaf;
  trailing.push_back(0);
  const Der garbage{0x30, 0x82, 0xff, 0xff, 0x01, 0x02};
  const auto pub = CertificateTrust::kPublicRoots;
  const auto pin = CertificateTrust::kPinned;
  const auto none = CertificateTrust::kNone;

  run_chain_cases({
      {"empty chain", pub, {}, {}, "upstream.test", kNow, "server sent empty certificate chain"},
      {"empty chain, pinned", pin, self_signed, {}, "upstream.test", kNow, "server sent empty certificate chain"},
      {"garbage leaf", pub, {}, {garbage}, "upstream.test", kNow, "bad certificate encoding at chain position 0"},
      {"empty leaf", pub, {}, {Der{}}, "upstream.test", kNow, "bad certificate encoding at chain position 0"},
      {"truncated leaf", pub, {}, {truncated}, "upstream.test", kNow, "bad certificate encoding at chain position 0"},
      {"trailing byte after the leaf", pub, {}, {trailing}, "upstream.test", kNow,
       "bad certificate encoding at chain position 0"},
      {"garbage intermediate", pub, {}, {leaf, garbage}, "upstream.test", kNow,
       "bad certificate encoding at chain position 1"},
      {"garbage pinned certificate", pin, garbage, {self_signed}, "upstream.test", kNow,
       "pinned certificate is not a valid DER certificate"},
      // OpenSSL treats an empty expected host as "no host check"; it must fail instead.
      {"empty server name", pub, {}, {leaf}, "", kNow, "empty server name"},
      {"NUL inside the server name", pub, {}, {leaf}, std::string("upstream.test\0.evil", 19), kNow,
       "invalid server name"},
      {"no check: self-signed", none, {}, {self_signed}, "upstream.test", kNow, ""},
      {"no check: garbage and wrong name", none, {}, {garbage}, "other.test", kNow, ""},
      {"no check: empty chain", none, {}, {}, "upstream.test", kNow, ""},
  });
}

// A verifier reuses the certificates it parsed for recent chains. Only the very same bytes may be
// reused: a copy of a seen certificate with its signature altered must be checked afresh, and
// certificates pushed out by newer ones still verify when they come back.
TEST(TlsCertificateChain, RepeatedChainsThroughOneVerifier) {
  const TestCa ca("repeat CA", kNow);
  const auto verifier = CertificateVerifier::create({CertificateTrust::kPinned, ca.certificate().der});
  ASSERT_NE(verifier, nullptr);
  std::vector<Der> leaves;
  for (int i = 0; i < 12; ++i) leaves.push_back(ca.issue_leaf({.dns_name = "upstream.test"}, kNow).der);
  // The certificate ends with its signature; a byte inside it changes nothing else.
  Der altered = leaves[0];
  altered[altered.size() - 10] ^= 0x01;
  const Der self_signed = testing::make_self_signed_leaf({.dns_name = "upstream.test"}, kNow).der;
  const std::string bad_signature = x509_reason(X509_V_ERR_CERT_SIGNATURE_FAILURE);

  struct Step {
    const char* what;
    const Der& cert;
    std::string server_name;
    std::string error;  // empty: must pass
  };
  std::vector<Step> steps{
      {"first sight", leaves[0], "upstream.test", ""},
      {"same bytes again", leaves[0], "upstream.test", ""},
      {"seen certificate, signature altered", altered, "upstream.test", bad_signature},
      {"seen certificate, other name", leaves[0], "other.test", "hostname mismatch"},
      {"a stranger", self_signed, "upstream.test", x509_reason(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)},
  };
  for (std::size_t i = 1; i < leaves.size(); ++i) steps.push_back({"newer certificate", leaves[i], "upstream.test", ""});
  steps.push_back({"first certificate back after the others", leaves[0], "upstream.test", ""});
  steps.push_back({"altered copy again", altered, "upstream.test", bad_signature});

  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const std::span<const std::uint8_t> chain[] = {step.cert};
    const auto result = verifier->verify_chain(chain, step.server_name, kNow);
    if (step.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), step.error);
    }
  }
}

// One verifier serves every handshake to its upstream, on whatever threads they run: concurrent
// checks of good and bad chains through the same verifiers must each get their own answer.
TEST(TlsCertificateChain, VerifiersSharedByConcurrentHandshakes) {
  const TestCa& public_root = PublicRootsEnvironment::root();
  const TestCa ca("shared private CA", kNow);
  const TestCa stranger("stranger CA", kNow);
  const TestCertificate pinned_leaf = ca.issue_leaf({.dns_name = "upstream.test"}, kNow);
  const TestCertificate public_leaf = public_root.issue_leaf({.dns_name = "upstream.test"}, kNow);
  const Der foreign = stranger.issue_leaf({.dns_name = "upstream.test"}, kNow).der;
  const std::string no_issuer = x509_reason(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  const Der hash(32, 0x17);

  struct Upstream {
    std::shared_ptr<const CertificateVerifier> verifier;
    const TestCertificate& leaf;
    std::uint16_t scheme = 0;
    Der signature;
  };
  std::vector<Upstream> upstreams{
      {CertificateVerifier::create({CertificateTrust::kPinned, ca.certificate().der}), pinned_leaf, 0, {}},
      {CertificateVerifier::create({CertificateTrust::kPublicRoots, {}}), public_leaf, 0, {}},
  };
  for (Upstream& u : upstreams) {
    const auto key = ServerSigningKey::load(u.leaf.key_bytes());
    ASSERT_TRUE(key.has_value()) << key.error();
    u.scheme = key->scheme();
    u.signature = *key->sign_certificate_verify(hash);
  }

  constexpr int kThreads = 4;
  constexpr int kRounds = 24;
  std::atomic<int> wrong_answers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const Upstream& u = upstreams[static_cast<std::size_t>(i % 2)];
        // Genuine server, a stranger's certificate, or the genuine one under another name.
        const int kind = (i / 2 + t) % 3;
        const std::span<const std::uint8_t> chain[] = {kind == 1 ? std::span<const std::uint8_t>(foreign) : u.leaf.der};
        const auto key = u.verifier->verify_chain(chain, kind == 2 ? "other.test" : "upstream.test", kNow);
        bool right = false;
        if (kind == 0) right = key.has_value() && key->verify_certificate_verify(u.scheme, u.signature, hash);
        if (kind == 1) right = !key.has_value() && key.error() == no_issuer;
        if (kind == 2) right = !key.has_value() && key.error() == "hostname mismatch";
        if (!right) wrong_answers.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong_answers.load(), 0);
}

// ---- CertificateVerify -------------------------------------------------------------------------

// The key of `cert`, obtained as the handshake obtains it: from a chain check, here with the
// certificate itself as the pinned anchor.
std::expected<ServerPublicKey, std::string> key_of(const Der& cert, std::string_view server_name,
                                                   std::int64_t now = kNow) {
  const auto verifier = CertificateVerifier::create({CertificateTrust::kPinned, cert});
  const std::span<const std::uint8_t> chain[] = {cert};
  return verifier->verify_chain(chain, server_name, now);
}

// Checks a CertificateVerify against `cert`'s key, as the handshake does after the chain check.
std::expected<void, std::string> check_signature(const Der& cert, std::string_view server_name, std::uint16_t scheme,
                                                 std::span<const std::uint8_t> sig, std::span<const std::uint8_t> hash,
                                                 std::int64_t now = kNow) {
  const auto key = key_of(cert, server_name, now);
  if (!key) return std::unexpected(key.error());
  return key->verify_certificate_verify(scheme, sig, hash);
}

// RFC 8446 §4.4.3, written out here independently of the unit under test.
Der signed_content(std::span<const std::uint8_t> transcript_hash) {
  Der out(64, 0x20);
  const std::string_view context = "TLS 1.3, server CertificateVerify";
  out.insert(out.end(), context.begin(), context.end());
  out.push_back(0);
  out.insert(out.end(), transcript_hash.begin(), transcript_hash.end());
  return out;
}

TEST(TlsCertificateVerify, SignAndVerifyPerKeyType) {
  const TestCa& root = PublicRootsEnvironment::root();
  struct KeyCase {
    const char* what;
    TestKeyType type;
    std::uint16_t scheme;
  };
  const Der hash32(32, 0x5a);
  const Der hash48(48, 0xa5);
  for (const KeyCase& k : {KeyCase{"P-256", TestKeyType::kEcP256, 0x0403},
                           KeyCase{"P-384", TestKeyType::kEcP384, 0x0503},
                           KeyCase{"RSA", TestKeyType::kRsa2048, 0x0804}}) {
    SCOPED_TRACE(k.what);
    const TestCertificate cert = root.issue_leaf({.dns_name = "upstream.test", .key_type = k.type}, kNow);
    const auto key = ServerSigningKey::load(cert.key_bytes());
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(key->scheme(), k.scheme);
    EXPECT_TRUE(key->matches_certificate(cert.der));
    EXPECT_FALSE(key->matches_certificate(root.certificate().der));

    for (const Der& hash : {hash32, hash48}) {
      const auto sig = key->sign_certificate_verify(hash);
      ASSERT_TRUE(sig.has_value()) << sig.error();
      const auto ok = check_signature(cert.der, "upstream.test", k.scheme, *sig, hash);
      EXPECT_TRUE(ok.has_value()) << ok.error();

      Der flipped = *sig;
      flipped[flipped.size() / 2] ^= 0x01;
      Der other_hash = hash;
      other_hash.back() ^= 0x80;
      const Der other_key_cert = root.issue_leaf({.dns_name = "upstream.test", .key_type = k.type}, kNow).der;
      struct Bad {
        const char* what;
        const Der& cert;
        const Der& sig;
        const Der& hash;
      };
      const Der empty;
      for (const Bad& b : {Bad{"flipped bit", cert.der, flipped, hash},
                           Bad{"other transcript hash", cert.der, *sig, other_hash},
                           Bad{"certificate with another key", other_key_cert, *sig, hash},
                           Bad{"empty signature", cert.der, empty, hash}}) {
        SCOPED_TRACE(b.what);
        const auto bad = check_signature(b.cert, "upstream.test", k.scheme, b.sig, b.hash);
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error(), "CertificateVerify signature invalid");
      }
    }
  }
}

TEST(TlsCertificateVerify, SchemeMustFitTheKey) {
  const TestCa& root = PublicRootsEnvironment::root();
  const Der p256 = root.issue_leaf({.dns_name = "a.test"}, kNow).der;
  const Der p384 = root.issue_leaf({.dns_name = "a.test", .key_type = TestKeyType::kEcP384}, kNow).der;
  const Der rsa = root.issue_leaf({.dns_name = "a.test", .key_type = TestKeyType::kRsa2048}, kNow).der;
  const Der sig(72, 0x30);
  const Der hash(32, 1);
  struct Case {
    const char* what;
    const Der& cert;
    std::uint16_t scheme;
    std::string error;
  };
  for (const Case& c : {
           Case{"ECDSA scheme, RSA key", rsa, 0x0403, "signature scheme 0x0403 does not fit the server's RSA key"},
           Case{"RSA-PSS scheme, EC key", p256, 0x0804,
                "signature scheme 0x0804 does not fit the server's EC key on prime256v1"},
           // RFC 8446 §4.2.3 ties each ECDSA scheme to its curve.
           Case{"P-384 scheme, P-256 key", p256, 0x0503,
                "signature scheme 0x0503 does not fit the server's EC key on prime256v1"},
           Case{"P-256 scheme, P-384 key", p384, 0x0403,
                "signature scheme 0x0403 does not fit the server's EC key on secp384r1"},
           // PKCS#1 v1.5 is not allowed in a TLS 1.3 CertificateVerify (RFC 8446 §4.2.3).
           Case{"rsa_pkcs1_sha256", rsa, 0x0401, "unsupported CertificateVerify signature scheme 0x0401"},
           Case{"ed25519", p256, 0x0807, "unsupported CertificateVerify signature scheme 0x0807"},
           Case{"rsa_pss_pss_sha256", rsa, 0x0809, "unsupported CertificateVerify signature scheme 0x0809"},
           Case{"garbage certificate", Der{1, 2, 3}, 0x0403, "bad certificate encoding at chain position 0"},
       }) {
    SCOPED_TRACE(c.what);
    const auto r = check_signature(c.cert, "a.test", c.scheme, sig, hash);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

// The server's CertificateVerify of the RFC 8448 §3 trace, checked against that trace's own
// certificate and transcript.
TEST(TlsCertificateVerify, Rfc8448Trace) {
  const char* src = std::getenv("IVEK_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "IVEK_SOURCE_DIR is not set";
  std::ifstream in(fs::path(src) / "ivek-crypto/testdata/rfc8448_simple_1rtt.json");
  ASSERT_TRUE(in) << "RFC 8448 trace not found";
  const nlohmann::json trace = nlohmann::json::parse(in);
  auto field = [&](const char* name) { return *from_hex(trace.at(name).get<std::string>()); };

  Der transcript;
  for (const char* msg : {"client_hello", "server_hello", "encrypted_extensions", "certificate"}) {
    const Der m = field(msg);
    transcript.insert(transcript.end(), m.begin(), m.end());
  }
  const auto hash = sha256(transcript);
  // Certificate: 4-byte header, empty context, 3-byte list length, 3-byte entry length, the DER.
  const Der certificate = field("certificate");
  const std::size_t cert_len = (std::size_t{certificate[8]} << 16) | (std::size_t{certificate[9]} << 8) |
                               certificate[10];
  const Der leaf(certificate.begin() + 11, certificate.begin() + 11 + static_cast<std::ptrdiff_t>(cert_len));
  // CertificateVerify: 4-byte header, scheme, 2-byte signature length, the signature.
  const Der verify = field("certificate_verify");
  const std::uint16_t scheme = static_cast<std::uint16_t>((verify[4] << 8) | verify[5]);
  const Der sig(verify.begin() + 8, verify.end());
  ASSERT_EQ(scheme, 0x0804);

  // The trace's certificate (CN "rsa", no subjectAltName, valid 2016-07-30 to 2026-07-30) as a pin.
  const std::int64_t jan_2020 = 1577836800;
  const std::int64_t jan_2027 = 1798761600;
  const auto ok = check_signature(leaf, "rsa", scheme, sig, hash, jan_2020);
  EXPECT_TRUE(ok.has_value()) << ok.error();
  Der wrong_hash(hash.begin(), hash.end());
  wrong_hash[0] ^= 1;
  EXPECT_FALSE(check_signature(leaf, "rsa", scheme, sig, wrong_hash, jan_2020).has_value());
  // The same signature under a scheme with another hash must not pass.
  EXPECT_FALSE(check_signature(leaf, "rsa", 0x0805, sig, hash, jan_2020).has_value());

  run_chain_cases({
      {"RFC 8448 certificate pinned", CertificateTrust::kPinned, leaf, {leaf}, "rsa", jan_2020, ""},
      {"RFC 8448 certificate after it expired", CertificateTrust::kPinned, leaf, {leaf}, "rsa", jan_2027,
       "certificate has expired"},
  });
}

// ---- against the openssl command-line tool -----------------------------------------------------

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs `openssl <args>` with both outputs sent to `log`; returns its exit status, or -1.
int openssl(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

Der read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_text(const fs::path& p) {
  const Der d = read_file(p);
  return {d.begin(), d.end()};
}

class TlsCertificateOpenssl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("openssl")) GTEST_SKIP() << "the openssl tool is not installed; cross-checks skipped";
  }
  // Runs openssl and fails the test with its output when it does not exit with 0.
  void run(const std::vector<std::string>& args) {
    const fs::path log = dir_.path() / "openssl.log";
    std::filesystem::remove(log);
    ASSERT_EQ(openssl(args, log), 0) << read_text(log);
  }
  fs::path file(const std::string& name) const { return dir_.path() / name; }

  TempDir dir_;
};

// Keys in every form the openssl tool writes them, loaded and used; keys we do not serve refused.
TEST_F(TlsCertificateOpenssl, KeyFormats) {
  struct KeyCase {
    const char* what;
    std::vector<std::string> make;  // writes "key" in the temp directory; "{}" is replaced by its path
    int scheme;                     // 0: load must fail
  };
  const std::vector<KeyCase> cases{
      {"PKCS#8 PEM, P-256", {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "{}"},
       0x0403},
      {"traditional EC PEM, P-384",
       {"ecparam", "-name", "secp384r1", "-genkey", "-noout", "-out", "{}"}, 0x0503},
      {"traditional RSA PEM", {"genrsa", "-traditional", "-out", "{}", "2048"}, 0x0804},
      {"PKCS#8 DER, RSA", {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-outform", "DER",
                           "-out", "{}"}, 0x0804},
      {"traditional EC DER, P-256",
       {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-outform", "DER", "-out", "{}"}, 0x0403},
      // A passphrase-protected key is refused without prompting on the terminal.
      {"encrypted PKCS#8 PEM",
       {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-aes-128-cbc", "-pass", "pass:secret",
        "-out", "{}"}, 0},
      {"P-521", {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521", "-out", "{}"}, 0},
      {"Ed25519", {"genpkey", "-algorithm", "ED25519", "-out", "{}"}, 0},
      {"RSASSA-PSS key", {"genpkey", "-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "{}"}, 0},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.make;
    for (std::string& a : args) {
      if (a == "{}") a = file("key").string();
    }
    run(args);
    const Der bytes = read_file(file("key"));
    const auto key = ServerSigningKey::load(bytes);
    if (c.scheme == 0) {
      EXPECT_FALSE(key.has_value());
      continue;
    }
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(key->scheme(), c.scheme);
  }
  for (const std::string_view junk : {"", "not a key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}) {
    EXPECT_FALSE(ServerSigningKey::load(bytes_of(junk)).has_value()) << junk;
  }
}

// A self-signed certificate made by `openssl req`, the way an operator makes one (CA:TRUE by the
// tool's defaults), pinned; its key signs and the tool checks our signature and we check the
// tool's, for every scheme we accept.
TEST_F(TlsCertificateOpenssl, SignaturesCrossChecked) {
  struct Scheme {
    std::uint16_t code;
    std::vector<std::string> genkey;
    std::string digest;
    bool pss;
  };
  const std::vector<Scheme> schemes{
      {0x0403, {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}, "-sha256", false},
      {0x0503, {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}, "-sha384", false},
      {0x0804, {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}, "-sha256", true},
      {0x0805, {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}, "-sha384", true},
      {0x0806, {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}, "-sha512", true},
  };
  const Der hash(48, 0x42);
  const fs::path content = dir_.write("content", signed_content(hash));
  for (const Scheme& s : schemes) {
    SCOPED_TRACE(s.digest + (s.pss ? " RSA-PSS" : " ECDSA"));
    std::vector<std::string> gen = s.genkey;
    gen.insert(gen.end(), {"-out", file("key.pem").string()});
    run(gen);
    run({"req", "-x509", "-new", "-key", file("key.pem").string(), "-subj", "/CN=cli.test", "-addext",
         "subjectAltName=DNS:cli.test", "-days", "2", "-outform", "DER", "-out", file("cert.der").string()});
    const Der cert = read_file(file("cert.der"));
    // The tool dates the certificate from the moment it ran, after kNow was taken.
    const auto cert_key = key_of(cert, "cli.test", kNow + 3600);
    ASSERT_TRUE(cert_key.has_value()) << cert_key.error();

    std::vector<std::string> sigopts;
    if (s.pss) sigopts = {"-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:digest"};

    // The tool signs, we verify.
    std::vector<std::string> sign{"dgst", s.digest, "-sign", file("key.pem").string()};
    sign.insert(sign.end(), sigopts.begin(), sigopts.end());
    sign.insert(sign.end(), {"-out", file("tool.sig").string(), content.string()});
    run(sign);
    const auto ok = cert_key->verify_certificate_verify(s.code, read_file(file("tool.sig")), hash);
    EXPECT_TRUE(ok.has_value()) << ok.error();

    // We sign (0x0403, 0x0503 and 0x0804 are the schemes a key of ours signs with), the tool
    // verifies; with "saltlen:digest" it insists on a salt as long as the hash.
    const auto key = ServerSigningKey::load(read_file(file("key.pem")));
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_TRUE(key->matches_certificate(cert));
    if (key->scheme() == s.code) {
      const auto sig = key->sign_certificate_verify(hash);
      ASSERT_TRUE(sig.has_value()) << sig.error();
      dir_.write("ours.sig", *sig);
      std::vector<std::string> check{"dgst", s.digest, "-prverify", file("key.pem").string()};
      check.insert(check.end(), sigopts.begin(), sigopts.end());
      check.insert(check.end(), {"-signature", file("ours.sig").string(), content.string()});
      run(check);
    }

    if (s.pss) {
      // RFC 8446 §4.2.3 fixes the salt length to the hash length; a longer salt is refused.
      std::vector<std::string> max_salt{"dgst", s.digest, "-sign", file("key.pem").string(), "-sigopt",
                                        "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:max",
                                        "-out", file("max.sig").string(), content.string()};
      run(max_salt);
      EXPECT_FALSE(cert_key->verify_certificate_verify(s.code, read_file(file("max.sig")), hash).has_value());
    }
  }
}

// ---- certificate files -------------------------------------------------------------------------

TEST(TlsCertificateFile, PemBundleAndDer) {
  const TestCa& root = PublicRootsEnvironment::root();
  const TestCa intermediate = root.issue_intermediate("intermediate", kNow);
  const TestCertificate leaf = intermediate.issue_leaf({.dns_name = "upstream.test"}, kNow);
  const Der& inter_der = intermediate.certificate().der;

  // A full-chain file as servers keep them, with the key in the same file.
  const std::string bundle = leaf.cert_pem() + leaf.key_pem + intermediate.certificate().cert_pem();
  const auto certs = load_certificate_chain(bytes_of(bundle));
  ASSERT_TRUE(certs.has_value()) << certs.error();
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ((*certs)[0], leaf.der);
  EXPECT_EQ((*certs)[1], inter_der);
  const auto key = ServerSigningKey::load(bytes_of(bundle));
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_TRUE(key->matches_certificate((*certs)[0]));

  const auto der = load_certificate_chain(leaf.der);
  ASSERT_TRUE(der.has_value()) << der.error();
  EXPECT_EQ(*der, std::vector<Der>{leaf.der});

  std::string damaged = leaf.cert_pem();
  damaged.replace(damaged.find('\n') + 5, 8, "********");
  for (const std::string& bad : {std::string(), leaf.key_pem, damaged, std::string("plain text")}) {
    EXPECT_FALSE(load_certificate_chain(bytes_of(bad)).has_value()) << bad;
  }
}

}  // namespace
}  // namespace ivek
