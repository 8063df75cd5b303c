// Map of this file:
//   1. Reader: strict reading of the one TOML table of the file (unknown keys, types, ranges,
//      missing keys), keeping the first problem in file order.
//   2. parse_server_config: the keys, then the rules that tie them together.
//   3. Loading the files the configuration names.
#include "ivek-server/config.h"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <limits>
#include <span>
#include <utility>

#include "ivek-base/hex.h"
#include "ivek-base/text.h"
#include "ivek-server/masquerade_certificate.h"

namespace ivek {
namespace {

// ---------------------------------------------------------------------------------------------
// 1. Reader

// What a value of the wrong type is, without echoing strings: a misplaced string may be a secret.
std::string describe(const toml::node& node) {
  if (auto v = node.as_boolean()) return std::string("boolean `") + (v->get() ? "true" : "false") + "`";
  if (auto v = node.as_integer()) return "integer `" + std::to_string(v->get()) + "`";
  if (node.is_floating_point()) return "floating point";
  if (node.is_string()) return "string";
  if (node.is_array()) return "sequence";
  if (node.is_table()) return "map";
  return "datetime";
}

class Reader {
 public:
  Reader(const toml::table& table, std::span<const std::string_view> fields) : table_(table) {
    for (const auto& [key, node] : table_) {
      if (std::find(fields.begin(), fields.end(), key.str()) != fields.end()) continue;
      std::string expected;
      for (std::size_t i = 0; i < fields.size(); ++i) expected += (i == 0 ? "one of `" : ", `") + std::string(fields[i]) + "`";
      fail("unknown field `" + std::string(key.str()) + "`, expected " + expected, key.source());
    }
  }

  void boolean(std::string_view key, bool& out) {
    const toml::node* node = table_.get(key);
    if (!node) return;
    if (!node->is_boolean()) return type_error(*node, "a boolean");
    out = node->as_boolean()->get();
  }
  // Returns the value's position for later checks, or nullptr when absent or mistyped.
  const toml::node* text(std::string_view key, std::string& out) {
    const toml::node* node = table_.get(key);
    if (!node) return nullptr;
    if (!node->is_string()) {
      type_error(*node, "a string");
      return nullptr;
    }
    out = node->as_string()->get();
    return node;
  }
  template <typename T>
  void unsigned_in(std::string_view key, T& out, T min, T max) {
    const toml::node* node = table_.get(key);
    if (!node) return;
    const std::string expected = "u" + std::to_string(8 * sizeof(T));
    if (!node->is_integer()) return type_error(*node, expected);
    const std::int64_t v = node->as_integer()->get();
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return type_error(*node, expected);
    if (static_cast<T>(v) < min || static_cast<T>(v) > max) {
      return fail("`" + std::string(key) + "` must be between " + std::to_string(min) + " and " + std::to_string(max) +
                      ", got " + std::to_string(v),
                  node->source());
    }
    out = static_cast<T>(v);
  }
  // The strings of an array, each with its node for positions.
  std::vector<const toml::node*> text_list(std::string_view key) {
    const toml::node* node = table_.get(key);
    if (!node) return {};
    if (!node->is_array()) {
      type_error(*node, "a sequence");
      return {};
    }
    std::vector<const toml::node*> items;
    for (const toml::node& item : *node->as_array()) {
      if (!item.is_string()) {
        type_error(item, "a string");
        return {};
      }
      items.push_back(&item);
    }
    return items;
  }
  bool has(std::string_view key) const { return table_.contains(key); }
  const toml::node* node(std::string_view key) const { return table_.get(key); }

  // A problem with a value; the one earliest in the file is reported.
  void fail(std::string message, const toml::source_region& where) {
    if (first_ && !(where.begin < first_at_)) return;
    first_ = std::move(message) + at_line_column(where.begin.line, where.begin.column);
    first_at_ = where.begin;
  }
  // A problem that concerns no one value (a missing key, a rule between keys) comes after every
  // problem with a value.
  void fail_late(std::string message) {
    if (!late_) late_ = std::move(message);
  }
  [[nodiscard]] std::optional<std::string> error() const { return first_ ? first_ : late_; }

 private:
  void type_error(const toml::node& node, const std::string& expected) {
    fail("invalid type: " + describe(node) + ", expected " + expected, node.source());
  }

  const toml::table& table_;
  std::optional<std::string> first_;
  toml::source_position first_at_{};
  std::optional<std::string> late_;
};

constexpr std::array<std::string_view, 14> kFields{
    "listen",        "mode",           "certificate_chain_file", "private_key_file",     "reality_private_key",
    "masquerade_domain", "users",      "max_clock_skew_secs",    "allow_private_targets", "caps_connect_confirm",
    "max_streams_per_conn", "connect_timeout_secs", "handshake_timeout_secs", "target_stall_timeout_secs"};

bool valid_host_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

std::expected<std::vector<std::uint8_t>, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path.string());
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return bytes;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// 2. parse_server_config

std::expected<ServerConfig, std::string> parse_server_config(std::string_view text,
                                                             const std::filesystem::path& base_dir) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const toml::source_position at = e.source().begin;
    return std::unexpected("TOML parse error: " + std::string(e.description()) + at_line_column(at.line, at.column));
  }
  Reader r(table, kFields);
  ServerConfig c;

  if (const toml::node* node = r.node("listen")) {
    if (!node->is_string()) {
      r.fail("invalid type: " + describe(*node) + ", expected socket address", node->source());
    } else if (auto addr = parse_socket_address(node->as_string()->get())) {
      c.listen = *addr;
    } else {
      r.fail(addr.error(), node->source());
    }
  }

  std::string mode = "standard";
  if (const toml::node* node = r.text("mode", mode)) {
    if (mode == "reality") {
      c.mode = ServerMode::kReality;
    } else if (mode != "standard") {
      r.fail("unknown variant `" + mode + "`, expected `standard` or `reality`", node->source());
    }
  }

  std::string chain, key_file;
  if (r.text("certificate_chain_file", chain) && !chain.empty()) c.certificate_chain_file = base_dir / chain;
  if (r.text("private_key_file", key_file) && !key_file.empty()) c.private_key_file = base_dir / key_file;

  std::string reality_key;
  if (const toml::node* node = r.text("reality_private_key", reality_key)) {
    auto bytes = from_hex(reality_key);
    if (reality_key.size() != 2 * kX25519KeyLen || !bytes) {
      r.fail("`reality_private_key` must be exactly 64 hex digits (32 bytes)", node->source());
    } else {
      X25519Key k{};
      std::copy(bytes->begin(), bytes->end(), k.begin());
      c.reality_private_key = k;
    }
  }
  if (const toml::node* node = r.text("masquerade_domain", c.masquerade_domain)) {
    if (!valid_host_name(c.masquerade_domain)) {
      r.fail("`masquerade_domain` must be a host name (letters, digits, '-' and '.', at most 253)", node->source());
    }
  }

  const std::vector<const toml::node*> users = r.text_list("users");
  for (std::size_t i = 0; i < users.size(); ++i) {
    auto uuid = parse_uuid(users[i]->as_string()->get());
    if (!uuid) {
      r.fail("users[" + std::to_string(i) + "]: " + std::string(to_string(uuid.error())), users[i]->source());
      break;
    }
    if (std::find(c.users.begin(), c.users.end(), *uuid) != c.users.end()) {
      r.fail("users[" + std::to_string(i) + "] repeats an earlier entry", users[i]->source());
      break;
    }
    c.users.push_back(*uuid);
  }

  r.unsigned_in<std::uint32_t>("max_clock_skew_secs", c.max_clock_skew_secs, 1, 86400);
  r.boolean("allow_private_targets", c.allow_private_targets);
  r.boolean("caps_connect_confirm", c.caps_connect_confirm);
  r.unsigned_in<std::uint16_t>("max_streams_per_conn", c.max_streams_per_conn, 1, 1024);
  r.unsigned_in<std::uint32_t>("connect_timeout_secs", c.connect_timeout_secs, 1, 300);
  r.unsigned_in<std::uint32_t>("handshake_timeout_secs", c.handshake_timeout_secs, 1, 300);
  r.unsigned_in<std::uint32_t>("target_stall_timeout_secs", c.target_stall_timeout_secs, 1, 3600);

  if (!r.has("users")) {
    r.fail_late("missing field `users`");
  } else if (users.empty() && !r.error()) {
    r.fail("`users` must name at least one user UUID", r.node("users")->source());
  }
  // Keys of the other mode are refused rather than ignored: a file that mixes them was most likely
  // meant for the other mode.
  const auto require = [&](std::string_view key) {
    if (!r.has(key)) r.fail_late("mode = \"" + mode + "\" requires `" + std::string(key) + "`");
  };
  const auto refuse = [&](std::string_view key) {
    if (const toml::node* node = r.node(key)) {
      r.fail("`" + std::string(key) + "` does not belong to mode = \"" + mode + "\"", node->source());
    }
  };
  if (c.mode == ServerMode::kStandard) {
    require("certificate_chain_file");
    require("private_key_file");
    refuse("reality_private_key");
    refuse("masquerade_domain");
    if (r.has("certificate_chain_file") && chain.empty()) r.fail_late("`certificate_chain_file` is empty");
    if (r.has("private_key_file") && key_file.empty()) r.fail_late("`private_key_file` is empty");
  } else {
    require("reality_private_key");
    require("masquerade_domain");
    refuse("certificate_chain_file");
    refuse("private_key_file");
  }

  if (auto error = r.error()) return std::unexpected(std::move(*error));
  return c;
}

std::expected<ServerConfig, std::string> load_server_config(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto config = parse_server_config(text, path.parent_path());
  if (!config) return std::unexpected(path.string() + ": " + config.error());
  return config;
}

// ---------------------------------------------------------------------------------------------
// 3. Files

std::expected<ServerHandshakeConfig, std::string> load_server_credentials(const ServerConfig& config,
                                                                         std::int64_t now_unix) {
  if (config.mode == ServerMode::kReality) {
    auto made = make_masquerade_certificate(config.masquerade_domain, now_unix);
    if (!made) return std::unexpected(made.error());
    ServerHandshakeConfig h{.certificate_chain = {std::move(made->certificate_der)},
                            .signing_key = std::move(made->key)};
    h.reality_private_key = config.reality_private_key;
    return h;
  }
  auto chain_bytes = read_file(config.certificate_chain_file);
  if (!chain_bytes) return std::unexpected("certificate_chain_file: " + chain_bytes.error());
  auto chain = load_certificate_chain(*chain_bytes);
  if (!chain) return std::unexpected("certificate_chain_file " + config.certificate_chain_file.string() + ": " + chain.error());
  auto key_bytes = read_file(config.private_key_file);
  if (!key_bytes) return std::unexpected("private_key_file: " + key_bytes.error());
  auto key = ServerSigningKey::load(*key_bytes);
  std::fill(key_bytes->begin(), key_bytes->end(), std::uint8_t{0});
  if (!key) return std::unexpected("private_key_file " + config.private_key_file.string() + ": " + key.error());
  if (!key->matches_certificate(chain->front())) {
    return std::unexpected("private_key_file " + config.private_key_file.string() +
                           " does not belong to the first certificate of certificate_chain_file");
  }
  return ServerHandshakeConfig{.certificate_chain = std::move(*chain), .signing_key = std::move(*key)};
}

}  // namespace ivek
