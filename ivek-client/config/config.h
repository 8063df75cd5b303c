// The client's TOML configuration: the file as written (`RawClientConfig`), its parse with strict
// key and type checks, and the validation and lowering that turn it into the immutable
// `ClientConfig` every other component reads.
//
// Messages are fixed texts that users and scripts match on; the first failure wins and nothing
// after it is checked. Warnings are written to the given sink while validating, before any error
// is returned.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ivek-base/socket_address.h"
#include "ivek-observability/output.h"
#include "ivek-routing/config.h"

namespace ivek {

enum class UpstreamMode : std::uint8_t { kStandard, kReality };
enum class OversizedPolicy : std::uint8_t { kLog, kDrop };
enum class P2pFallbackPolicy : std::uint8_t { kBalanced, kLowPing, kPrivacy };

std::string_view to_string(OversizedPolicy p) noexcept;
std::string_view to_string(P2pFallbackPolicy p) noexcept;

// One `[[upstreams]]` entry as written.
struct RawUpstreamConfig {
  std::string id;
  std::string server;
  std::string sni;
  std::string uuid;
  std::optional<bool> verify_cert;
  std::string mode = "standard";
  std::optional<std::string> masquerade_domain;
  std::optional<std::string> reality_public_key;
  std::optional<std::string> trusted_cert_der_path;
};

struct DnsConfig {
  std::string listen = "127.0.0.1:5353";  // parsed where it is used
  std::optional<std::string> upstream_direct;
  std::optional<std::string> upstream_proxy;
  std::uint64_t fake_ip_capacity = 65536;
  std::uint32_t fake_ip_ttl_secs = 30;
  bool fake_direct = false;
  bool split_direct_real_dns = false;
  std::vector<std::string> geo_local_suffixes;
  std::optional<std::string> upstream_geo_local;
};

struct TunConfig {
  bool enabled = false;
  std::string interface_name = "Velmora";
  std::string address = "10.7.0.2/24";
  std::uint16_t mtu = 0;
  std::vector<std::string> bypass_routes;
  std::vector<IpAddress> dns_servers{IpAddress::v4(127, 0, 0, 1)};
  bool split_direct = false;
};

// The settings that validation passes through as they were written (the game_p2p numbers are
// raised from 0 to 1 on the way).
struct ClientSettings {
  std::uint64_t zero_rtt_max = 1024;
  std::uint64_t pool_min_size = 1;
  std::uint64_t pool_max_size = 4;
  std::uint16_t pool_max_streams_per_conn = 8;
  std::uint64_t pool_idle_timeout_secs = 90;
  bool block_udp_443_quic = false;
  bool native_udp_enabled = false;
  std::uint64_t native_udp_max_payload = 1200;
  OversizedPolicy native_udp_oversized_policy = OversizedPolicy::kLog;
  P2pFallbackPolicy game_p2p_fallback_policy = P2pFallbackPolicy::kBalanced;
  std::uint32_t game_p2p_no_reply_packets = 3;
  std::uint64_t game_p2p_no_reply_timeout_ms = 2500;
  std::uint64_t game_p2p_suppress_ttl_secs = 60;
  bool game_services_direct_by_default = true;
  bool gameboost_requires_explicit_opt_in = true;
  bool native_udp_game_realtime_enabled = false;
  bool game_realtime_udp_over_tunnel = false;
  bool native_udp_duplicate_realtime = false;
  bool gpu_offload_experimental = false;
  std::optional<RoutingConfig> routing;
  std::optional<DnsConfig> dns;
  std::optional<TunConfig> tun;
};

// The configuration file as written, defaults applied.
struct RawClientConfig : ClientSettings {
  std::optional<SocketAddress> mixed_listen;
  std::optional<SocketAddress> socks5_listen;
  std::optional<SocketAddress> http_proxy_listen;
  std::optional<std::string> server;
  std::optional<std::string> sni;
  std::optional<std::string> uuid;
  std::optional<bool> verify_cert;
  std::optional<std::string> default_upstream;
  std::optional<std::string> fallback_upstream;
  std::vector<RawUpstreamConfig> upstreams;
  std::uint64_t session_rotation_secs = 0;
  std::vector<std::string> gameboost_process_names;
};

// A validated upstream.
struct UpstreamConfig {
  std::string id;
  std::string server;
  std::string sni;
  std::string uuid;
  // Resolved default: checked in "standard" mode, not in "reality" mode (the server proves its key
  // through the handshake signal instead).
  bool verify_cert = true;
  UpstreamMode mode = UpstreamMode::kStandard;
  std::optional<std::string> masquerade_domain;
  std::optional<std::string> reality_public_key;
  std::optional<std::string> trusted_cert_der_path;
  // Filled once by the start-up address bootstrap, final afterwards.
  std::vector<SocketAddress> pinned_addresses;
};

// The validated configuration: immutable after start-up, shared by reference.
struct ClientConfig : ClientSettings {
  SocketAddress mixed_listen;
  std::vector<UpstreamConfig> upstreams;
  std::string default_upstream;
  std::optional<std::string> fallback_upstream;
  std::optional<std::uint64_t> session_rotation_secs;
  std::set<std::string> gameboost_process_names;

  [[nodiscard]] bool tun_enabled() const noexcept { return tun && tun->enabled; }
  [[nodiscard]] std::vector<std::string> upstream_ids() const;
};

// Parses the TOML text. The error is the first problem found: a syntax error, "unknown field
// `<key>`, expected one of ...", "invalid type: <found>, expected <expected>", "missing field
// `<key>`", each followed by where it was found.
std::expected<RawClientConfig, std::string> parse_client_config(std::string_view text);

// Applies every validation rule in order and lowers the file into the validated configuration.
std::expected<ClientConfig, std::string> validate_client_config(RawClientConfig raw, const WarningSink& warn);

// parse, then validate.
std::expected<ClientConfig, std::string> load_client_config(std::string_view text, const WarningSink& warn);

}  // namespace ivek

namespace ivek {

// The one-line configuration summary printed at start-up.
std::string config_summary_line(const ClientConfig& config, std::string_view game_policy_version);

}  // namespace ivek
