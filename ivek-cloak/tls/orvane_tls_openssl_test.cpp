// The client handshake against OpenSSL, which knows nothing of our code:
//   - `openssl s_server` as a separate process over loopback TCP, once per cipher suite with a
//     different certificate key each time (the CertificateVerify is checked against a pinned CA):
//     data both ways through the record layer and the exporter compared with -keymatexport;
//   - libssl in process over memory BIOs for the exporter with a context (the command line tool
//     exports without one), and for OpenSSL's own HelloRetryRequest, which uses the RFC 8446
//     2-byte key_share that this client refuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio.hpp>

#include <chrono>
#include <ctime>
#include <string>

#include "ivek-cloak/testing/openssl_ptr.h"
#include "ivek-base/hex.h"
#include "ivek-base/protocol_labels.h"
#include "ivek-cloak/tls/orvane_tls.h"
#include "ivek-cloak/testing/temp_dir.h"
#include "ivek-cloak/testing/test_pki.h"
#include "ivek-crypto/random.h"

extern char** environ;

namespace ivek {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::TestCa;
using testing::TestCertificate;
using testing::TestKeyType;

const std::int64_t kNow = static_cast<std::int64_t>(std::time(nullptr));

const TestCa& test_ca() {
  static const TestCa ca("orvane interop CA", kNow);
  return ca;
}

std::string upper_hex(std::span<const std::uint8_t> bytes) {
  std::string s = to_hex(bytes);
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// `openssl s_server` in its own process with pipes on stdin and stdout. Ended by its id when the
// object goes away.
class OpensslServer {
 public:
  explicit OpensslServer(const std::vector<std::string>& args) {
    ::signal(SIGPIPE, SIG_IGN);  // a server that died must fail the test, not kill it
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~OpensslServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(stdin_);
    ::close(stdout_);
  }
  OpensslServer(const OpensslServer&) = delete;
  OpensslServer& operator=(const OpensslServer&) = delete;

  // The first output line containing `needle`, waiting at most `timeout` for it.
  std::optional<std::string> wait_for_line(std::string_view needle, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (std::size_t at; (at = pending_.find('\n')) != std::string::npos;) {
        lines_.push_back(pending_.substr(0, at));
        pending_.erase(0, at + 1);
      }
      for (const auto& line : lines_) {
        if (line.find(needle) != std::string::npos) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  void send(std::string_view text) { EXPECT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
};

struct SuiteCase {
  std::uint16_t code;
  const char* openssl_name;
  TestKeyType key;  // the server key, so each CertificateVerify scheme meets OpenSSL once
};

class SServer : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(SServer, HandshakeDataAndExporterMatchOpenssl) {
  const SuiteCase c = GetParam();
  const TestCertificate leaf = test_ca().issue_leaf({.dns_name = "localhost", .key_type = c.key}, kNow);
  const testing::TempDir dir;
  const auto cert = dir.write("cert.pem", leaf.cert_pem());
  const auto key = dir.write("key.pem", leaf.key_pem);
  const std::string label(kTlsExporterLabel);
  OpensslServer server({"openssl", "s_server", "-tls1_3", "-groups", "X25519", "-ign_eof", "-ciphersuites",
                        c.openssl_name, "-accept", "127.0.0.1:0", "-cert", cert.string(), "-key", key.string(),
                        "-keymatexport", label, "-keymatexportlen", "32"});
  const auto accept = server.wait_for_line("ACCEPT", 10s);
  ASSERT_TRUE(accept.has_value()) << "s_server did not start";
  const auto port = static_cast<std::uint16_t>(std::stoi(accept->substr(accept->rfind(':') + 1)));

  HandshakeParams params;
  params.server_name = "localhost";
  params.certificate_verifier = CertificateVerifier::create({CertificateTrust::kPinned, test_ca().certificate().der});
  params.exporter = ExporterRequest{label, {}};  // s_server exports without a context

  asio::io_context io;
  std::string error, from_server;
  std::optional<std::array<std::uint8_t, kTlsExporterLen>> exporter;
  std::uint16_t suite = 0;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket(io);
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
        auto session = co_await client_handshake(std::move(socket), params, std::chrono::steady_clock::now() + 10s);
        if (!session) {
          error = session.error().to_string();
          co_return;
        }
        exporter = session->exporter;
        suite = session->cipher_suite;
        // s_server sends its stdin lines to the client and prints what the client sends.
        server.send("pong from openssl\n");
        std::array<std::uint8_t, 256> buf{};
        while (from_server.find('\n') == std::string::npos) {
          auto n = co_await session->stream.tls_read(buf);
          if (!n) {
            error = n.error().message;
            co_return;
          }
          from_server.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        auto w = co_await session->stream.tls_write(as_bytes("ping from ivek\n"));
        if (!w) error = w.error().message;
        finished = true;
      },
      asio::detached);
  io.run_for(15s);
  ASSERT_TRUE(finished) << error;
  EXPECT_EQ(suite, c.code);
  EXPECT_EQ(from_server, "pong from openssl\n");
  EXPECT_TRUE(server.wait_for_line("ping from ivek", 10s).has_value());
  const auto keying = server.wait_for_line("Keying material: ", 10s);
  ASSERT_TRUE(keying.has_value());
  ASSERT_TRUE(exporter.has_value());
  EXPECT_EQ(keying->substr(keying->find(':') + 2), upper_hex(*exporter));
}

INSTANTIATE_TEST_SUITE_P(Suites, SServer,
                         ::testing::Values(SuiteCase{0x1301, "TLS_AES_128_GCM_SHA256", TestKeyType::kEcP256},
                                           SuiteCase{0x1302, "TLS_AES_256_GCM_SHA384", TestKeyType::kRsa2048},
                                           SuiteCase{0x1303, "TLS_CHACHA20_POLY1305_SHA256", TestKeyType::kEcP384}),
                         [](const ::testing::TestParamInfo<SuiteCase>& p) { return std::string(p.param.openssl_name); });

// ---- libssl in process -------------------------------------------------------------------------

template <typename T>
using Ptr = testing::OpenSslPtr<T>;

// A libssl TLS 1.3 server over memory BIOs: bytes from the client in, bytes to the client out.
class LibsslServer {
 public:
  LibsslServer(const TestCertificate& cert, const char* suites, const char* groups) {
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx_.get(), suites);
    SSL_CTX_set1_groups_list(ctx_.get(), groups);
    const unsigned char* p = cert.der.data();
    Ptr<X509> x509(d2i_X509(nullptr, &p, static_cast<long>(cert.der.size())));
    Ptr<BIO> key_bio(BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size())));
    Ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    EXPECT_EQ(SSL_CTX_use_certificate(ctx_.get(), x509.get()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_.get(), key.get()), 1);
    ssl_.reset(SSL_new(ctx_.get()));
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_.get(), in_, out_);  // the SSL owns both BIOs now
    SSL_set_accept_state(ssl_.get());
  }

  SSL* ssl() { return ssl_.get(); }

  void put(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
  }
  std::vector<std::uint8_t> take() {
    std::vector<std::uint8_t> v(static_cast<std::size_t>(BIO_ctrl_pending(out_)));
    if (!v.empty()) v.resize(static_cast<std::size_t>(std::max(0, BIO_read(out_, v.data(), static_cast<int>(v.size())))));
    return v;
  }
  // Advances the handshake with `bytes`; returns what the server sends back.
  std::vector<std::uint8_t> step(std::span<const std::uint8_t> bytes) {
    put(bytes);
    (void)SSL_do_handshake(ssl_.get());
    return take();
  }

 private:
  Ptr<SSL_CTX> ctx_;
  Ptr<SSL> ssl_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

RandomSource os_random() {
  return [](std::span<std::uint8_t> out) { random_bytes(out); };
}

// Runs our client core against `server` until the client stops; the client's reader keeps what
// arrived after the server's flight.
std::expected<TlsSessionKeys, HandshakeError> run_client(ClientHandshake& client, LibsslServer& server,
                                                         TlsRecordReader& reader) {
  std::vector<std::uint8_t> from_client = client.take_output();
  for (int step = 0; step < 10; ++step) {
    const std::vector<std::uint8_t> from_server = server.step(from_client);
    EXPECT_EQ(reader.feed(from_server), from_server.size());
    for (;;) {
      const auto state = client.state();
      if (state == ClientHandshakeState::kDone || state == ClientHandshakeState::kFailed) break;
      auto r = reader.next_record();
      if (!r || !*r) break;
      client.on_record(**r);
    }
    from_client = client.take_output();
    const auto state = client.state();
    if (state == ClientHandshakeState::kDone || state == ClientHandshakeState::kFailed) {
      const std::vector<std::uint8_t> after = server.step(from_client);  // tickets
      EXPECT_EQ(reader.feed(after), after.size());
      break;
    }
  }
  return client.take_result();
}

TEST(Libssl, ExporterWithContextAndDataForEachSuite) {
  const TestCertificate leaf = test_ca().issue_leaf({.dns_name = "localhost"}, kNow);
  const ExporterRequest request{std::string(kTlsExporterLabel),
                                std::vector<std::uint8_t>(kTlsExporterContext.begin(), kTlsExporterContext.end())};
  // One verifier for the upstream, shared by all of its handshakes.
  const auto verifier = CertificateVerifier::create({CertificateTrust::kPinned, test_ca().certificate().der});
  for (const char* suites : {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"}) {
    SCOPED_TRACE(suites);
    LibsslServer server(leaf, suites, "X25519");
    HandshakeParams params;
    params.server_name = "localhost";
    params.certificate_verifier = verifier;
    params.exporter = request;
    auto client = ClientHandshake::start(std::move(params), os_random(), kNow);
    ASSERT_TRUE(client.has_value());
    TlsRecordReader reader;
    auto keys = run_client(*client, server, reader);
    ASSERT_TRUE(keys.has_value()) << keys.error().to_string();
    ASSERT_TRUE(SSL_is_init_finished(server.ssl()));

    std::array<std::uint8_t, kTlsExporterLen> theirs{};
    ASSERT_EQ(SSL_export_keying_material(server.ssl(), theirs.data(), theirs.size(), request.label.data(),
                                         request.label.size(), request.context.data(), request.context.size(), 1),
              1);
    ASSERT_TRUE(keys->exporter.has_value());
    EXPECT_EQ(to_hex(*keys->exporter), to_hex(theirs));

    // Server to client, behind the session tickets libssl sent after the handshake.
    const std::string down = "from libssl";
    ASSERT_EQ(SSL_write(server.ssl(), down.data(), static_cast<int>(down.size())), static_cast<int>(down.size()));
    const auto bytes = server.take();
    ASSERT_EQ(reader.feed(bytes), bytes.size());
    reader.start_application(keys->client_reader());
    std::array<std::uint8_t, 64> buf{};
    auto n = reader.read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().to_string();
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), down);

    // Client to server.
    TlsRecordWriter writer;
    writer.start_application(keys->client_writer());
    ASSERT_EQ(writer.seal(as_bytes("from ivek")).value(), 9u);
    server.put(writer.pending());
    char got[64];
    const int m = SSL_read(server.ssl(), got, sizeof got);
    ASSERT_GT(m, 0);
    EXPECT_EQ(std::string(got, static_cast<std::size_t>(m)), "from ivek");
  }
}

TEST(Libssl, StandardHelloRetryRequestIsRefused) {
  // libssl wants secp256r1, which the client lists but sends no share for: it asks again with the
  // RFC 8446 2-byte key_share.
  const TestCertificate leaf = test_ca().issue_leaf({.dns_name = "localhost"}, kNow);
  LibsslServer server(leaf, "TLS_AES_128_GCM_SHA256", "P-256");
  HandshakeParams params;
  params.server_name = "localhost";
  auto client = ClientHandshake::start(std::move(params), os_random(), kNow);
  ASSERT_TRUE(client.has_value());
  TlsRecordReader reader;
  auto keys = run_client(*client, server, reader);
  ASSERT_FALSE(keys.has_value());
  EXPECT_EQ(keys.error().to_string(), "ServerHello parse: HelloRetryRequest key_share must be 4 bytes");
}

}  // namespace
}  // namespace ivek
