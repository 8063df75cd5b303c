// The record layer against an independent TLS 1.3 stack: an OpenSSL (libssl) client and server
// complete a real handshake in memory for each cipher suite; the client's key log gives the
// traffic secrets; then our reader takes the server's bytes (handshake flight, session tickets,
// application data, close_notify) and our writer feeds the server, which must accept our records.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "ivek-cloak/testing/openssl_ptr.h"
#include "ivek-base/byte_reader.h"
#include "ivek-base/hex.h"
#include "ivek-cloak/tls/tls_record.h"

namespace ivek {
namespace {

template <typename T>
using Ptr = testing::OpenSslPtr<T>;

using KeyLog = std::map<std::string, std::vector<std::uint8_t>>;

void keylog_callback(const SSL* ssl, const char* line) {
  auto* log = static_cast<KeyLog*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  std::istringstream in(line);
  std::string label, client_random, secret;
  in >> label >> client_random >> secret;
  (*log)[label] = from_hex(secret).value_or(std::vector<std::uint8_t>{});
}

std::vector<std::uint8_t> drain(BIO* bio) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(BIO_ctrl_pending(bio)));
  if (!out.empty()) {
    const int n = BIO_read(bio, out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return out;
}

void put(BIO* bio, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  ASSERT_EQ(BIO_write(bio, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
}

struct Suite {
  const char* name;
  std::uint16_t code;
};

class OpenSslPeer : public ::testing::TestWithParam<Suite> {};

TEST_P(OpenSslPeer, RecordsInterchangeWithLibssl) {
  const Suite suite = GetParam();

  // A throwaway self-signed server certificate; the client does not check it.
  Ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  ASSERT_TRUE(key);
  Ptr<X509> cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);

  KeyLog keylog;
  Ptr<SSL_CTX> sctx(SSL_CTX_new(TLS_server_method()));
  Ptr<SSL_CTX> cctx(SSL_CTX_new(TLS_client_method()));
  for (SSL_CTX* ctx : {sctx.get(), cctx.get()}) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    ASSERT_EQ(SSL_CTX_set_ciphersuites(ctx, suite.name), 1);
  }
  ASSERT_EQ(SSL_CTX_use_certificate(sctx.get(), cert.get()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(sctx.get(), key.get()), 1);
  SSL_CTX_set_verify(cctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_app_data(cctx.get(), &keylog);
  SSL_CTX_set_keylog_callback(cctx.get(), keylog_callback);

  Ptr<SSL> client(SSL_new(cctx.get()));
  Ptr<SSL> server(SSL_new(sctx.get()));
  BIO* c_in = BIO_new(BIO_s_mem());
  BIO* c_out = BIO_new(BIO_s_mem());
  BIO* s_in = BIO_new(BIO_s_mem());
  BIO* s_out = BIO_new(BIO_s_mem());
  SSL_set_bio(client.get(), c_in, c_out);
  SSL_set_bio(server.get(), s_in, s_out);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());

  // The handshake, one flight at a time, keeping the server's flight for our reader.
  ASSERT_EQ(SSL_do_handshake(client.get()), -1);
  put(s_in, drain(c_out));
  ASSERT_EQ(SSL_do_handshake(server.get()), -1);
  const std::vector<std::uint8_t> server_flight = drain(s_out);
  put(c_in, server_flight);
  ASSERT_EQ(SSL_do_handshake(client.get()), 1);
  put(s_in, drain(c_out));
  ASSERT_EQ(SSL_do_handshake(server.get()), 1);
  ASSERT_EQ(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(client.get())), suite.code);
  for (const char* label : {"SERVER_HANDSHAKE_TRAFFIC_SECRET", "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0"}) {
    ASSERT_FALSE(keylog[label].empty()) << label;
  }

  // Our reader, handshake phase: ServerHello, the middlebox ChangeCipherSpec skipped, then the
  // encrypted flight under the server handshake keys, ending with Finished.
  TlsRecordReader reader;
  ASSERT_EQ(reader.feed(server_flight), server_flight.size());
  auto sh = reader.next_record();
  ASSERT_TRUE(sh.has_value() && sh->has_value());
  EXPECT_EQ((*sh)->content_type, 22);
  EXPECT_EQ((*sh)->body[0], 2);  // ServerHello
  RecordOpener hs(derive_traffic_keys(suite.code, keylog["SERVER_HANDSHAKE_TRAFFIC_SECRET"]).value());
  std::vector<std::uint8_t> messages;
  for (;;) {
    auto rec = reader.next_record();
    ASSERT_TRUE(rec.has_value());
    if (!*rec) break;
    ASSERT_EQ((*rec)->content_type, 23);
    auto inner = hs.open_record((*rec)->header, (*rec)->body);
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(inner->content_type, 22);
    messages.insert(messages.end(), inner->data.begin(), inner->data.end());
  }
  std::vector<std::uint8_t> types;
  ByteReader msgs(messages);
  while (!msgs.empty()) {
    auto type = msgs.u8();
    auto body = msgs.u24_prefixed();
    ASSERT_TRUE(type && body);
    types.push_back(*type);
  }
  EXPECT_EQ(types, (std::vector<std::uint8_t>{8, 11, 15, 20}));  // EE, Certificate, CertificateVerify, Finished

  std::vector<std::uint8_t> data(40000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);

  // Our writer to the OpenSSL server.
  TlsRecordWriter writer;
  writer.start_application(RecordSealer(derive_traffic_keys(suite.code, keylog["CLIENT_TRAFFIC_SECRET_0"]).value()));
  for (std::size_t done = 0; done < data.size();) {
    auto n = writer.seal(std::span(data).subspan(done));
    ASSERT_TRUE(n.has_value() && *n > 0);
    put(s_in, writer.pending());
    writer.consume(writer.pending().size());
    done += *n;
  }
  std::vector<std::uint8_t> at_server(data.size());
  std::size_t got = 0;
  while (got < at_server.size()) {
    const int n = SSL_read(server.get(), at_server.data() + got, static_cast<int>(at_server.size() - got));
    ASSERT_GT(n, 0) << "SSL_read error " << SSL_get_error(server.get(), n);
    got += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(at_server, data);

  // The OpenSSL server to our reader: its session tickets (already written after the handshake),
  // the data, and an encrypted close_notify, then the end of the stream.
  ASSERT_EQ(SSL_write(server.get(), data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
  SSL_shutdown(server.get());
  const std::vector<std::uint8_t> server_app = drain(s_out);
  reader.start_application(RecordOpener(derive_traffic_keys(suite.code, keylog["SERVER_TRAFFIC_SECRET_0"]).value()));
  std::vector<std::uint8_t> at_client;
  std::vector<std::uint8_t> buf(5000);
  std::size_t fed = 0;
  for (;;) {
    auto n = reader.read(buf);
    if (!n) {
      EXPECT_EQ(n.error().to_string(), "early eof");
      break;
    }
    if (*n == 0) {
      if (fed == server_app.size()) {
        reader.set_eof();
      } else {
        fed += reader.feed(std::span(server_app).subspan(fed));
      }
      continue;
    }
    at_client.insert(at_client.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(at_client, data);
}

INSTANTIATE_TEST_SUITE_P(Suites, OpenSslPeer,
                         ::testing::Values(Suite{"TLS_AES_128_GCM_SHA256", 0x1301}, Suite{"TLS_AES_256_GCM_SHA384", 0x1302},
                                           Suite{"TLS_CHACHA20_POLY1305_SHA256", 0x1303}),
                         [](const auto& param_info) { return std::string(param_info.param.name).substr(4); });

}  // namespace
}  // namespace ivek
