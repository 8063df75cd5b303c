#include "ivek-cloak/tls/client_hello_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ivek-base/hex.h"
#include "ivek-cloak/tls/tls_wire.h"

namespace ivek {
namespace {

// Hex text with spaces for readability.
std::vector<std::uint8_t> unhex(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ') compact.push_back(c);
  }
  auto bytes = from_hex(compact);
  EXPECT_TRUE(bytes) << text;
  return bytes.value_or(std::vector<std::uint8_t>{});
}

std::string strip(std::string_view hex) {
  std::string out;
  for (char c : hex) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

std::string len_hex(std::size_t len, std::size_t width) {
  std::string out;
  for (std::size_t i = 0; i < width; ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto b = static_cast<unsigned>((len >> (8 * (width - 1 - i))) & 0xff);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string rep(std::string_view byte_hex, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += byte_hex;
  return out;
}

// One extension with its length filled in.
std::string ext(std::string_view type_hex, std::string_view data_hex) {
  const std::string data = strip(data_hex);
  return std::string(type_hex) + len_hex(data.size() / 2, 2) + data;
}

// The fields before the extension block: TLS 1.2 legacy_version, a random of 0x11, a 32-byte
// session_id of 0x22, two suites and the null compression method.
const std::string kFixedFields =
    "0303" + rep("11", 32) + "20" + rep("22", 32) + "0004 1301 1302" + "0100";

std::string body_with(std::string_view exts_hex) {
  const std::string exts = strip(exts_hex);
  return strip(kFixedFields) + len_hex(exts.size() / 2, 2) + exts;
}

std::string message(std::string_view body_hex) {
  const std::string body = strip(body_hex);
  return "01" + len_hex(body.size() / 2, 3) + body;
}

std::string record(std::string_view message_hex) {
  const std::string m = strip(message_hex);
  return "160301" + len_hex(m.size() / 2, 2) + m;
}

const std::string kKeyX25519 = rep("33", 32);

const std::string kExtensions =
    ext("0000", "000e 00 000b 6578616d706c652e636f6d") +    // server_name example.com
    ext("002b", "04 0304 0303") +                            // supported_versions
    ext("000a", "0004 001d 0017") +                          // supported_groups
    ext("000d", "0004 0403 0804") +                          // signature_algorithms
    ext("0033", "0024 001d 0020" + kKeyX25519) +             // key_share, one X25519 entry
    ext("002c", "0003 aabbcc") +                             // cookie
    ext("fe0d", "abcd");                                     // a type the parser does not decode

TEST(ClientHelloParser, DecodesEveryFieldAndLookup) {
  const auto rec = unhex(record(message(body_with(kExtensions))));
  auto hello = parse_client_hello_record(rec);
  ASSERT_TRUE(hello) << to_string(hello.error());

  EXPECT_EQ(hello->legacy_version, tls::kVersionTls12);
  EXPECT_EQ(to_hex(hello->random), rep("11", 32));
  EXPECT_EQ(to_hex(hello->session_id), rep("22", 32));
  EXPECT_EQ(hello->cipher_suites, (std::vector<std::uint16_t>{0x1301, 0x1302}));
  EXPECT_EQ(to_hex(hello->compression_methods), "00");
  EXPECT_EQ(hello->message.data(), rec.data() + tls::kRecordHeaderLen);
  EXPECT_EQ(hello->message.size(), rec.size() - tls::kRecordHeaderLen);

  std::vector<std::uint16_t> types;
  for (const TlsExtension& e : hello->extensions) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<std::uint16_t>{0x0000, 0x002b, 0x000a, 0x000d, 0x0033, 0x002c, 0xfe0d}));

  EXPECT_EQ(hello->server_name, "example.com");
  EXPECT_TRUE(hello->offers_tls13());
  EXPECT_EQ(hello->supported_groups, (std::vector<std::uint16_t>{0x001d, 0x0017}));
  EXPECT_EQ(hello->signature_algorithms, (std::vector<std::uint16_t>{0x0403, 0x0804}));
  ASSERT_EQ(hello->key_shares.size(), 1u);
  ASSERT_NE(hello->key_share_for(tls::kGroupX25519), nullptr);
  EXPECT_EQ(to_hex(hello->key_share_for(tls::kGroupX25519)->key_exchange), kKeyX25519);
  EXPECT_EQ(hello->key_share_for(tls::kGroupX25519MlKem768), nullptr);
  ASSERT_TRUE(hello->cookie);
  EXPECT_EQ(to_hex(*hello->cookie), "aabbcc");
  ASSERT_NE(hello->find(0xfe0d), nullptr);
  EXPECT_EQ(to_hex(hello->find(0xfe0d)->data), "abcd");
  EXPECT_EQ(hello->find(tls::kExtAlpn), nullptr);

  // The bare handshake message decodes the same.
  auto bare = parse_client_hello(hello->message);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->extensions.size(), hello->extensions.size());
}

TEST(ClientHelloParser, AcceptsUnusualButLegalHellos) {
  struct Case {
    const char* what;
    std::string message_hex;
  };
  const std::string no_session_id = "0303" + rep("11", 32) + "00" + "0002 1301" + "0100";
  const Case cases[] = {
      {"empty session_id, empty extension block", message(no_session_id + "0000")},
      {"empty client_shares asks for a HelloRetryRequest", message(body_with(ext("0033", "0000")))},
      {"pre_shared_key as the last extension",
       message(body_with(ext("0017", "") + ext("0029", "0000")))},
      {"TLS 1.2 only: no TLS 1.3 offered", message(body_with(ext("002b", "02 0303")))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto hello = parse_client_hello(unhex(c.message_hex));
    ASSERT_TRUE(hello) << to_string(hello.error());
  }
  auto tls12 = parse_client_hello(unhex(cases[3].message_hex));
  EXPECT_FALSE(tls12->offers_tls13());
}

TEST(ClientHelloParser, RefusesHostileInput) {
  using E = ClientHelloParseError;
  struct Case {
    const char* what;
    std::string hex;
    bool is_record;
    E want;
  };
  const std::string good_message = message(body_with(kExtensions));
  const std::string sni = "6578616d706c652e636f6d";
  const Case cases[] = {
      // Record layer.
      {"record header cut", "1603", true, E::kRecordTruncated},
      {"application data record", "170301 0001 00", true, E::kNotHandshakeRecord},
      {"record length beyond buffer", "160301 0010 01", true, E::kRecordTruncated},
      {"record longer than 2^14", "160301 4001 01", true, E::kRecordTooLarge},
      {"byte after the record", record(good_message) + "00", true, E::kTrailingData},
      {"second handshake message in the record", record(good_message + "14000000"), true,
       E::kTrailingData},
      // Handshake header.
      {"handshake header cut", "0100", false, E::kMessageTruncated},
      {"ServerHello type", "02" + good_message.substr(2), false, E::kNotClientHello},
      {"declared length beyond buffer", "01 0000ff" + kFixedFields, false, E::kMessageTruncated},
      {"byte after the message", good_message + "00", false, E::kTrailingData},
      // Fixed fields.
      {"random cut", message("0303 1111"), false, E::kBodyTruncated},
      {"session_id of 33 bytes", message("0303" + rep("11", 32) + "21" + rep("22", 33) + "0002 1301 0100 0000"),
       false, E::kSessionIdTooLong},
      {"session_id beyond body", message("0303" + rep("11", 32) + "20 2222"), false, E::kBodyTruncated},
      {"odd cipher_suites length", message("0303" + rep("11", 32) + "00 0003 130113 0100 0000"), false,
       E::kBadCipherSuites},
      {"empty cipher_suites", message("0303" + rep("11", 32) + "00 0000 0100 0000"), false,
       E::kBadCipherSuites},
      {"cipher_suites beyond body", message("0303" + rep("11", 32) + "00 0010 1301"), false,
       E::kBodyTruncated},
      {"no compression method", message("0303" + rep("11", 32) + "00 0002 1301 00 0000"), false,
       E::kBadCompressionMethods},
      {"no extension block", message(kFixedFields), false, E::kMissingExtensions},
      // Extension block.
      {"extension block one byte", message(kFixedFields + "00"), false, E::kExtensionsLengthMismatch},
      {"extension block declared short", message(kFixedFields + "0004" + ext("0017", "") + "00"), false,
       E::kExtensionsLengthMismatch},
      {"extension block declared long", message(kFixedFields + "0008" + ext("0017", "")), false,
       E::kExtensionsLengthMismatch},
      {"extension header cut", message(body_with("000a00")), false, E::kExtensionTruncated},
      {"extension data beyond block", message(body_with("0017 0005 0000")), false, E::kExtensionTruncated},
      {"extension type twice", message(body_with(ext("0017", "") + ext("0023", "") + ext("0017", ""))),
       false, E::kDuplicateExtension},
      {"pre_shared_key not last", message(body_with(ext("0029", "0000") + ext("0017", ""))), false,
       E::kPreSharedKeyNotLast},
      // server_name (RFC 6066 §3).
      {"server_name list longer than data", message(body_with(ext("0000", "000f 00 000b" + sni))), false,
       E::kBadServerName},
      {"server_name byte after list", message(body_with(ext("0000", "000e 00 000b" + sni + "00"))), false,
       E::kBadServerName},
      {"server_name unknown name type", message(body_with(ext("0000", "000e 01 000b" + sni))), false,
       E::kBadServerName},
      {"server_name two host names",
       message(body_with(ext("0000", "001c 00 000b" + sni + "00 000b" + sni))), false, E::kBadServerName},
      {"server_name empty name", message(body_with(ext("0000", "0003 00 0000"))), false, E::kBadServerName},
      {"server_name empty list", message(body_with(ext("0000", "0000"))), false, E::kBadServerName},
      // supported_versions, supported_groups, signature_algorithms.
      {"supported_versions odd list", message(body_with(ext("002b", "03 0304 03"))), false,
       E::kBadSupportedVersions},
      {"supported_versions byte after list", message(body_with(ext("002b", "02 0304 00"))), false,
       E::kBadSupportedVersions},
      {"supported_versions empty", message(body_with(ext("002b", ""))), false, E::kBadSupportedVersions},
      {"supported_groups empty list", message(body_with(ext("000a", "0000"))), false,
       E::kBadSupportedGroups},
      {"supported_groups list beyond data", message(body_with(ext("000a", "0004 001d"))), false,
       E::kBadSupportedGroups},
      {"signature_algorithms odd list", message(body_with(ext("000d", "0003 040308"))), false,
       E::kBadSignatureAlgorithms},
      // key_share (RFC 8446 §4.2.8).
      {"key_share key beyond list", message(body_with(ext("0033", "0024 001d 0021" + kKeyX25519))), false,
       E::kBadKeyShare},
      {"key_share empty key", message(body_with(ext("0033", "0004 001d 0000"))), false, E::kBadKeyShare},
      {"key_share entry header cut", message(body_with(ext("0033", "0002 001d"))), false, E::kBadKeyShare},
      {"key_share list shorter than data",
       message(body_with(ext("0033", "0023 001d 0020" + kKeyX25519))), false, E::kBadKeyShare},
      // cookie (RFC 8446 §4.2.2).
      {"cookie empty", message(body_with(ext("002c", "0000"))), false, E::kBadCookie},
      {"cookie byte after value", message(body_with(ext("002c", "0001 aa bb"))), false, E::kBadCookie},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = unhex(c.hex);
    auto hello = c.is_record ? parse_client_hello_record(bytes) : parse_client_hello(bytes);
    ASSERT_FALSE(hello);
    EXPECT_EQ(debug_name(hello.error()), debug_name(c.want));
  }
}

TEST(ClientHelloParser, EveryTruncationOfAGoodRecordFails) {
  const auto rec = unhex(record(message(body_with(kExtensions))));
  ASSERT_TRUE(parse_client_hello_record(rec));
  for (std::size_t len = 0; len < rec.size(); ++len) {
    // A fresh copy of exactly `len` bytes, so AddressSanitizer sees any read past the cut.
    const std::vector<std::uint8_t> cut(rec.begin(), rec.begin() + static_cast<std::ptrdiff_t>(len));
    EXPECT_FALSE(parse_client_hello_record(cut)) << "accepted the first " << len << " bytes";
  }
}

}  // namespace
}  // namespace ivek
