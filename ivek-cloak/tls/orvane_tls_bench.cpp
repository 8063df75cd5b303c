// Full TLS 1.3 handshakes in memory, client and server in one process, beside OpenSSL's own
// client and server doing the same exchange (X25519, TLS_AES_128_GCM_SHA256, an EC P-256
// certificate, no session tickets) over memory BIOs. Each iteration is one complete handshake;
// the counters client_us and server_us split the time between the two sides.
//
//   orvane/hybrid:0/check:0   our client without the ML-KEM-768 share, no certificate check
//   orvane/hybrid:0/check:1   plus the pinned-chain check and CertificateVerify verification with
//                             one verifier for all handshakes, as a client shares it per upstream:
//                             the same work as openssl/verify:1 once the chain has been seen
//   orvane/hybrid:0/check:2   the same with a new verifier per handshake (made outside the timed
//                             part), so every chain is a chain never seen before
//   orvane/hybrid:1/check:N   the same three with the browser profile as used (hybrid share
//                             generated per handshake)
//   openssl/verify:0          libssl client and server, no verification
//   openssl/verify:1          libssl client verifying the chain against the same anchor
#include <benchmark/benchmark.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <ctime>

#include "ivek-cloak/testing/openssl_ptr.h"
#include "ivek-cloak/tls/orvane_tls.h"
#include "ivek-cloak/tls/orvane_tls_server.h"
#include "ivek-cloak/testing/test_pki.h"
#include "ivek-crypto/random.h"

namespace ivek {
namespace {

using Clock = std::chrono::steady_clock;

const std::int64_t kNow = static_cast<std::int64_t>(std::time(nullptr));

const testing::TestCertificate& certificate() {
  static const testing::TestCertificate cert = testing::make_self_signed_leaf({.dns_name = "localhost"}, kNow);
  return cert;
}

// Adds the duration of `f()` to `total`.
template <typename F>
void timed(double& total, F&& f) {
  const auto t0 = Clock::now();
  f();
  total += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void report(benchmark::State& state, double client_us, double server_us) {
  state.counters["client_us"] = benchmark::Counter(client_us, benchmark::Counter::kAvgIterations);
  state.counters["server_us"] = benchmark::Counter(server_us, benchmark::Counter::kAvgIterations);
}

template <typename Core, typename Done>
void deliver(TlsRecordReader& reader, std::span<const std::uint8_t> bytes, Core& core, Done done) {
  reader.feed(bytes);
  while (!done(core.state())) {
    auto r = reader.next_record();
    if (!r || !*r) return;
    core.on_record(**r);
  }
}

void BM_Orvane(benchmark::State& state) {
  const bool hybrid = state.range(0) != 0;
  const std::int64_t check = state.range(1);
  const CertificateCheck pin{CertificateTrust::kPinned, certificate().der};
  HandshakeParams params;
  params.server_name = "localhost";
  if (check == 1) params.certificate_verifier = CertificateVerifier::create(pin);
  if (!hybrid) std::erase(params.profile.supported_groups, tls::kGroupX25519MlKem768);
  const ServerHandshakeConfig config{.certificate_chain = {certificate().der},
                                     .signing_key = *ServerSigningKey::load(certificate().key_bytes()),
                                     .cipher_suites = {tls::kAes128GcmSha256}};
  const RandomSource random = [](std::span<std::uint8_t> out) { random_bytes(out); };
  const auto client_done = [](ClientHandshakeState s) {
    return s == ClientHandshakeState::kDone || s == ClientHandshakeState::kFailed;
  };
  const auto server_done = [](ServerHandshakeState s) {
    return s == ServerHandshakeState::kDone || s == ServerHandshakeState::kFailed;
  };
  double client_us = 0;
  double server_us = 0;
  for (auto _ : state) {
    std::optional<ClientHandshake> client;
    std::optional<ServerHandshake> server;
    TlsRecordReader to_client;
    TlsRecordReader to_server;
    std::vector<std::uint8_t> from_client;
    std::vector<std::uint8_t> from_server;
    if (check == 2) params.certificate_verifier = CertificateVerifier::create(pin);
    timed(client_us, [&] {
      client.emplace(*ClientHandshake::start(params, random, kNow));
      from_client = client->take_output();
    });
    timed(server_us, [&] {
      server.emplace(ServerHandshake::start(config, random));
      deliver(to_server, from_client, *server, server_done);
      from_server = server->take_output();
    });
    timed(client_us, [&] {
      deliver(to_client, from_server, *client, client_done);
      from_client = client->take_output();
    });
    timed(server_us, [&] { deliver(to_server, from_client, *server, server_done); });
    timed(client_us, [&] { benchmark::DoNotOptimize(client->take_result()); });
    if (!server_done(server->state()) || !server->take_result()) {
      state.SkipWithError("handshake failed");
      return;
    }
  }
  report(state, client_us, server_us);
}
BENCHMARK(BM_Orvane)->Name("orvane")->ArgNames({"hybrid", "check"})->ArgsProduct({{0, 1}, {0, 1, 2}})->UseRealTime();

template <typename T>
using Ptr = testing::OpenSslPtr<T>;

// Moves everything `from` wrote into `to`'s input.
void shuttle(SSL* from, SSL* to) {
  BIO* out = SSL_get_wbio(from);
  BIO* in = SSL_get_rbio(to);
  char buf[16384];
  for (int n; (n = BIO_read(out, buf, sizeof buf)) > 0;) BIO_write(in, buf, n);
}

SSL* new_ssl(SSL_CTX* ctx) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  return ssl;
}

void BM_Openssl(benchmark::State& state) {
  const bool verify = state.range(0) != 0;
  const auto& cert = certificate();
  const unsigned char* p = cert.der.data();
  Ptr<X509> x509(d2i_X509(nullptr, &p, static_cast<long>(cert.der.size())));
  Ptr<BIO> key_bio(BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size())));
  Ptr<EVP_PKEY> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));

  Ptr<SSL_CTX> server_ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_set_min_proto_version(server_ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(server_ctx.get(), "TLS_AES_128_GCM_SHA256");
  SSL_CTX_set1_groups_list(server_ctx.get(), "X25519");
  SSL_CTX_set_num_tickets(server_ctx.get(), 0);
  SSL_CTX_use_certificate(server_ctx.get(), x509.get());
  SSL_CTX_use_PrivateKey(server_ctx.get(), key.get());

  Ptr<SSL_CTX> client_ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(client_ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(client_ctx.get(), "TLS_AES_128_GCM_SHA256");
  SSL_CTX_set1_groups_list(client_ctx.get(), "X25519");
  SSL_CTX_set_session_cache_mode(client_ctx.get(), SSL_SESS_CACHE_OFF);
  if (verify) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx.get()), x509.get());
    SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_PEER, nullptr);
  }

  double client_us = 0;
  double server_us = 0;
  for (auto _ : state) {
    Ptr<SSL> client;
    Ptr<SSL> server;
    timed(client_us, [&] {
      client.reset(new_ssl(client_ctx.get()));
      SSL_set_connect_state(client.get());
      SSL_set_tlsext_host_name(client.get(), "localhost");
      if (verify) SSL_set1_host(client.get(), "localhost");
      (void)SSL_do_handshake(client.get());
    });
    timed(server_us, [&] {
      server.reset(new_ssl(server_ctx.get()));
      SSL_set_accept_state(server.get());
      shuttle(client.get(), server.get());
      (void)SSL_do_handshake(server.get());
    });
    timed(client_us, [&] {
      shuttle(server.get(), client.get());
      (void)SSL_do_handshake(client.get());
    });
    timed(server_us, [&] {
      shuttle(client.get(), server.get());
      (void)SSL_do_handshake(server.get());
    });
    if (!SSL_is_init_finished(client.get()) || !SSL_is_init_finished(server.get())) {
      state.SkipWithError("handshake failed");
      return;
    }
  }
  report(state, client_us, server_us);
}
BENCHMARK(BM_Openssl)->Name("openssl")->ArgNames({"verify"})->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace ivek

BENCHMARK_MAIN();
