// Map of this file:
//   1. TableReader: strict, order-preserving reading of one TOML table (unknown keys, types,
//      ranges, required keys), reporting the first problem with its position.
//   2. parse_*: one function per table of the file.
//   3. validate_client_config: the validation and lowering rules, in their fixed order.
#include "ivek-client/config/config.h"

#include <toml++/toml.h>

#include <algorithm>
#include <limits>
#include <span>
#include <unordered_set>
#include <utility>

#include "ivek-base/hex.h"
#include "ivek-base/text.h"
#include "ivek-client/config/toml_key_depth.h"
#include "ivek-dns/fake_ip_table.h"

namespace ivek {

std::string_view to_string(OversizedPolicy p) noexcept { return p == OversizedPolicy::kLog ? "log" : "drop"; }

std::string_view to_string(P2pFallbackPolicy p) noexcept {
  switch (p) {
    case P2pFallbackPolicy::kBalanced: return "balanced";
    case P2pFallbackPolicy::kLowPing: return "low_ping";
    case P2pFallbackPolicy::kPrivacy: return "privacy";
  }
  return "balanced";
}

std::vector<std::string> ClientConfig::upstream_ids() const {
  std::vector<std::string> ids;
  ids.reserve(upstreams.size());
  for (const auto& u : upstreams) ids.push_back(u.id);
  return ids;
}

namespace {

// ---------------------------------------------------------------------------------------------
// 1. TableReader

// How a value that has the wrong type is described: the forms users know from other tools
// ("integer `3`", "string \"x\"", "sequence").
std::string describe(const toml::node& node) {
  if (auto v = node.as_boolean()) return std::string("boolean `") + (v->get() ? "true" : "false") + "`";
  if (auto v = node.as_integer()) return "integer `" + std::to_string(v->get()) + "`";
  if (auto v = node.as_floating_point()) {
    std::string text = std::to_string(v->get());
    // Trim std::to_string's fixed six decimals down to something readable ("3.0", "2.5").
    if (text.find('.') != std::string::npos) {
      while (text.back() == '0') text.pop_back();
      if (text.back() == '.') text.push_back('0');
    }
    return "floating point `" + text + "`";
  }
  if (auto v = node.as_string()) return "string \"" + v->get() + "\"";
  if (node.is_array()) return "sequence";
  if (node.is_table()) return "map";
  return "datetime";
}

// Collects the problems of one file and keeps the one that comes first in it: the tables are read
// in their schema order, but a user mends a file from the top.
class ReadErrors {
 public:
  void add(std::string message, toml::source_position at) {
    ++count_;
    if (!first_ || at < first_->at) first_ = Entry{at, std::move(message)};
  }
  [[nodiscard]] std::size_t count() const noexcept { return count_; }
  [[nodiscard]] std::optional<std::string> first() && {
    if (!first_) return std::nullopt;
    return std::move(first_->message);
  }

 private:
  struct Entry {
    toml::source_position at;
    std::string message;
  };
  std::optional<Entry> first_;
  std::size_t count_ = 0;
};

class TableReader {
 public:
  // Reports the first key that is not in `fields` (in the order the keys appear in the file).
  TableReader(const toml::table& table, std::span<const std::string_view> fields, ReadErrors& errors)
      : table_(table), errors_(errors) {
    std::vector<std::pair<toml::source_position, const toml::key*>> keys;
    for (const auto& [key, node] : table_) keys.emplace_back(key.source().begin, &key);
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [pos, key] : keys) {
      if (std::find(fields.begin(), fields.end(), key->str()) != fields.end()) continue;
      std::string expected;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        expected += (i == 0 ? "one of `" : ", `");
        expected += fields[i];
        expected += "`";
      }
      fail("unknown field `" + std::string(key->str()) + "`, expected " + expected, key->source());
      return;
    }
  }

  // Missing keys leave `out` unchanged (its default); `required` reports them.
  void boolean(std::string_view key, bool& out) { scalar<bool>(key, out, "a boolean"); }
  void boolean(std::string_view key, std::optional<bool>& out) { optional_of(key, out, &TableReader::boolean); }
  void text(std::string_view key, std::string& out) { scalar<std::string>(key, out, "a string"); }
  void text(std::string_view key, std::optional<std::string>& out) { optional_of(key, out, &TableReader::text); }
  template <typename T>
  void unsigned_int(std::string_view key, T& out) {
    if (const toml::node* node = find(key)) read_unsigned(*node, out);
  }
  void socket_address(std::string_view key, std::optional<SocketAddress>& out) {
    const toml::node* node = find(key);
    if (!node) return;
    if (!node->is_string()) return type_error(*node, "socket address");
    auto addr = parse_socket_address(node->as_string()->get());
    if (!addr) return fail(addr.error(), node->source());
    out = *addr;
  }
  void text_list(std::string_view key, std::vector<std::string>& out) {
    list_of(key, out, [this](const toml::node& n, std::string& v) { read_scalar(n, v, "a string"); });
  }
  void port_list(std::string_view key, std::vector<std::uint16_t>& out) {
    list_of(key, out, [this](const toml::node& n, std::uint16_t& v) { read_unsigned(n, v); });
  }
  void ip_list(std::string_view key, std::vector<IpAddress>& out) {
    list_of(key, out, [this](const toml::node& n, IpAddress& v) {
      if (!n.is_string()) return type_error(n, "IP address");
      auto ip = parse_ip_address(n.as_string()->get());
      if (!ip) return fail(ip.error(), n.source());
      v = *ip;
    });
  }
  // One of a fixed set of words, e.g. a policy name.
  template <typename E, std::size_t N>
  void choice(std::string_view key, E& out, const std::array<std::pair<std::string_view, E>, N>& words) {
    const toml::node* node = find(key);
    if (!node) return;
    if (!node->is_string()) return type_error(*node, "a string");
    const std::string& value = node->as_string()->get();
    for (const auto& [word, e] : words) {
      if (word == value) {
        out = e;
        return;
      }
    }
    std::string expected = N == 2 ? "" : "one of ";
    for (std::size_t i = 0; i < N; ++i) {
      if (i > 0) expected += (N == 2 ? " or " : ", ");
      expected += "`" + std::string(words[i].first) + "`";
    }
    fail("unknown variant `" + value + "`, expected " + expected, node->source());
  }
  // A nested table read by `parse`, which gets its own reader.
  template <typename T, typename Parse>
  void table(std::string_view key, std::optional<T>& out, const char* type_name, Parse parse) {
    const toml::node* node = find(key);
    if (!node) return;
    if (!node->is_table()) return type_error(*node, std::string("struct ") + type_name);
    out.emplace();
    parse(*node->as_table(), *out, errors_);
  }
  template <typename T, typename Parse>
  void table_list(std::string_view key, std::vector<T>& out, const char* type_name, Parse parse) {
    const toml::node* node = find(key);
    if (!node) return;
    if (!node->is_array()) return type_error(*node, "a sequence");
    for (const toml::node& item : *node->as_array()) {
      if (!item.is_table()) return type_error(item, std::string("struct ") + type_name);
      T value;
      const std::size_t before = errors_.count();
      parse(*item.as_table(), value, errors_);
      if (errors_.count() != before) return;
      out.push_back(std::move(value));
    }
  }
  // A missing key is noticed when the whole table has been read, so it counts as a problem at the
  // table's last value.
  void required(std::string_view key) {
    if (table_.contains(key)) return;
    toml::source_region where = table_.source();
    for (const auto& [k, node] : table_) {
      if (where.begin < node.source().end) where.begin = node.source().end;
    }
    fail("missing field `" + std::string(key) + "`", where);
  }

 private:
  const toml::node* find(std::string_view key) const { return table_.get(key); }

  void fail(std::string message, const toml::source_region& where) {
    errors_.add(std::move(message) + at_line_column(where.begin.line, where.begin.column), where.begin);
  }
  void type_error(const toml::node& node, const std::string& expected) {
    fail("invalid type: " + describe(node) + ", expected " + expected, node.source());
  }

  template <typename T>
  void scalar(std::string_view key, T& out, const char* expected) {
    if (const toml::node* node = find(key)) read_scalar(*node, out, expected);
  }
  template <typename T>
  void read_scalar(const toml::node& node, T& out, const char* expected) {
    // Checking the node type first matters: value<T>() would convert 3.0 or true to an integer.
    if constexpr (std::is_same_v<T, bool>) {
      if (!node.is_boolean()) return type_error(node, expected);
      out = node.as_boolean()->get();
    } else {
      if (!node.is_string()) return type_error(node, expected);
      out = node.as_string()->get();
    }
  }
  template <typename T>
  void read_unsigned(const toml::node& node, T& out) {
    static_assert(std::is_unsigned_v<T>);
    const std::string expected = "u" + std::to_string(8 * sizeof(T));
    if (!node.is_integer()) return type_error(node, expected);
    const std::int64_t v = node.as_integer()->get();
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return type_error(node, expected);
    out = static_cast<T>(v);
  }
  template <typename T>
  void optional_of(std::string_view key, std::optional<T>& out, void (TableReader::*read)(std::string_view, T&)) {
    if (!find(key)) return;
    T value{};
    const std::size_t before = errors_.count();
    (this->*read)(key, value);
    if (errors_.count() == before) out = std::move(value);
  }
  template <typename T, typename ReadItem>
  void list_of(std::string_view key, std::vector<T>& out, ReadItem read_item) {
    const toml::node* node = find(key);
    if (!node) return;
    if (!node->is_array()) return type_error(*node, "a sequence");
    std::vector<T> values;
    for (const toml::node& item : *node->as_array()) {
      T value{};
      const std::size_t before = errors_.count();
      read_item(item, value);
      if (errors_.count() != before) return;
      values.push_back(std::move(value));
    }
    out = std::move(values);
  }

  const toml::table& table_;
  ReadErrors& errors_;
};

// ---------------------------------------------------------------------------------------------
// 2. The tables of the file

void parse_action(const toml::table& t, ActionConfig& out, ReadErrors& error) {
  static constexpr std::array<std::string_view, 2> kFields{"kind", "upstream"};
  TableReader r(t, kFields, error);
  r.text("kind", out.kind);
  r.text("upstream", out.upstream);
  r.required("kind");
}

void parse_rule(const toml::table& t, RuleConfig& out, ReadErrors& error) {
  static constexpr std::array<std::string_view, 8> kFields{
      "match_domain_exact", "match_domain_suffix", "match_cidr",  "match_port",
      "match_process_name", "match_geosite",       "match_geoip", "action"};
  TableReader r(t, kFields, error);
  r.text_list("match_domain_exact", out.match_domain_exact);
  r.text_list("match_domain_suffix", out.match_domain_suffix);
  r.text_list("match_cidr", out.match_cidr);
  r.port_list("match_port", out.match_port);
  r.text_list("match_process_name", out.match_process_name);
  r.text_list("match_geosite", out.match_geosite);
  r.text_list("match_geoip", out.match_geoip);
  std::optional<ActionConfig> action;
  r.table("action", action, "ActionConfig", parse_action);
  r.required("action");
  if (action) out.action = std::move(*action);
}

void parse_routing(const toml::table& t, RoutingConfig& out, ReadErrors& error) {
  static constexpr std::array<std::string_view, 6> kFields{"default_action", "rules",          "strict",
                                                           "geosite_files",  "geoip_db_path", "adblock_hash_files"};
  TableReader r(t, kFields, error);
  std::optional<ActionConfig> default_action;
  r.table("default_action", default_action, "ActionConfig", parse_action);
  r.table_list("rules", out.rules, "RuleConfig", parse_rule);
  r.boolean("strict", out.strict);
  r.text_list("geosite_files", out.geosite_files);
  r.text("geoip_db_path", out.geoip_db_path);
  r.text_list("adblock_hash_files", out.adblock_hash_files);
  r.required("default_action");
  if (default_action) out.default_action = std::move(*default_action);
}

void parse_dns(const toml::table& t, DnsConfig& out, ReadErrors& error) {
  static constexpr std::array<std::string_view, 9> kFields{
      "listen",      "upstream_direct",       "upstream_proxy",     "fake_ip_capacity",  "fake_ip_ttl_secs",
      "fake_direct", "split_direct_real_dns", "geo_local_suffixes", "upstream_geo_local"};
  TableReader r(t, kFields, error);
  r.text("listen", out.listen);
  r.text("upstream_direct", out.upstream_direct);
  r.text("upstream_proxy", out.upstream_proxy);
  r.unsigned_int("fake_ip_capacity", out.fake_ip_capacity);
  r.unsigned_int("fake_ip_ttl_secs", out.fake_ip_ttl_secs);
  r.boolean("fake_direct", out.fake_direct);
  r.boolean("split_direct_real_dns", out.split_direct_real_dns);
  r.text_list("geo_local_suffixes", out.geo_local_suffixes);
  r.text("upstream_geo_local", out.upstream_geo_local);
}

void parse_tun(const toml::table& t, TunConfig& out, ReadErrors& error) {
  static constexpr std::array<std::string_view, 7> kFields{"enabled",       "interface_name", "address",     "mtu",
                                                           "bypass_routes", "dns_servers",    "split_direct"};
  TableReader r(t, kFields, error);
  r.boolean("enabled", out.enabled);
  r.text("interface_name", out.interface_name);
  r.text("address", out.address);
  r.unsigned_int("mtu", out.mtu);
  r.text_list("bypass_routes", out.bypass_routes);
  r.ip_list("dns_servers", out.dns_servers);
  r.boolean("split_direct", out.split_direct);
}

void parse_upstream(const toml::table& t, RawUpstreamConfig& out, ReadErrors& error) {
  static constexpr std::array<std::string_view, 9> kFields{
      "id", "server", "sni", "uuid", "verify_cert", "mode", "masquerade_domain", "reality_public_key",
      "trusted_cert_der_path"};
  TableReader r(t, kFields, error);
  r.text("id", out.id);
  r.text("server", out.server);
  r.text("sni", out.sni);
  r.text("uuid", out.uuid);
  r.boolean("verify_cert", out.verify_cert);
  r.text("mode", out.mode);
  r.text("masquerade_domain", out.masquerade_domain);
  r.text("reality_public_key", out.reality_public_key);
  r.text("trusted_cert_der_path", out.trusted_cert_der_path);
  for (std::string_view key : {"id", "server", "sni", "uuid"}) r.required(key);
}

void parse_top_level(const toml::table& t, RawClientConfig& out, ReadErrors& error) {
  static constexpr std::array<std::string_view, 34> kFields{
      "mixed_listen",
      "socks5_listen",
      "http_proxy_listen",
      "server",
      "sni",
      "uuid",
      "verify_cert",
      "default_upstream",
      "fallback_upstream",
      "upstreams",
      "zero_rtt_max",
      "pool_min_size",
      "pool_max_size",
      "pool_max_streams_per_conn",
      "pool_idle_timeout_secs",
      "session_rotation_secs",
      "block_udp_443_quic",
      "native_udp_enabled",
      "native_udp_max_payload",
      "native_udp_oversized_policy",
      "game_p2p_fallback_policy",
      "game_p2p_no_reply_packets",
      "game_p2p_no_reply_timeout_ms",
      "game_p2p_suppress_ttl_secs",
      "game_services_direct_by_default",
      "gameboost_requires_explicit_opt_in",
      "native_udp_game_realtime_enabled",
      "game_realtime_udp_over_tunnel",
      "native_udp_duplicate_realtime",
      "gameboost_process_names",
      "gpu_offload_experimental",
      "routing",
      "dns",
      "tun",
  };
  static constexpr std::array<std::pair<std::string_view, OversizedPolicy>, 2> kOversized{
      {{"log", OversizedPolicy::kLog}, {"drop", OversizedPolicy::kDrop}}};
  static constexpr std::array<std::pair<std::string_view, P2pFallbackPolicy>, 3> kP2p{
      {{"balanced", P2pFallbackPolicy::kBalanced},
       {"low_ping", P2pFallbackPolicy::kLowPing},
       {"privacy", P2pFallbackPolicy::kPrivacy}}};

  TableReader r(t, kFields, error);
  r.socket_address("mixed_listen", out.mixed_listen);
  r.socket_address("socks5_listen", out.socks5_listen);
  r.socket_address("http_proxy_listen", out.http_proxy_listen);
  r.text("server", out.server);
  r.text("sni", out.sni);
  r.text("uuid", out.uuid);
  r.boolean("verify_cert", out.verify_cert);
  r.text("default_upstream", out.default_upstream);
  r.text("fallback_upstream", out.fallback_upstream);
  r.table_list("upstreams", out.upstreams, "UpstreamConfig", parse_upstream);
  r.unsigned_int("zero_rtt_max", out.zero_rtt_max);
  r.unsigned_int("pool_min_size", out.pool_min_size);
  r.unsigned_int("pool_max_size", out.pool_max_size);
  r.unsigned_int("pool_max_streams_per_conn", out.pool_max_streams_per_conn);
  r.unsigned_int("pool_idle_timeout_secs", out.pool_idle_timeout_secs);
  r.unsigned_int("session_rotation_secs", out.session_rotation_secs);
  r.boolean("block_udp_443_quic", out.block_udp_443_quic);
  r.boolean("native_udp_enabled", out.native_udp_enabled);
  r.unsigned_int("native_udp_max_payload", out.native_udp_max_payload);
  r.choice("native_udp_oversized_policy", out.native_udp_oversized_policy, kOversized);
  r.choice("game_p2p_fallback_policy", out.game_p2p_fallback_policy, kP2p);
  r.unsigned_int("game_p2p_no_reply_packets", out.game_p2p_no_reply_packets);
  r.unsigned_int("game_p2p_no_reply_timeout_ms", out.game_p2p_no_reply_timeout_ms);
  r.unsigned_int("game_p2p_suppress_ttl_secs", out.game_p2p_suppress_ttl_secs);
  r.boolean("game_services_direct_by_default", out.game_services_direct_by_default);
  r.boolean("gameboost_requires_explicit_opt_in", out.gameboost_requires_explicit_opt_in);
  r.boolean("native_udp_game_realtime_enabled", out.native_udp_game_realtime_enabled);
  r.boolean("game_realtime_udp_over_tunnel", out.game_realtime_udp_over_tunnel);
  r.boolean("native_udp_duplicate_realtime", out.native_udp_duplicate_realtime);
  r.text_list("gameboost_process_names", out.gameboost_process_names);
  r.boolean("gpu_offload_experimental", out.gpu_offload_experimental);
  r.table("routing", out.routing, "RoutingConfig", parse_routing);
  r.table("dns", out.dns, "DnsConfig", parse_dns);
  r.table("tun", out.tun, "TunConfig", parse_tun);
}

// ---------------------------------------------------------------------------------------------
// 3. Validation and lowering

std::string trim_lower(std::string_view s) {
  std::string out(trim_white_space(s));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string quoted_list(const std::vector<RawUpstreamConfig>& upstreams) {
  std::string out = "[";
  for (std::size_t i = 0; i < upstreams.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + upstreams[i].id + "\"";
  }
  return out + "]";
}

template <typename Upstream>
bool has_upstream(const std::vector<Upstream>& upstreams, std::string_view id) {
  return std::any_of(upstreams.begin(), upstreams.end(), [&](const auto& u) { return u.id == id; });
}

SocketAddress lower_listen_address(const RawClientConfig& raw, const WarningSink& warn) {
  if (raw.mixed_listen) {
    if (raw.socks5_listen || raw.http_proxy_listen) {
      warn("warn: `mixed_listen` is set; ignoring deprecated `socks5_listen` / `http_proxy_listen`");
    }
    return *raw.mixed_listen;
  }
  for (const auto& [addr, key] : {std::pair{raw.socks5_listen, "socks5_listen"},
                                  std::pair{raw.http_proxy_listen, "http_proxy_listen"}}) {
    if (addr) {
      warn(std::string("warn: `") + key + "` is deprecated; using " + addr->to_string() +
           " as the unified port. Migrate to `mixed_listen` in the next config update.");
      return *addr;
    }
  }
  return SocketAddress{IpAddress::v4(127, 0, 0, 1), 1080};
}

std::expected<void, std::string> lower_legacy_upstream(RawClientConfig& raw, const WarningSink& warn) {
  const bool in_use = raw.server || raw.sni || raw.uuid;
  if (!in_use) {
    if (raw.upstreams.empty()) {
      return std::unexpected(
          "config: no upstreams configured.  Add at least one `[[upstreams]]` or supply legacy "
          "`server`/`sni`/`uuid` fields");
    }
    return {};
  }
  warn(
      "warn: top-level `server`/`sni`/`uuid`/`verify_cert` are deprecated. Lowered into an implicit upstream "
      "`default`.  Migrate to the [[upstreams]] array.");
  if (!raw.server) return std::unexpected("legacy config: `server` is required when sni/uuid are set");
  if (!raw.sni) return std::unexpected("legacy config: `sni` is required when server is set");
  if (!raw.uuid) return std::unexpected("legacy config: `uuid` is required when server is set");
  if (has_upstream(raw.upstreams, "default")) {
    return std::unexpected(
        "config: legacy single-upstream fields are set but `default` is also declared in [[upstreams]] — drop the "
        "legacy fields");
  }
  RawUpstreamConfig legacy;
  legacy.id = "default";
  legacy.server = *raw.server;
  legacy.sni = *raw.sni;
  legacy.uuid = *raw.uuid;
  legacy.verify_cert = raw.verify_cert;
  raw.upstreams.insert(raw.upstreams.begin(), std::move(legacy));
  return {};
}

std::expected<UpstreamConfig, std::string> validate_upstream(RawUpstreamConfig raw, const WarningSink& warn) {
  UpstreamConfig out;
  const std::string who = "upstream `" + raw.id + "`: ";
  if (raw.mode == "standard") {
    out.mode = UpstreamMode::kStandard;
  } else if (raw.mode == "reality") {
    out.mode = UpstreamMode::kReality;
    if (!raw.masquerade_domain || raw.masquerade_domain->empty()) {
      return std::unexpected(who + "mode = \"reality\" requires `masquerade_domain`");
    }
    const std::size_t key_len = raw.reality_public_key ? count_characters(*raw.reality_public_key) : 0;
    if (key_len != 64) {
      return std::unexpected(who + "`reality_public_key` must be exactly 64 hex chars (32 bytes), got " +
                             std::to_string(key_len) + " chars");
    }
    if (!from_hex(*raw.reality_public_key)) return std::unexpected(who + "`reality_public_key` is not valid hex");
  } else {
    return std::unexpected(who + "unknown mode `" + raw.mode + "`; expected \"standard\" or \"reality\"");
  }
  // Certificates are checked unless the user says otherwise; in "reality" mode the handshake
  // signal authenticates the server instead.
  out.verify_cert = raw.verify_cert.value_or(out.mode == UpstreamMode::kStandard);
  if (out.mode == UpstreamMode::kStandard && raw.verify_cert == false) {
    warn("warn: " + who +
         "verify_cert = false turns off server certificate checks; anyone on the path can impersonate this "
         "server");
  }
  out.id = std::move(raw.id);
  out.server = std::move(raw.server);
  out.sni = std::move(raw.sni);
  out.uuid = std::move(raw.uuid);
  out.masquerade_domain = std::move(raw.masquerade_domain);
  out.reality_public_key = std::move(raw.reality_public_key);
  out.trusted_cert_der_path = std::move(raw.trusted_cert_der_path);
  return out;
}

std::expected<void, std::string> validate_vpn_prerequisites(const RawClientConfig& raw) {
  if (!raw.tun || !raw.tun->enabled) return {};
  if (!raw.dns) {
    return std::unexpected("config: [tun].enabled = true requires [dns] so Windows DNS queries are captured locally");
  }
  const std::string& listen_text = raw.dns->listen;
  auto listen = parse_socket_address(listen_text);
  if (!listen) return std::unexpected("config: dns.listen is not a valid socket address: " + listen.error());
  if (listen->port != 53) {
    return std::unexpected("config: [tun].enabled = true requires dns.listen on port 53, got `" + listen_text +
                           "`; Windows adapter DNS cannot specify a custom port");
  }
  if (!listen->ip.is_loopback()) {
    return std::unexpected("config: [tun].enabled = true requires dns.listen on loopback, got `" + listen_text + "`");
  }
  const auto& servers = raw.tun->dns_servers;
  if (servers.empty()) return std::unexpected("config: [tun].dns_servers must contain the local DNS listener IP");
  if (!std::all_of(servers.begin(), servers.end(), [](const IpAddress& ip) { return ip.is_loopback(); })) {
    return std::unexpected("config: [tun].dns_servers must be loopback addresses to avoid DNS leaks");
  }
  if (std::find(servers.begin(), servers.end(), listen->ip) == servers.end()) {
    return std::unexpected("config: [tun].dns_servers must include dns.listen IP `" + listen->ip.to_string() + "`");
  }
  return {};
}

}  // namespace

std::expected<RawClientConfig, std::string> parse_client_config(std::string_view text) {
  if (auto depth = check_toml_key_depth(text); !depth) return std::unexpected(depth.error());
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // The TOML reader's own wording, with where it stopped.
    const toml::source_position at = e.source().begin;
    return std::unexpected(std::string(e.description()) + at_line_column(at.line, at.column));
  }
  RawClientConfig raw;
  ReadErrors errors;
  parse_top_level(table, raw, errors);
  if (auto first = std::move(errors).first()) return std::unexpected(std::move(*first));
  return raw;
}

std::expected<ClientConfig, std::string> validate_client_config(RawClientConfig raw, const WarningSink& warn) {
  ClientConfig out;

  out.mixed_listen = lower_listen_address(raw, warn);
  // Allowed, as sharing the proxy on a LAN is a real use, but never by accident: the port has no
  // authentication.
  if (!out.mixed_listen.ip.is_loopback()) {
    warn("warn: `mixed_listen` " + out.mixed_listen.to_string() +
         " is not a loopback address: every host that reaches it can use this proxy without authentication, "
         "into the tunnel and to this machine's own loopback services");
  }

  std::unordered_set<std::string_view> ids;
  for (const auto& upstream : raw.upstreams) {
    if (!ids.insert(upstream.id).second) return std::unexpected("duplicate upstream id `" + upstream.id + "`");
  }

  if (auto legacy = lower_legacy_upstream(raw, warn); !legacy) return std::unexpected(legacy.error());

  if (!raw.default_upstream) {
    if (raw.upstreams.size() > 1) {
      return std::unexpected(
          "config: more than one upstream configured but `default_upstream` is not set.  Pick one of: " +
          quoted_list(raw.upstreams));
    }
    out.default_upstream = raw.upstreams.front().id;
  } else if (!has_upstream(raw.upstreams, *raw.default_upstream)) {
    return std::unexpected("config: default_upstream `" + *raw.default_upstream + "` is not in [[upstreams]]");
  } else {
    out.default_upstream = *raw.default_upstream;
  }

  for (auto& upstream : raw.upstreams) {
    auto validated = validate_upstream(std::move(upstream), warn);
    if (!validated) return std::unexpected(validated.error());
    out.upstreams.push_back(std::move(*validated));
  }

  if (raw.pool_max_size == 0) return std::unexpected("pool_max_size must be >= 1");
  if (raw.pool_min_size > raw.pool_max_size) return std::unexpected("pool_min_size cannot exceed pool_max_size");
  if (raw.pool_max_streams_per_conn < 1 || raw.pool_max_streams_per_conn > 256) {
    return std::unexpected("pool_max_streams_per_conn must be in 1..=256");
  }
  if (raw.pool_idle_timeout_secs == 0) return std::unexpected("pool_idle_timeout_secs must be >= 1");

  if (raw.fallback_upstream && !has_upstream(out.upstreams, *raw.fallback_upstream)) {
    return std::unexpected("config: fallback_upstream `" + *raw.fallback_upstream + "` is not in [[upstreams]]");
  }
  out.fallback_upstream = std::move(raw.fallback_upstream);

  if (auto vpn = validate_vpn_prerequisites(raw); !vpn) return std::unexpected(vpn.error());
  // More names than fake addresses would hand an address out again while an older name holds it.
  if (raw.dns && raw.dns->fake_ip_capacity > dns::FakeIpTable::kNumAddresses) {
    return std::unexpected(
        "config: dns.fake_ip_capacity must be at most 131069, the number of fake addresses (198.18.0.2 to "
        "198.19.255.254); got " +
        std::to_string(raw.dns->fake_ip_capacity));
  }

  if (raw.session_rotation_secs != 0) out.session_rotation_secs = raw.session_rotation_secs;
  for (const auto& name : raw.gameboost_process_names) {
    std::string lowered = trim_lower(name);
    if (!lowered.empty()) out.gameboost_process_names.insert(std::move(lowered));
  }
  static_cast<ClientSettings&>(out) = std::move(static_cast<ClientSettings&>(raw));
  out.game_p2p_no_reply_packets = std::max<std::uint32_t>(out.game_p2p_no_reply_packets, 1);
  out.game_p2p_no_reply_timeout_ms = std::max<std::uint64_t>(out.game_p2p_no_reply_timeout_ms, 1);
  out.game_p2p_suppress_ttl_secs = std::max<std::uint64_t>(out.game_p2p_suppress_ttl_secs, 1);
  return out;
}

std::expected<ClientConfig, std::string> load_client_config(std::string_view text, const WarningSink& warn) {
  auto raw = parse_client_config(text);
  if (!raw) return std::unexpected(raw.error());
  return validate_client_config(std::move(*raw), warn);
}

}  // namespace ivek

namespace ivek {

std::string config_summary_line(const ClientConfig& c, std::string_view game_policy_version) {
  const auto b = [](bool v) { return v ? "true" : "false"; };
  std::string line = "ivek-client config: ";
  line += std::string("native_udp_enabled=") + b(c.native_udp_enabled);
  line += std::string(", native_udp_game_realtime_enabled=") + b(c.native_udp_game_realtime_enabled);
  line += std::string(", game_realtime_udp_over_tunnel=") + b(c.game_realtime_udp_over_tunnel);
  line += std::string(", game_services_direct_by_default=") + b(c.game_services_direct_by_default);
  line += std::string(", gameboost_requires_explicit_opt_in=") + b(c.gameboost_requires_explicit_opt_in);
  line += ", game_policy_version=" + std::string(game_policy_version);
  line += ", native_udp_max_payload=" + std::to_string(c.native_udp_max_payload);
  line += ", native_udp_oversized_policy=" + std::string(to_string(c.native_udp_oversized_policy));
  line += ", game_p2p_fallback_policy=" + std::string(to_string(c.game_p2p_fallback_policy));
  line += ", game_p2p_no_reply_packets=" + std::to_string(c.game_p2p_no_reply_packets);
  line += ", game_p2p_no_reply_timeout_ms=" + std::to_string(c.game_p2p_no_reply_timeout_ms);
  line += ", game_p2p_suppress_ttl_secs=" + std::to_string(c.game_p2p_suppress_ttl_secs);
  line += std::string(", block_udp_443_quic=") + b(c.block_udp_443_quic);
  line += std::string(", gpu_offload_experimental=") + b(c.gpu_offload_experimental);
  line += std::string(", tun_enabled=") + b(c.tun_enabled());
  line += ", default_upstream=" + c.default_upstream;
  return line;
}

}  // namespace ivek
