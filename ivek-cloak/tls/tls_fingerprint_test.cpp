#include "ivek-cloak/tls/tls_fingerprint.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ivek-base/hex.h"
#include "ivek-cloak/tls/client_hello_parser.h"
#include "ivek-cloak/tls/tls_wire.h"

namespace ivek {
namespace {

RandomSource seeded_source(std::uint32_t seed) {
  auto engine = std::make_shared<std::mt19937>(seed);
  return [engine](std::span<std::uint8_t> out) {
    for (std::uint8_t& b : out) b = static_cast<std::uint8_t>((*engine)() >> 24);
  };
}

// Fixed per-handshake values with recognisable fill bytes.
struct Fixture {
  std::array<std::uint8_t, 32> random;
  std::array<std::uint8_t, 32> session_id;
  std::array<std::uint8_t, 32> x25519;
  std::array<std::uint8_t, tls::kX25519MlKem768ShareLen> hybrid;

  Fixture() {
    random.fill(0x01);
    session_id.fill(0x02);
    x25519.fill(0x03);
    for (std::size_t i = 0; i < hybrid.size(); ++i) hybrid[i] = static_cast<std::uint8_t>(i);
  }

  ClientHelloInputs inputs(std::optional<std::string_view> server_name, bool with_hybrid = true) const {
    ClientHelloInputs in{.client_random = random, .session_id = session_id, .x25519_public_key = x25519};
    if (with_hybrid) in.hybrid_share = std::span<const std::uint8_t, tls::kX25519MlKem768ShareLen>(hybrid);
    in.server_name = server_name;
    return in;
  }
};

std::string hex16(std::uint16_t v) {
  const std::array<std::uint8_t, 2> b{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  return to_hex(b);
}

std::vector<std::uint16_t> types_of(const ClientHello& hello) {
  std::vector<std::uint16_t> out;
  for (const TlsExtension& e : hello.extensions) out.push_back(e.type);
  return out;
}

std::vector<std::uint16_t> without_grease(std::vector<std::uint16_t> v) {
  std::erase_if(v, tls::is_grease);
  return v;
}

const std::vector<std::uint16_t> kProfileSuites{0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                                                0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<std::uint16_t> kProfileTypes{0x0010, 0x001b, 0x0017, 0x000a, 0x000d, 0x002b,
                                               0x0023, 0x0012, 0x002d, 0x000b, 0x0033, 0x0005,
                                               0xfe0d, 0xff01, 0x0000};

TEST(ClientHelloFingerprint, BuildsTheBrowserHelloByteForByte) {
  const Fixture f;
  auto rec = build_client_hello(browser_profile(), f.inputs("example.com"), seeded_source(1));
  ASSERT_TRUE(rec) << to_string(rec.error());

  // One handshake record, legacy record version 03 01, carrying one ClientHello.
  ASSERT_GE(rec->size(), 9u);
  EXPECT_EQ(to_hex(std::span(*rec).first(3)), "160301");
  EXPECT_EQ(std::size_t{(*rec)[3]} << 8 | (*rec)[4], rec->size() - 5);
  auto hello = parse_client_hello_record(*rec);
  ASSERT_TRUE(hello) << to_string(hello.error());

  EXPECT_EQ(hello->legacy_version, 0x0303);
  EXPECT_EQ(to_hex(hello->random), to_hex(f.random));
  EXPECT_EQ(to_hex(hello->session_id), to_hex(f.session_id));
  EXPECT_EQ(to_hex(hello->compression_methods), "00");

  const std::uint16_t g_cipher = hello->cipher_suites.front();
  EXPECT_TRUE(tls::is_grease(g_cipher));
  EXPECT_EQ(std::vector(hello->cipher_suites.begin() + 1, hello->cipher_suites.end()), kProfileSuites);

  const std::vector<std::uint16_t> types = types_of(*hello);
  ASSERT_EQ(types.size(), 17u);
  const std::uint16_t g_slot_a = types.front();
  const std::uint16_t g_slot_b = types.back();
  EXPECT_TRUE(tls::is_grease(g_slot_a));
  EXPECT_TRUE(tls::is_grease(g_slot_b));
  EXPECT_EQ(std::vector(types.begin() + 1, types.end() - 1), kProfileTypes);
  ASSERT_FALSE(hello->supported_groups.empty());
  const std::uint16_t g_group = hello->supported_groups.front();
  EXPECT_TRUE(tls::is_grease(g_group));

  // Extension data as a browser writes it, spelled out byte by byte.
  const std::string x25519 = to_hex(f.x25519);
  const std::string hybrid = to_hex(f.hybrid);
  const struct {
    std::uint16_t type;
    std::string data;
  } want[] = {
      {g_slot_a, ""},
      {0x0010, "000c" "02" "6832" "08" "687474702f312e31"},
      {0x001b, "04" "0002" "0001"},
      {0x0017, ""},
      {0x000a, "000a" + hex16(g_group) + "11ec" "001d" "0017" "0018"},
      {0x000d, "0010" "0403" "0804" "0401" "0503" "0805" "0501" "0806" "0601"},
      {0x002b, "02" "0304"},
      {0x0023, ""},
      {0x0012, ""},
      {0x002d, "0101"},
      {0x000b, "0100"},
      {0x0033, "04ed" + hex16(g_group) + "0001" "00" "11ec" "04c0" + hybrid + "001d" "0020" + x25519},
      {0x0005, "01" "0000" "0000"},
      {0xff01, "00"},
      {0x0000, "000e" "00" "000b" "6578616d706c652e636f6d"},
      {g_slot_b, "00"},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(hex16(w.type));
    const TlsExtension* e = hello->find(w.type);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(to_hex(e->data), w.data);
  }
  // The key_share of a hello with the hybrid share: 2 + 5 + 1220 + 36 bytes.
  EXPECT_EQ(hello->find(tls::kExtKeyShare)->data.size(), 1263u);

  // ECH GREASE: outer hello, HKDF-SHA256 + AES-128-GCM, a config id, a 32-byte enc and a
  // 208-byte payload of random bytes.
  const TlsExtension* ech = hello->find(tls::kExtEncryptedClientHello);
  ASSERT_NE(ech, nullptr);
  ASSERT_EQ(ech->data.size(), 250u);
  const std::string ech_hex = to_hex(ech->data);
  EXPECT_EQ(ech_hex.substr(0, 10), "0000010001");
  EXPECT_EQ(ech_hex.substr(12, 4), "0020");
  EXPECT_EQ(ech_hex.substr(80, 4), "00d0");

  // What a server reads back from it.
  EXPECT_EQ(hello->server_name, "example.com");
  EXPECT_EQ(hello->supported_versions, std::vector<std::uint16_t>{tls::kVersionTls13});
  ASSERT_EQ(hello->key_shares.size(), 3u);
  EXPECT_EQ(to_hex(hello->key_share_for(tls::kGroupX25519)->key_exchange), x25519);
  EXPECT_EQ(to_hex(hello->key_share_for(tls::kGroupX25519MlKem768)->key_exchange), hybrid);
  EXPECT_EQ(hello->find(tls::kExtPreSharedKey), nullptr);
  EXPECT_EQ(hello->find(tls::kExtPadding), nullptr);
}

TEST(ClientHelloFingerprint, InputsShapeTheExtensions) {
  const Fixture f;
  const std::string long_name(255, 'a');
  struct Case {
    const char* what;
    std::optional<std::string_view> server_name;
    bool hybrid;
    std::size_t num_extensions;
    std::size_t key_share_len;
  };
  const Case cases[] = {
      {"no server name: server_name left out", std::nullopt, true, 16, 1263},
      {"empty server name is no server name", "", true, 16, 1263},
      {"longest DNS name", long_name, true, 17, 1263},
      {"no hybrid share: GREASE and X25519 entries only", "example.com", false, 17, 2 + 5 + 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto rec = build_client_hello(browser_profile(), f.inputs(c.server_name, c.hybrid), seeded_source(2));
    ASSERT_TRUE(rec) << to_string(rec.error());
    auto hello = parse_client_hello_record(*rec);
    ASSERT_TRUE(hello) << to_string(hello.error());
    EXPECT_EQ(hello->extensions.size(), c.num_extensions);
    EXPECT_EQ(hello->find(tls::kExtServerName) != nullptr, c.num_extensions == 17);
    EXPECT_EQ(hello->find(tls::kExtKeyShare)->data.size(), c.key_share_len);
    // The hybrid group stays in supported_groups: the profile lists it either way.
    EXPECT_EQ(without_grease(hello->supported_groups), (std::vector<std::uint16_t>{0x11ec, 0x001d, 0x0017, 0x0018}));
  }
}

TEST(ClientHelloFingerprint, SecondHelloCarriesTheCookieJustBeforeKeyShare) {
  const Fixture f;
  const RandomSource random = seeded_source(3);
  auto first = build_client_hello(browser_profile(), f.inputs("example.com"), random);
  ASSERT_TRUE(first);

  // Cookie extension data exactly as a HelloRetryRequest carried it (length prefix included).
  const std::vector<std::uint8_t> cookie_ext{0x00, 0x04, 0xde, 0xad, 0xbe, 0xef};
  std::array<std::uint8_t, 32> second_key{};
  second_key.fill(0x04);
  ClientHelloInputs in = f.inputs("example.com");
  in.x25519_public_key = second_key;
  in.cookie_extension = cookie_ext;
  auto second = build_client_hello(browser_profile(), in, random);
  ASSERT_TRUE(second);

  auto h1 = parse_client_hello_record(*first);
  auto h2 = parse_client_hello_record(*second);
  ASSERT_TRUE(h1 && h2);
  std::vector<std::uint16_t> want = without_grease(types_of(*h1));
  want.insert(std::ranges::find(want, tls::kExtKeyShare), tls::kExtCookie);
  EXPECT_EQ(without_grease(types_of(*h2)), want);
  EXPECT_EQ(h2->extensions.size(), h1->extensions.size() + 1);

  EXPECT_EQ(to_hex(h2->find(tls::kExtCookie)->data), to_hex(cookie_ext));
  EXPECT_EQ(to_hex(h2->random), to_hex(h1->random));
  EXPECT_EQ(to_hex(h2->session_id), to_hex(h1->session_id));
  EXPECT_EQ(to_hex(h2->key_share_for(tls::kGroupX25519)->key_exchange), to_hex(second_key));
  EXPECT_EQ(to_hex(h2->key_share_for(tls::kGroupX25519MlKem768)->key_exchange), to_hex(f.hybrid));
  // Stateless: the ECH GREASE bytes are drawn afresh.
  EXPECT_NE(to_hex(h2->find(tls::kExtEncryptedClientHello)->data),
            to_hex(h1->find(tls::kExtEncryptedClientHello)->data));
}

TEST(ClientHelloFingerprint, GreaseDraws) {
  const Fixture f;
  const RandomSource random = seeded_source(4);
  std::set<std::uint16_t> slot_b_values;
  int cipher_equals_an_extension = 0;
  int group_equals_an_extension = 0;
  for (int i = 0; i < 2000; ++i) {
    auto rec = build_client_hello(browser_profile(), f.inputs(std::nullopt, false), random);
    ASSERT_TRUE(rec);
    auto hello = parse_client_hello_record(*rec);
    ASSERT_TRUE(hello) << to_string(hello.error());  // the parser refuses a repeated type
    const std::uint16_t a = hello->extensions.front().type;
    const std::uint16_t b = hello->extensions.back().type;
    const std::uint16_t cipher = hello->cipher_suites.front();
    const std::uint16_t group = hello->supported_groups.front();
    ASSERT_NE(a, b);
    ASSERT_TRUE(tls::is_grease(a) && tls::is_grease(b) && tls::is_grease(cipher) && tls::is_grease(group));
    ASSERT_EQ(hello->key_shares.front().group, group);
    slot_b_values.insert(b);
    cipher_equals_an_extension += (cipher == a || cipher == b);
    group_equals_an_extension += (group == a || group == b);
  }
  // Slot B is redrawn, not shifted: it still takes all sixteen values. The suite and group GREASE
  // are drawn independently and so sometimes match an extension's.
  EXPECT_EQ(slot_b_values.size(), 16u);
  EXPECT_GT(cipher_equals_an_extension, 0);
  EXPECT_GT(group_equals_an_extension, 0);

  // A source stuck on one value must neither hang the builder nor repeat an extension type.
  const RandomSource stuck = [](std::span<std::uint8_t> out) { std::ranges::fill(out, 0x5a); };
  auto rec = build_client_hello(browser_profile(), f.inputs(std::nullopt), stuck);
  ASSERT_TRUE(rec);
  auto hello = parse_client_hello_record(*rec);
  ASSERT_TRUE(hello) << to_string(hello.error());
  EXPECT_NE(hello->extensions.front().type, hello->extensions.back().type);
}

TEST(ClientHelloFingerprint, ProfileSwitches) {
  const Fixture f;
  FingerprintProfile p = browser_profile();
  p.grease = false;
  p.renegotiation_scsv = true;
  // Never emitted even when listed: no resumption, no padding, cookie only from a retry.
  p.extension_order.insert(p.extension_order.end() - 1, {tls::kExtPreSharedKey, tls::kExtPadding, tls::kExtCookie});
  auto rec = build_client_hello(p, f.inputs("example.com"), seeded_source(5));
  ASSERT_TRUE(rec);
  auto hello = parse_client_hello_record(*rec);
  ASSERT_TRUE(hello) << to_string(hello.error());

  std::vector<std::uint16_t> suites = kProfileSuites;
  suites.push_back(tls::kEmptyRenegotiationInfoScsv);
  EXPECT_EQ(hello->cipher_suites, suites);
  EXPECT_EQ(types_of(*hello), kProfileTypes);
  EXPECT_EQ(hello->supported_groups, (std::vector<std::uint16_t>{0x11ec, 0x001d, 0x0017, 0x0018}));
  ASSERT_EQ(hello->key_shares.size(), 2u);
  EXPECT_EQ(hello->key_shares[0].group, tls::kGroupX25519MlKem768);
  EXPECT_EQ(hello->key_shares[1].group, tls::kGroupX25519);
}

TEST(ClientHelloFingerprint, RefusesWhatCannotBeEncoded) {
  const Fixture f;
  // The largest cookie that still fits one record, measured from a hello without one.
  auto plain = build_client_hello(browser_profile(), f.inputs(std::nullopt), seeded_source(6));
  ASSERT_TRUE(plain);
  const std::size_t room = tls::kMaxPlaintextLen - (plain->size() - tls::kRecordHeaderLen) - 4;
  const std::vector<std::uint8_t> cookie_fits(room, 0xcc);
  const std::vector<std::uint8_t> cookie_too_big(room + 1, 0xcc);
  const std::string name_too_long(256, 'a');

  struct Case {
    const char* what;
    std::optional<std::string_view> server_name;
    const std::vector<std::uint8_t>* cookie;
    std::vector<std::string> alpn;  // empty: the profile's
    std::optional<ClientHelloBuildError> want;
  };
  const Case cases[] = {
      {"cookie filling the record to 2^14 bytes", std::nullopt, &cookie_fits, {}, std::nullopt},
      {"cookie one byte too big for one record", std::nullopt, &cookie_too_big, {},
       ClientHelloBuildError::kTooLarge},
      {"server name of 256 bytes", name_too_long, nullptr, {}, ClientHelloBuildError::kServerNameTooLong},
      {"empty ALPN protocol name", std::nullopt, nullptr, {"h2", ""}, ClientHelloBuildError::kInvalidAlpnProtocol},
      {"ALPN protocol name of 256 bytes", std::nullopt, nullptr, {std::string(256, 'x')},
       ClientHelloBuildError::kInvalidAlpnProtocol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FingerprintProfile p = browser_profile();
    if (!c.alpn.empty()) p.alpn_protocols = c.alpn;
    ClientHelloInputs in = f.inputs(c.server_name);
    if (c.cookie) in.cookie_extension = *c.cookie;
    auto rec = build_client_hello(p, in, seeded_source(6));
    if (!c.want) {
      ASSERT_TRUE(rec) << to_string(rec.error());
      EXPECT_EQ(rec->size(), tls::kRecordHeaderLen + tls::kMaxPlaintextLen);
    } else {
      ASSERT_FALSE(rec);
      EXPECT_EQ(debug_name(rec.error()), debug_name(*c.want));
    }
  }
}

// --- An independent dissector: tshark reads our hellos from a capture. ---

namespace fs = std::filesystem;

bool on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream dirs{std::string(path)};
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs argv[0] from PATH with stdout and stderr sent to files; returns the exit status, or -1.
int run(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ivek-hello-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Packets in the offset-and-hex-bytes layout of `od -Ax -tx1`, which text2pcap reads; an offset
// of zero starts the next packet.
std::string od_dump(const std::vector<std::vector<std::uint8_t>>& packets) {
  std::string out;
  for (const auto& p : packets) {
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (i % 16 == 0) {
        if (i != 0) out += '\n';
        const std::array<std::uint8_t, 3> offset{static_cast<std::uint8_t>(i >> 16),
                                                 static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
        out += to_hex(offset);
      }
      out += ' ' + to_hex(std::span(p).subspan(i, 1));
    }
    out += '\n';
  }
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

template <typename T, typename F>
std::string join(const std::vector<T>& v, F&& fmt) {
  std::string out;
  for (const T& x : v) out += (out.empty() ? "" : ",") + fmt(x);
  return out;
}

std::string hex_field(std::uint16_t v) { return "0x" + hex16(v); }
std::string dec_field(std::uint16_t v) { return std::to_string(v); }

TEST(ClientHelloFingerprint, TsharkDissectsBothHellosCleanly) {
  if (!on_path("tshark") || !on_path("text2pcap")) {
    GTEST_SKIP() << "tshark and text2pcap (Wireshark) are not installed; the independent dissection is skipped";
  }
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());

  const Fixture f;
  const RandomSource random = seeded_source(7);
  auto first = build_client_hello(browser_profile(), f.inputs("example.com"), random);
  ClientHelloInputs in2 = f.inputs("example.com");
  const std::vector<std::uint8_t> cookie_ext{0x00, 0x03, 0xc0, 0x0c, 0x1e};
  in2.cookie_extension = cookie_ext;
  auto second = build_client_hello(browser_profile(), in2, random);
  ASSERT_TRUE(first && second);
  auto h1 = parse_client_hello_record(*first);
  auto h2 = parse_client_hello_record(*second);
  ASSERT_TRUE(h1 && h2);

  {
    std::ofstream dump(dir.path / "hello.txt");
    dump << od_dump({*first, *second});
  }
  const fs::path pcap = dir.path / "hello.pcap";
  ASSERT_EQ(run({"text2pcap", "-q", "-T", "40000,443", (dir.path / "hello.txt").string(), pcap.string()},
                dir.path / "t2p.out", dir.path / "t2p.err"),
            0)
      << slurp(dir.path / "t2p.err");

  const std::vector<std::string> fields{
      "tls.record.content_type", "tls.record.version",
      "tls.handshake.type", "tls.handshake.ciphersuite",
      "tls.handshake.extension.type", "tls.handshake.extensions_supported_group",
      "tls.handshake.extensions_key_share_group", "tls.handshake.extensions_key_share_key_exchange_length",
      "tls.handshake.extensions_server_name", "tls.handshake.extensions_alpn_str",
      "tls.handshake.sig_hash_alg", "tls.handshake.extensions.supported_version",
      "tls.handshake.extensions.cookie_len", "tls.handshake.ja3_full",
      "tls.handshake.ja3", "_ws.expert",
      "_ws.malformed"};
  std::vector<std::string> argv{"tshark", "-n", "-r", pcap.string(), "-T", "fields", "-E", "separator=/t",
                                "-E", "aggregator=,", "-E", "occurrence=a"};
  for (const std::string& field : fields) {
    argv.push_back("-e");
    argv.push_back(field);
  }
  ASSERT_EQ(run(argv, dir.path / "fields.out", dir.path / "fields.err"), 0) << slurp(dir.path / "fields.err");
  const std::vector<std::string> lines = split(slurp(dir.path / "fields.out"), '\n');
  ASSERT_GE(lines.size(), 2u);

  const std::string suites = join(kProfileSuites, hex_field);
  const std::string groups = "0x11ec,0x001d,0x0017,0x0018";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "first hello" : "second hello");
    const ClientHello& ours = i == 0 ? *h1 : *h2;
    const std::vector<std::string> got = split(lines[static_cast<std::size_t>(i)], '\t');
    ASSERT_EQ(got.size(), fields.size()) << lines[static_cast<std::size_t>(i)];
    auto field = [&](std::string_view name) {
      return got[static_cast<std::size_t>(std::ranges::find(fields, name) - fields.begin())];
    };
    EXPECT_EQ(field("tls.record.content_type"), "22");
    EXPECT_EQ(field("tls.record.version"), "0x0301");
    EXPECT_EQ(field("tls.handshake.type"), "1");
    EXPECT_EQ(field("tls.handshake.ciphersuite"), hex_field(ours.cipher_suites.front()) + "," + suites);
    std::vector<std::uint16_t> types = kProfileTypes;
    if (i == 1) types.insert(std::ranges::find(types, tls::kExtKeyShare), tls::kExtCookie);
    types.insert(types.begin(), ours.extensions.front().type);
    types.push_back(ours.extensions.back().type);
    EXPECT_EQ(field("tls.handshake.extension.type"), join(types, dec_field));
    const std::uint16_t g_group = ours.supported_groups.front();
    EXPECT_EQ(field("tls.handshake.extensions_supported_group"), hex_field(g_group) + "," + groups);
    EXPECT_EQ(field("tls.handshake.extensions_key_share_group"), std::to_string(g_group) + ",4588,29");
    EXPECT_EQ(field("tls.handshake.extensions_key_share_key_exchange_length"), "1,1216,32");
    EXPECT_EQ(field("tls.handshake.extensions_server_name"), "example.com");
    EXPECT_EQ(field("tls.handshake.extensions_alpn_str"), "h2,http/1.1");
    EXPECT_EQ(field("tls.handshake.sig_hash_alg"),
              "0x0403,0x0804,0x0401,0x0503,0x0805,0x0501,0x0806,0x0601");
    EXPECT_EQ(field("tls.handshake.extensions.supported_version"), "0x0304");
    EXPECT_EQ(field("tls.handshake.extensions.cookie_len"), i == 1 ? "3" : "");
    EXPECT_EQ(field("_ws.expert"), "") << "tshark raised expert info";
    EXPECT_EQ(field("_ws.malformed"), "");
    std::cout << "JA3 of hello " << i + 1 << ": " << field("tls.handshake.ja3") << " ("
              << field("tls.handshake.ja3_full") << ")\n";
  }
  // JA3 leaves GREASE out (draft-ja3): the first hello's string follows from the profile alone.
  EXPECT_EQ(split(lines[0], '\t')[13],
            "771,4865-4866-4867-49195-49199-49196-49200-52393-52392-49171-49172-156-157-47-53,"
            "16-27-23-10-13-43-35-18-45-11-51-5-65037-65281-0,4588-29-23-24,0");

  // The full tree view: nothing malformed anywhere, no expert notes of any severity.
  ASSERT_EQ(run({"tshark", "-n", "-r", pcap.string(), "-V"}, dir.path / "tree.out", dir.path / "tree.err"), 0);
  const std::string tree = slurp(dir.path / "tree.out");
  EXPECT_EQ(tree.find("Malformed"), std::string::npos);
  EXPECT_EQ(tree.find("Expert Info"), std::string::npos);

  // JA4 only exists in newer dissectors; print it where this tshark has it.
  if (run({"tshark", "-n", "-r", pcap.string(), "-T", "fields", "-e", "tls.handshake.ja4"}, dir.path / "ja4.out",
          dir.path / "ja4.err") == 0) {
    std::cout << "JA4: " << slurp(dir.path / "ja4.out");
  } else {
    std::cout << "JA4: not offered by this tshark\n";
  }
}

}  // namespace
}  // namespace ivek
