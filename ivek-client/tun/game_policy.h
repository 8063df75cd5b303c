// GameBoost's knowledge of game traffic: pure classifiers over (process name, target, port,
// payload) that the UDP flow layer asks before it picks native UDP, direct egress, a tunnelled
// association or a drop, and the lines that record those decisions.
//
//   domains and networks   Steam, Epic, Discord, Azure-hosted game servers, Valve relays, Marathon
//   payload shapes         STUN (RFC 8489), DTLS (RFC 9147), Discord IP discovery, RakNet and
//                          Source engine queries; each reads only within the payload it is given
//   policy                 is_game_flow, is_relay_activity, marathon_policy
//   output                 the throttled "game_policy" line, the two refusal lines, and the
//                          process-wide refusal count behind the status's GameBoost warning
//
// The fixed data (suffixes, networks, ports, magic values) is all in game_policy.cpp. Every
// classifier is pure and safe from any thread; the output functions are thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ivek-base/byte_reader.h"
#include "ivek-client/config/config.h"
#include "ivek-cloak/vlxp.h"
#include "ivek-observability/log_throttle.h"
#include "ivek-observability/output.h"

namespace ivek {

inline constexpr std::string_view kGamePolicyVersion = "gameboost_reliable_udp_proxy_v22";

// What a GameBoost decision does with a flow: "NATIVE_UDP" or "DROP" in the game_policy line.
enum class GameDecision : std::uint8_t { kNativeUdp, kDrop };
std::string_view to_string(GameDecision decision) noexcept;

// The reasons the game_policy line carries. The first four are marathon_policy's, in its order.
inline constexpr std::string_view kReasonMarathonProfile = "marathon_profile_native_udp";
inline constexpr std::string_view kReasonMarathonQos = "marathon_qos_native_udp";
inline constexpr std::string_view kReasonValveRelay = "valve_relay_native_udp";
inline constexpr std::string_view kReasonMarathonFallback = "marathon_native_udp_fallback";
inline constexpr std::string_view kReasonNativeUdpDisabled = "native_udp_disabled";
inline constexpr std::string_view kReasonRouteBlock = "route_block";
inline constexpr std::string_view kReasonDirectEgressUnavailable = "direct_egress_unavailable";
inline constexpr std::string_view kReasonLegacyForbidden = "legacy_forbidden";
inline constexpr std::string_view kReasonNativeUdpUnavailable = "native_udp_unavailable";

struct GamePolicyDecision {
  GameDecision decision = GameDecision::kNativeUdp;
  std::string_view reason;
  bool operator==(const GamePolicyDecision&) const = default;
};

// --- Names -----------------------------------------------------------------------------------

// True when `domain`, without its trailing dots and ASCII-lower-cased, equals `suffix` or ends
// with "." + `suffix` (`suffix` lower-case, without trailing dot).
[[nodiscard]] bool domain_matches(std::string_view domain, std::string_view suffix) noexcept;
[[nodiscard]] bool is_steam_domain(std::string_view domain) noexcept;
[[nodiscard]] bool is_epic_domain(std::string_view domain) noexcept;
[[nodiscard]] bool is_discord_domain(std::string_view domain) noexcept;
// An Azure cloud-app name that is a PlayFab QoS beacon on port 3075, or a PlayFab game server on
// ports 30000-31999.
[[nodiscard]] bool is_azure_game_host(std::string_view domain, std::uint16_t port) noexcept;

// A lower-cased image name "discord*.exe" (any build channel of the Discord client).
[[nodiscard]] bool is_discord_exe(std::string_view process_name) noexcept;
// The lower-cased `process_name` is one of `names` (lower-case already, as the configuration keeps
// them).
[[nodiscard]] bool is_game_process(std::string_view process_name, const std::set<std::string>& names);
[[nodiscard]] bool names_include_marathon(const std::set<std::string>& names);

// --- Addresses ---------------------------------------------------------------------------------

// The text of the first Valve network holding `address` ("155.133.0.0/16", ...), or nothing.
[[nodiscard]] std::optional<std::string_view> valve_network_of(const TargetAddress::Ipv4& address) noexcept;
// IPv4 "this host", private, loopback, shared, link-local, multicast or limited broadcast. Never
// a domain or IPv6.
[[nodiscard]] bool is_private_or_special(const TargetAddress& target) noexcept;
// A public IPv4 address, or a domain outside ".local", ".lan" and ".home". Never IPv6.
[[nodiscard]] bool is_public_target(const TargetAddress& target) noexcept;
// A public IPv4 peer on a port that is not a local discovery port (NetBIOS, SSDP, WS-Discovery,
// mDNS, LLMNR, Steam's LAN discovery).
[[nodiscard]] bool is_public_game_peer(const TargetAddress::Ipv4& address, std::uint16_t port) noexcept;
// A public IPv4 peer on an Azure game port (3075 or 30000-31999).
[[nodiscard]] bool is_azure_peer(const TargetAddress::Ipv4& address, std::uint16_t port) noexcept;

[[nodiscard]] bool is_game_service_target(const TargetAddress& target, std::uint16_t port) noexcept;
[[nodiscard]] bool is_valve_relay_target(const TargetAddress& target, std::uint16_t port) noexcept;
[[nodiscard]] bool is_game_port_target(const TargetAddress& target, std::uint16_t port) noexcept;

// --- Payloads (never read beyond `payload`) -----------------------------------------------------

// A STUN message with the RFC 5389 magic cookie whose declared length fits the payload.
[[nodiscard]] bool is_stun(Bytes payload) noexcept;
// A DTLS 1.0 or 1.2 record header to port 443.
[[nodiscard]] bool is_dtls(std::uint16_t port, Bytes payload) noexcept;
// Discord voice's 74-byte IP discovery request or response.
[[nodiscard]] bool is_discord_ip_discovery(Bytes payload) noexcept;
// A RakNet offline message or a Source engine server query.
[[nodiscard]] bool is_game_query_packet(Bytes payload) noexcept;

// Realtime media or game traffic to an IPv4 target, told by its port or its payload.
[[nodiscard]] bool is_realtime_packet(const TargetAddress& target, std::uint16_t port, Bytes payload) noexcept;
// Other UDP to a public IPv4 address (not a fake address) that looks like game traffic: 48-256
// bytes, or a game port.
[[nodiscard]] bool is_realtime_public_udp(const TargetAddress& target, std::uint16_t port, Bytes payload) noexcept;
// Voice, relay or peer-to-peer set-up traffic. `realtime` is native_udp_game_realtime_enabled:
// with it, game service targets count too.
[[nodiscard]] bool is_relay_activity(const TargetAddress& target, std::uint16_t port, Bytes payload,
                                     bool realtime) noexcept;

// --- Policy ------------------------------------------------------------------------------------

// Marathon's realtime servers (its own networks on ports 50001-50004, or its Azure hosts), when
// native realtime UDP is on and a Marathon executable is a configured game.
[[nodiscard]] bool is_marathon_realtime_target(const TargetAddress& target, std::uint16_t port,
                                               const ClientConfig& config);
// A configured game process, a Marathon realtime target or a game service target.
[[nodiscard]] bool is_game_flow(std::optional<std::string_view> process_name, const TargetAddress& target,
                                std::uint16_t port, const ClientConfig& config);
// NATIVE_UDP with the reason of the first rule that holds, or nothing (always nothing unless a
// Marathon executable is a configured game).
[[nodiscard]] std::optional<GamePolicyDecision> marathon_policy(std::optional<std::string_view> process_name,
                                                                const TargetAddress& target, std::uint16_t port,
                                                                const ClientConfig& config);

// --- Output ------------------------------------------------------------------------------------

// Writes "game_policy app=... target=... decision=... reason=... policy_version=... build_id=...
// native_udp_game_realtime_enabled=..." once per (app, target, decision, reason) every 10 s.
// Thread-safe. Tests build their own; the process shares one through log_game_policy.
class GamePolicyLog {
 public:
  explicit GamePolicyLog(WarningSink sink = kStderrWarnings);
  // `process_name` absent is written "unknown".
  void write(std::optional<std::string_view> process_name, const TargetAddress& target, std::uint16_t port,
             const GamePolicyDecision& decision, bool realtime_enabled, std::chrono::steady_clock::time_point now);
  // Keys remembered: bounded by those printed in the last 10 s, or a few thousand, whichever is more.
  [[nodiscard]] std::size_t num_keys() const { return throttle_.num_tags(); }

 private:
  LogThrottle throttle_;
  WarningSink sink_;
};

// The process-wide game_policy line, to standard error, at the current time.
void log_game_policy(std::optional<std::string_view> process_name, const TargetAddress& target, std::uint16_t port,
                     const GamePolicyDecision& decision, bool realtime_enabled);

// How many times GameBoost refused game traffic since the process started; while not zero the
// status carries the GameBoost warning.
[[nodiscard]] const std::atomic<std::uint64_t>& gameboost_refusal_count() noexcept;

// "GameBoost UDP unavailable for <host:port>; legacy UDP_ASSOCIATE fallback is forbidden to avoid
// high ping (<reason>)", and one more refusal counted.
void report_gameboost_unavailable(const TargetAddress& target, std::uint16_t port, std::string_view reason,
                                  const WarningSink& sink = kStderrWarnings);
// A game flow that would have needed a reliable association: for a Marathon realtime target the
// refusal above (counted), otherwise "tun-udp: drop game UDP target <host:port>; legacy
// UDP_ASSOCIATE is disabled for game traffic".
void report_legacy_forbidden(const TargetAddress& target, std::uint16_t port, const ClientConfig& config,
                             const WarningSink& sink = kStderrWarnings);

}  // namespace ivek
