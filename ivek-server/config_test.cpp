#include "ivek-server/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ivek-base/hex.h"
#include "ivek-cloak/testing/temp_dir.h"
#include "ivek-cloak/testing/test_pki.h"

namespace ivek {
namespace {

constexpr std::string_view kUser = "5f0c8e2a-3d1b-4a6f-9e27-8c4b1d2a6f30";
constexpr std::string_view kRealityKey = "58743721182b07f574a8225810ae380ef9c2e55ba0c884243027534776fbbfa1";

std::string reality_file(std::string_view extra = "") {
  return "mode = \"reality\"\nreality_private_key = \"" + std::string(kRealityKey) +
         "\"\nmasquerade_domain = \"www.example.com\"\nusers = [\"" + std::string(kUser) + "\"]\n" + std::string(extra);
}
std::string standard_file(std::string_view extra = "") {
  return "certificate_chain_file = \"chain.pem\"\nprivate_key_file = \"key.pem\"\nusers = [\"" + std::string(kUser) +
         "\"]\n" + std::string(extra);
}

TEST(ServerConfig, DefaultsAndEveryKey) {
  auto reality = parse_server_config(reality_file(), "/etc/ivek");
  ASSERT_TRUE(reality) << reality.error();
  EXPECT_EQ(reality->listen.to_string(), "127.0.0.1:8443");
  EXPECT_EQ(reality->mode, ServerMode::kReality);
  EXPECT_EQ(to_hex(*reality->reality_private_key), kRealityKey);
  EXPECT_EQ(reality->masquerade_domain, "www.example.com");
  ASSERT_EQ(reality->users.size(), 1u);
  EXPECT_EQ(reality->users[0], *parse_uuid(kUser));
  EXPECT_EQ(reality->max_clock_skew_secs, 120u);
  EXPECT_FALSE(reality->allow_private_targets);
  EXPECT_FALSE(reality->caps_connect_confirm);
  EXPECT_EQ(reality->max_streams_per_conn, 64u);
  EXPECT_EQ(reality->target_stall_timeout_secs, 60u);

  auto standard = parse_server_config(standard_file(R"(listen = "[::]:443"
mode = "standard"
max_clock_skew_secs = 30
allow_private_targets = true
caps_connect_confirm = true
max_streams_per_conn = 256
connect_timeout_secs = 3
handshake_timeout_secs = 4
target_stall_timeout_secs = 5
)"),
                                      "/etc/ivek");
  ASSERT_TRUE(standard) << standard.error();
  EXPECT_EQ(standard->listen.to_string(), "[::]:443");
  EXPECT_EQ(standard->certificate_chain_file, "/etc/ivek/chain.pem");
  EXPECT_EQ(standard->private_key_file, "/etc/ivek/key.pem");
  EXPECT_EQ(standard->max_clock_skew_secs, 30u);
  EXPECT_TRUE(standard->allow_private_targets);
  EXPECT_TRUE(standard->caps_connect_confirm);
  EXPECT_EQ(standard->max_streams_per_conn, 256u);
  EXPECT_EQ(standard->connect_timeout_secs, 3u);
  EXPECT_EQ(standard->handshake_timeout_secs, 4u);
  EXPECT_EQ(standard->target_stall_timeout_secs, 5u);
}

TEST(ServerConfig, Errors) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"misspelt key", reality_file("lissten = \"1.2.3.4:5\"\n"),
       "unknown field `lissten`, expected one of `listen`, `mode`, `certificate_chain_file`, `private_key_file`, "
       "`reality_private_key`, `masquerade_domain`, `users`, `max_clock_skew_secs`, `allow_private_targets`, "
       "`caps_connect_confirm`, `max_streams_per_conn`, `connect_timeout_secs`, `handshake_timeout_secs`, "
       "`target_stall_timeout_secs` at line 5 column 1"},
      {"first problem in file order wins", "max_streams_per_conn = 0\nlisten = 5\n" + reality_file(),
       "`max_streams_per_conn` must be between 1 and 1024, got 0 at line 1 column 24"},
      {"bad listen address", reality_file("listen = \"localhost:443\"\n"), "invalid socket address syntax at line 5 column 10"},
      {"listen of the wrong type", reality_file("listen = 443\n"),
       "invalid type: integer `443`, expected socket address at line 5 column 10"},
      {"unknown mode", "mode = \"Reality\"\nusers = [\"" + std::string(kUser) + "\"]\n",
       "unknown variant `Reality`, expected `standard` or `reality` at line 1 column 8"},
      {"missing users", "mode = \"reality\"\nreality_private_key = \"" + std::string(kRealityKey) +
                            "\"\nmasquerade_domain = \"a.example\"\n",
       "missing field `users`"},
      {"empty users", standard_file("").replace(standard_file("").find("users"), std::string::npos, "users = []\n"),
       "`users` must name at least one user UUID at line 3 column 9"},
      // The value of a bad UUID is never echoed: it may be a real one with a typo.
      {"bad UUID", reality_file().replace(reality_file().find(kUser), 4, "zzzz"),
       "users[0]: invalid UUID: expected 32 hex chars (with or without hyphens) at line 4 column 10"},
      {"repeated UUID", reality_file("").replace(reality_file("").find("users"), std::string::npos,
                                                 "users = [\"" + std::string(kUser) + "\", \"" +
                                                     std::string(kUser) + "\"]\n"),
       "users[1] repeats an earlier entry at line 4 column 50"},
      {"users not strings", reality_file("").replace(reality_file("").find("users"), std::string::npos, "users = [1]\n"),
       "invalid type: integer `1`, expected a string at line 4 column 10"},
      {"short REALITY key", reality_file().replace(reality_file().find(kRealityKey), 2, ""),
       "`reality_private_key` must be exactly 64 hex digits (32 bytes) at line 2 column 23"},
      {"secret in a wrong-typed key is not echoed", reality_file("allow_private_targets = \"yes\"\n"),
       "invalid type: string, expected a boolean at line 5 column 25"},
      {"reality without its key", "mode = \"reality\"\nmasquerade_domain = \"a.example\"\nusers = [\"" +
                                      std::string(kUser) + "\"]\n",
       "mode = \"reality\" requires `reality_private_key`"},
      {"standard without certificates", "users = [\"" + std::string(kUser) + "\"]\n",
       "mode = \"standard\" requires `certificate_chain_file`"},
      {"key of the other mode", standard_file("masquerade_domain = \"a.example\"\n"),
       "`masquerade_domain` does not belong to mode = \"standard\" at line 4 column 21"},
      {"bad masquerade domain", reality_file().replace(reality_file().find("www.example.com"), 3, "w w"),
       "`masquerade_domain` must be a host name (letters, digits, '-' and '.', at most 253) at line 3 column 21"},
      {"skew out of range", reality_file("max_clock_skew_secs = 0\n"),
       "`max_clock_skew_secs` must be between 1 and 86400, got 0 at line 5 column 23"},
      {"negative", reality_file("connect_timeout_secs = -1\n"), "invalid type: integer `-1`, expected u32 at line 5 column 24"},
      {"float", reality_file("handshake_timeout_secs = 1.5\n"),
       "invalid type: floating point, expected u32 at line 5 column 26"},
      {"not TOML", "users = [", "TOML parse error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = parse_server_config(c.text, "/etc/ivek");
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().rfind(c.error, 0), 0u) << config.error();
    EXPECT_EQ(config.error().find(kRealityKey), std::string::npos);
  }
}

TEST(ServerConfig, Credentials) {
  testing::TempDir dir;
  const std::int64_t now = 1767225600;
  const testing::TestCa ca("config test CA", now);
  const auto leaf = ca.issue_leaf({.dns_name = "server.example"}, now);
  const auto other = ca.issue_leaf({.dns_name = "other.example"}, now);
  dir.write("chain.pem", leaf.cert_pem() + ca.certificate().cert_pem());
  dir.write("key.pem", leaf.key_pem);
  dir.write("other-key.pem", other.key_pem);

  auto standard = parse_server_config(standard_file(), dir.path());
  ASSERT_TRUE(standard);
  auto loaded = load_server_credentials(*standard, now);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->certificate_chain.size(), 2u);
  EXPECT_EQ(loaded->certificate_chain[0], leaf.der);
  EXPECT_FALSE(loaded->reality_private_key);

  standard->private_key_file = dir.path() / "other-key.pem";
  auto mismatched = load_server_credentials(*standard, now);
  ASSERT_FALSE(mismatched);
  EXPECT_NE(mismatched.error().find("does not belong to the first certificate"), std::string::npos);
  standard->private_key_file = dir.path() / "missing.pem";
  auto missing = load_server_credentials(*standard, now);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "private_key_file: cannot read " + (dir.path() / "missing.pem").string());

  // "reality": a certificate for the masquerade domain, made fresh, that the CA-less client check
  // of a pinned copy accepts.
  auto reality = parse_server_config(reality_file(), dir.path());
  ASSERT_TRUE(reality);
  auto made = load_server_credentials(*reality, now);
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(made->certificate_chain.size(), 1u);
  EXPECT_TRUE(made->signing_key.matches_certificate(made->certificate_chain[0]));
  EXPECT_EQ(made->reality_private_key, reality->reality_private_key);
  auto verifier = CertificateVerifier::create({.trust = CertificateTrust::kPinned, .pinned_der = made->certificate_chain[0]});
  const std::span<const std::uint8_t> chain[] = {made->certificate_chain[0]};
  EXPECT_TRUE(verifier->verify_chain(chain, "www.example.com", now));
  EXPECT_FALSE(verifier->verify_chain(chain, "other.example.com", now));
}

// The shipped file documents every key; it must stay a valid configuration.
TEST(ServerConfig, ShippedFileParses) {
  const char* source = std::getenv("IVEK_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  auto config = load_server_config(std::filesystem::path(source) / "deploy/ivek-server.toml");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->listen.to_string(), "127.0.0.1:8443");
  EXPECT_EQ(config->users.size(), 1u);
}

}  // namespace
}  // namespace ivek
