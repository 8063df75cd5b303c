#include "ivek-client/tun/game_policy.h"

#include <algorithm>
#include <array>
#include <span>
#include <variant>

#include "ivek-base/socket_address.h"
#include "ivek-base/text.h"
#include "ivek-client/routing.h"
#include "ivek-client/startup.h"
#include "ivek-dns/fake_ip_table.h"
#include "ivek-routing/domain_name.h"

namespace ivek {
namespace {

// ---- Fixed data ---------------------------------------------------------------------------------

constexpr std::array<std::string_view, 6> kSteamSuffixes = {
    "steampowered.com",    // store and Steam's web API
    "steamcontent.com",    // content (depot) servers
    "steamserver.net",     // connection managers and game-server directory
    "steamstatic.com",     // static assets
    "steamcommunity.com",  // community
    "valvesoftware.com",   // Valve's corporate site
};

constexpr std::array<std::string_view, 2> kEpicSuffixes = {
    "epicgames.com",  // store, launcher and online services
    "epicgames.dev",  // Epic Online Services developer endpoints
};

constexpr std::array<std::string_view, 16> kDiscordSuffixes = {
    "discord.com",            // application and API
    "discordapp.com",         // application and API, former name
    "discord.co",             // application, short name
    "discord.gg",             // invites
    "discord.new",            // server template invites
    "dis.gd",                 // short links
    "discord.media",          // voice and video servers
    "discordapp.net",         // media proxy
    "discordcdn.com",         // CDN
    "discordsays.com",        // activities
    "discordactivities.com",  // activities
    "discord.gift",           // gifts
    "discord.store",          // gift and merchandise store
    "discordstatus.com",      // status page
    "discord.dev",            // developer portal
    "discord.design",         // developer brand resources
};

constexpr std::string_view kAzureCloudAppSuffix = "cloudapp.azure.com";
// PlayFab's QoS beacons answer on UDP 3075; its multiplayer servers get public ports from
// 30000-31999.
constexpr std::string_view kAzureQosHostPrefix = "qos-beacon.";
constexpr std::string_view kAzureGameHostPrefix = "pfmsprod";
static_assert(kAzureQosHostPrefix.size() == 11 && kAzureQosHostPrefix.back() == '.');
static_assert(kAzureGameHostPrefix.size() == 8);

struct Ipv4Network {
  std::string_view text;
  std::uint32_t base;
  std::uint8_t prefix_len;
};

constexpr std::uint32_t ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

// Valve's relay and game-server networks, in the order they are tested.
constexpr std::array<Ipv4Network, 7> kValveNetworks = {{
    {"155.133.0.0/16", ipv4(155, 133, 0, 0), 16},
    {"162.254.192.0/21", ipv4(162, 254, 192, 0), 21},
    {"185.25.180.0/22", ipv4(185, 25, 180, 0), 22},
    {"103.10.124.0/23", ipv4(103, 10, 124, 0), 23},
    {"146.66.152.0/21", ipv4(146, 66, 152, 0), 21},
    {"45.121.184.0/22", ipv4(45, 121, 184, 0), 22},
    {"205.196.6.0/24", ipv4(205, 196, 6, 0), 24},
}};

constexpr std::array<std::string_view, 3> kMarathonExecutables = {
    "marathon-win64-shipping.exe", "marathoneac.exe", "marathon.exe"};
constexpr std::array<Ipv4Network, 2> kMarathonNetworks = {{
    {"35.217.0.0/16", ipv4(35, 217, 0, 0), 16},
    {"104.29.0.0/16", ipv4(104, 29, 0, 0), 16},
}};

// IPv4 "this host", private (RFC 1918), loopback, shared (RFC 6598), link-local, multicast; the
// limited broadcast address is tested on its own.
constexpr std::array<Ipv4Network, 8> kPrivateOrSpecialNetworks = {{
    {"0.0.0.0/32", ipv4(0, 0, 0, 0), 32},
    {"10.0.0.0/8", ipv4(10, 0, 0, 0), 8},
    {"127.0.0.0/8", ipv4(127, 0, 0, 0), 8},
    {"100.64.0.0/10", ipv4(100, 64, 0, 0), 10},
    {"172.16.0.0/12", ipv4(172, 16, 0, 0), 12},
    {"192.168.0.0/16", ipv4(192, 168, 0, 0), 16},
    {"169.254.0.0/16", ipv4(169, 254, 0, 0), 16},
    {"224.0.0.0/4", ipv4(224, 0, 0, 0), 4},
}};
constexpr std::uint32_t kLimitedBroadcast = ipv4(255, 255, 255, 255);

constexpr std::array<std::string_view, 3> kLocalNameSuffixes = {".local", ".lan", ".home"};

struct PortRange {
  std::uint16_t first;
  std::uint16_t last;
};

constexpr std::array<PortRange, 8> kGamePorts = {{
    {3074, 3074},    // Xbox Live
    {4950, 4950},    // Warframe
    {4955, 4955},    // Warframe
    {6672, 6673},    // GTA Online
    {7777, 7784},    // Unreal Engine servers
    {7790, 7790},    // Unreal Engine beacons
    {15000, 15050},  // game relays
    {27000, 27200},  // Steam / Source
}};
constexpr PortRange kValveRelayPorts = {27000, 27200};
constexpr std::array<PortRange, 8> kLocalDiscoveryPorts = {{
    {137, 139},      // NetBIOS
    {1900, 1900},    // SSDP
    {3702, 3702},    // WS-Discovery
    {5353, 5353},    // mDNS
    {5355, 5355},    // LLMNR
    {27036, 27036},  // Steam in-home streaming discovery
}};
constexpr PortRange kAzureQosPort = {3075, 3075};
constexpr PortRange kAzureGamePorts = {30000, 31999};
constexpr PortRange kMarathonRealtimePorts = {50001, 50004};

// TURN/STUN (3478-3481, 5349 over TLS), Unreal beacons, WebRTC over 8443, relays, Discord voice
// (19294-19344), Steam.
constexpr std::array<PortRange, 7> kRealtimePorts = {{
    {3478, 3481},
    {5349, 5349},
    {7790, 7790},
    {8443, 8443},
    {15000, 15000},
    {19294, 19344},
    {27000, 27200},
}};
// Discord voice, STUN/TURN and the Cloudflare-proxied WebRTC ports (2053, 2083, 8443).
constexpr std::array<PortRange, 6> kRelayActivityPorts = {{
    {19294, 19344},
    {3478, 3481},
    {2053, 2053},
    {2083, 2083},
    {5349, 5349},
    {8443, 8443},
}};

constexpr std::uint32_t kStunMagicCookie = 0x2112A442;  // RFC 5389 §6
constexpr std::size_t kStunHeaderLen = 20;
constexpr std::uint16_t kDtlsPort = 443;
constexpr std::uint16_t kDtls10Version = 0xFEFF;
constexpr std::uint16_t kDtls12Version = 0xFEFD;
constexpr std::size_t kDiscordIpDiscoveryLen = 74;
constexpr std::uint16_t kDiscordIpDiscoveryBodyLen = 70;
constexpr std::array<std::uint8_t, 16> kRakNetOfflineMagic = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                                              0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};
constexpr std::uint32_t kSourceQueryPrefix = 0xFFFFFFFF;
constexpr std::string_view kSourceQueryTypes = "ATUVW";  // info, player, rules, challenge (A2S)
constexpr std::size_t kRealtimePublicMinLen = 48;
constexpr std::size_t kRealtimePublicMaxLen = 256;

constexpr std::string_view kMarathonLegacyReason = "Marathon realtime UDP must not use legacy UDP_ASSOCIATE";

// ---- Helpers ------------------------------------------------------------------------------------

bool in_range(std::uint16_t port, PortRange range) noexcept { return port >= range.first && port <= range.last; }

bool in_any(std::uint16_t port, std::span<const PortRange> ranges) noexcept {
  return std::any_of(ranges.begin(), ranges.end(), [port](PortRange r) { return in_range(port, r); });
}

std::uint32_t to_u32(const TargetAddress::Ipv4& address) noexcept {
  return ipv4(address.octets[0], address.octets[1], address.octets[2], address.octets[3]);
}

bool contains(const Ipv4Network& network, std::uint32_t address) noexcept {
  const std::uint32_t mask = network.prefix_len == 0 ? 0 : ~std::uint32_t{0} << (32 - network.prefix_len);
  return (address & mask) == network.base;
}

const Ipv4Network* first_containing(std::span<const Ipv4Network> networks, std::uint32_t address) noexcept {
  const auto it = std::find_if(networks.begin(), networks.end(),
                               [address](const Ipv4Network& n) { return contains(n, address); });
  return it == networks.end() ? nullptr : &*it;
}

bool private_or_special(std::uint32_t address) noexcept {
  return address == kLimitedBroadcast || first_containing(kPrivateOrSpecialNetworks, address) != nullptr;
}

bool in_fake_range(std::uint32_t address) noexcept {
  return dns::FakeIpTable::in_fake_range(IpAddress::v4(static_cast<std::uint8_t>(address >> 24),
                                                       static_cast<std::uint8_t>(address >> 16),
                                                       static_cast<std::uint8_t>(address >> 8),
                                                       static_cast<std::uint8_t>(address)));
}

bool matches_any(std::string_view domain, std::span<const std::string_view> suffixes) noexcept {
  return std::any_of(suffixes.begin(), suffixes.end(), [domain](std::string_view s) { return domain_matches(domain, s); });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) noexcept {
  return text.size() >= suffix.size() && equals_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

bool is_marathon_executable(std::string_view name) {
  return std::any_of(kMarathonExecutables.begin(), kMarathonExecutables.end(),
                     [name](std::string_view exe) { return equals_ignoring_ascii_case(name, exe); });
}

bool in_marathon_realtime_network(const TargetAddress& target, std::uint16_t port) noexcept {
  const auto* v4 = std::get_if<TargetAddress::Ipv4>(&target.value);
  return v4 != nullptr && in_range(port, kMarathonRealtimePorts) &&
         first_containing(kMarathonNetworks, to_u32(*v4)) != nullptr;
}

bool is_azure_game_target(const TargetAddress& target, std::uint16_t port) noexcept {
  const auto* domain = std::get_if<TargetAddress::Domain>(&target.value);
  return domain != nullptr && is_azure_game_host(domain->name, port);
}

// Checks the bytes at the reader's position against `expected` and moves past them when they match.
bool take_exact(ByteReader& in, std::span<const std::uint8_t> expected) noexcept {
  const auto got = in.bytes(expected.size());
  return got && std::equal(got->begin(), got->end(), expected.begin());
}

std::atomic<std::uint64_t> g_gameboost_refusals{0};

}  // namespace

std::string_view to_string(GameDecision decision) noexcept {
  return decision == GameDecision::kNativeUdp ? "NATIVE_UDP" : "DROP";
}

// ---- Names --------------------------------------------------------------------------------------

bool domain_matches(std::string_view domain, std::string_view suffix) noexcept {
  domain = strip_trailing_dots(domain);
  if (!ends_with_ignoring_case(domain, suffix)) return false;
  return domain.size() == suffix.size() || domain[domain.size() - suffix.size() - 1] == '.';
}

bool is_steam_domain(std::string_view domain) noexcept { return matches_any(domain, kSteamSuffixes); }
bool is_epic_domain(std::string_view domain) noexcept { return matches_any(domain, kEpicSuffixes); }
bool is_discord_domain(std::string_view domain) noexcept { return matches_any(domain, kDiscordSuffixes); }

bool is_azure_game_host(std::string_view domain, std::uint16_t port) noexcept {
  if (!domain_matches(domain, kAzureCloudAppSuffix)) return false;
  const std::string_view name = strip_trailing_dots(domain);
  return (starts_with_ignoring_case(name, kAzureQosHostPrefix) && in_range(port, kAzureQosPort)) ||
         (starts_with_ignoring_case(name, kAzureGameHostPrefix) && in_range(port, kAzureGamePorts));
}

bool is_discord_exe(std::string_view process_name) noexcept {
  constexpr std::string_view kPrefix = "discord";
  constexpr std::string_view kSuffix = ".exe";
  return starts_with_ignoring_case(process_name, kPrefix) && ends_with_ignoring_case(process_name, kSuffix);
}

bool is_game_process(std::string_view process_name, const std::set<std::string>& names) {
  return names.contains(ascii_lowercase(process_name));
}

bool names_include_marathon(const std::set<std::string>& names) {
  return std::any_of(kMarathonExecutables.begin(), kMarathonExecutables.end(),
                     [&names](std::string_view exe) { return names.contains(std::string(exe)); });
}

// ---- Addresses ----------------------------------------------------------------------------------

std::optional<std::string_view> valve_network_of(const TargetAddress::Ipv4& address) noexcept {
  const Ipv4Network* network = first_containing(kValveNetworks, to_u32(address));
  if (network == nullptr) return std::nullopt;
  return network->text;
}

bool is_private_or_special(const TargetAddress& target) noexcept {
  const auto* v4 = std::get_if<TargetAddress::Ipv4>(&target.value);
  return v4 != nullptr && private_or_special(to_u32(*v4));
}

bool is_public_target(const TargetAddress& target) noexcept {
  if (const auto* v4 = std::get_if<TargetAddress::Ipv4>(&target.value)) return !private_or_special(to_u32(*v4));
  if (const auto* domain = std::get_if<TargetAddress::Domain>(&target.value)) {
    // Names are compared without regard to case (RFC 4343), so "NAS.LAN" is as local as "nas.lan".
    const std::string_view name = strip_trailing_dots(domain->name);
    return std::none_of(kLocalNameSuffixes.begin(), kLocalNameSuffixes.end(),
                        [name](std::string_view s) { return ends_with_ignoring_case(name, s); });
  }
  return false;
}

// 10.7.0.255, a broadcast address some VPN adapters use, lies inside 10.0.0.0/8 and is refused
// with it.
bool is_public_game_peer(const TargetAddress::Ipv4& address, std::uint16_t port) noexcept {
  return !private_or_special(to_u32(address)) && !in_any(port, kLocalDiscoveryPorts);
}

// The Azure ports hold no local discovery port, so none needs excluding here.
bool is_azure_peer(const TargetAddress::Ipv4& address, std::uint16_t port) noexcept {
  return !private_or_special(to_u32(address)) && (in_range(port, kAzureQosPort) || in_range(port, kAzureGamePorts));
}

bool is_game_service_target(const TargetAddress& target, std::uint16_t port) noexcept {
  if (const auto* domain = std::get_if<TargetAddress::Domain>(&target.value)) {
    if (is_epic_domain(domain->name) && in_any(port, kGamePorts)) return true;
  }
  return is_valve_relay_target(target, port);
}

bool is_valve_relay_target(const TargetAddress& target, std::uint16_t port) noexcept {
  if (!in_range(port, kValveRelayPorts)) return false;
  if (const auto* v4 = std::get_if<TargetAddress::Ipv4>(&target.value)) return valve_network_of(*v4).has_value();
  if (const auto* domain = std::get_if<TargetAddress::Domain>(&target.value)) return is_steam_domain(domain->name);
  return false;
}

bool is_game_port_target(const TargetAddress& target, std::uint16_t port) noexcept {
  if (!in_any(port, kGamePorts)) return false;
  if (const auto* v4 = std::get_if<TargetAddress::Ipv4>(&target.value)) return !private_or_special(to_u32(*v4));
  return std::holds_alternative<TargetAddress::Domain>(target.value);
}

// ---- Payloads -----------------------------------------------------------------------------------

bool is_stun(Bytes payload) noexcept {
  if (payload.size() < kStunHeaderLen) return false;
  ByteReader in(payload);
  const auto type = in.u16be();
  const auto length = in.u16be();
  const auto cookie = in.u32be();
  if (!type || !length || !cookie) return false;
  // The two top bits of every STUN message are zero (RFC 8489 §5), which sets it apart from the
  // RTP, DTLS and TURN channel data that share its port.
  return (*type >> 8) < 64 && *length % 4 == 0 && kStunHeaderLen + *length <= payload.size() &&
         *cookie == kStunMagicCookie;
}

bool is_dtls(std::uint16_t port, Bytes payload) noexcept {
  if (port != kDtlsPort) return false;
  ByteReader in(payload);
  const auto content_type = in.u8();
  const auto version = in.u16be();
  // change_cipher_spec, alert, handshake or application_data (RFC 9147 §4), DTLS 1.0 or 1.2.
  return content_type && version && *content_type >= 20 && *content_type <= 23 &&
         (*version == kDtls10Version || *version == kDtls12Version);
}

bool is_discord_ip_discovery(Bytes payload) noexcept {
  if (payload.size() != kDiscordIpDiscoveryLen) return false;
  ByteReader in(payload);
  const auto type = in.u16be();  // 1 request, 2 response
  const auto length = in.u16be();
  return type && length && (*type == 1 || *type == 2) && *length == kDiscordIpDiscoveryBodyLen;
}

bool is_game_query_packet(Bytes payload) noexcept {
  ByteReader in(payload);
  const auto id = in.u8();
  if (!id) return false;
  // RakNet's unconnected ping (1, 2) carries an 8-byte time before the magic; the open-connection
  // requests and replies (5-8) carry it first.
  if (*id >= 5 && *id <= 8) return take_exact(in, kRakNetOfflineMagic);
  if (*id == 1 || *id == 2) return in.skip(8) && take_exact(in, kRakNetOfflineMagic);
  ByteReader source(payload);
  const auto prefix = source.u32be();
  const auto query = source.u8();
  return prefix && query && *prefix == kSourceQueryPrefix && kSourceQueryTypes.find(static_cast<char>(*query)) != std::string_view::npos;
}

bool is_realtime_packet(const TargetAddress& target, std::uint16_t port, Bytes payload) noexcept {
  if (!std::holds_alternative<TargetAddress::Ipv4>(target.value)) return false;
  return in_any(port, kRealtimePorts) || is_stun(payload) || is_discord_ip_discovery(payload) || is_dtls(port, payload);
}

bool is_realtime_public_udp(const TargetAddress& target, std::uint16_t port, Bytes payload) noexcept {
  const auto* v4 = std::get_if<TargetAddress::Ipv4>(&target.value);
  if (v4 == nullptr || is_realtime_packet(target, port, payload)) return false;
  const std::uint32_t address = to_u32(*v4);
  if (private_or_special(address) || in_fake_range(address)) return false;
  return (payload.size() >= kRealtimePublicMinLen && payload.size() <= kRealtimePublicMaxLen) || in_any(port, kGamePorts);
}

bool is_relay_activity(const TargetAddress& target, std::uint16_t port, Bytes payload, bool realtime) noexcept {
  if (in_any(port, kRelayActivityPorts)) return true;
  if (const auto* domain = std::get_if<TargetAddress::Domain>(&target.value)) {
    if (is_discord_domain(domain->name)) return true;
  }
  if (is_stun(payload)) return true;
  const bool candidate = is_dtls(port, payload) || is_discord_ip_discovery(payload);
  if (!realtime || candidate) return candidate;
  return is_game_service_target(target, port);
}

// ---- Policy -------------------------------------------------------------------------------------

bool is_marathon_realtime_target(const TargetAddress& target, std::uint16_t port, const ClientConfig& config) {
  return config.native_udp_game_realtime_enabled && names_include_marathon(config.gameboost_process_names) &&
         (in_marathon_realtime_network(target, port) || is_azure_game_target(target, port));
}

bool is_game_flow(std::optional<std::string_view> process_name, const TargetAddress& target, std::uint16_t port,
                  const ClientConfig& config) {
  return (process_name && is_game_process(*process_name, config.gameboost_process_names)) ||
         is_marathon_realtime_target(target, port, config) || is_game_service_target(target, port);
}

std::optional<GamePolicyDecision> marathon_policy(std::optional<std::string_view> process_name,
                                                  const TargetAddress& target, std::uint16_t port,
                                                  const ClientConfig& config) {
  if (!names_include_marathon(config.gameboost_process_names)) return std::nullopt;
  if (in_marathon_realtime_network(target, port)) return GamePolicyDecision{GameDecision::kNativeUdp, kReasonMarathonProfile};
  if (is_azure_game_target(target, port)) return GamePolicyDecision{GameDecision::kNativeUdp, kReasonMarathonQos};
  if (is_valve_relay_target(target, port)) return GamePolicyDecision{GameDecision::kNativeUdp, kReasonValveRelay};
  const auto* v4 = std::get_if<TargetAddress::Ipv4>(&target.value);
  if (process_name && is_marathon_executable(*process_name) && port >= 1024 && port != 1900 && port != 5353 &&
      is_public_target(target) && (v4 == nullptr || !in_fake_range(to_u32(*v4)))) {
    return GamePolicyDecision{GameDecision::kNativeUdp, kReasonMarathonFallback};
  }
  return std::nullopt;
}

// ---- Output -------------------------------------------------------------------------------------

GamePolicyLog::GamePolicyLog(WarningSink sink) : sink_(std::move(sink)) {}

void GamePolicyLog::write(std::optional<std::string_view> process_name, const TargetAddress& target,
                          std::uint16_t port, const GamePolicyDecision& decision, bool realtime_enabled,
                          std::chrono::steady_clock::time_point now) {
  const std::string_view app = process_name.value_or("unknown");
  const std::string where = describe_target(target, port);
  const std::string_view action = to_string(decision.decision);
  std::string key;
  key.reserve(app.size() + where.size() + action.size() + decision.reason.size() + 3);
  key.append(app).append("|").append(where).append("|").append(action).append("|").append(decision.reason);
  if (!throttle_.admit(key, now)) return;
  std::string line = "game_policy app=";
  line.append(app)
      .append(" target=")
      .append(where)
      .append(" decision=")
      .append(action)
      .append(" reason=")
      .append(decision.reason)
      .append(" policy_version=")
      .append(kGamePolicyVersion)
      .append(" build_id=")
      .append(kBuildId)
      .append(" native_udp_game_realtime_enabled=")
      .append(realtime_enabled ? "true" : "false");
  // Process and domain names come from outside; none may split or forge a line.
  sink_(escape_control_characters(line));
}

void log_game_policy(std::optional<std::string_view> process_name, const TargetAddress& target, std::uint16_t port,
                     const GamePolicyDecision& decision, bool realtime_enabled) {
  static GamePolicyLog log;
  log.write(process_name, target, port, decision, realtime_enabled, std::chrono::steady_clock::now());
}

const std::atomic<std::uint64_t>& gameboost_refusal_count() noexcept { return g_gameboost_refusals; }

void report_gameboost_unavailable(const TargetAddress& target, std::uint16_t port, std::string_view reason,
                                  const WarningSink& sink) {
  g_gameboost_refusals.fetch_add(1, std::memory_order_relaxed);
  sink(escape_control_characters("GameBoost UDP unavailable for " + describe_target(target, port) +
                                  "; legacy UDP_ASSOCIATE fallback is forbidden to avoid high ping (" +
                                  std::string(reason) + ")"));
}

void report_legacy_forbidden(const TargetAddress& target, std::uint16_t port, const ClientConfig& config,
                             const WarningSink& sink) {
  if (is_marathon_realtime_target(target, port, config)) {
    report_gameboost_unavailable(target, port, kMarathonLegacyReason, sink);
    return;
  }
  sink(escape_control_characters("tun-udp: drop game UDP target " + describe_target(target, port) +
                                  "; legacy UDP_ASSOCIATE is disabled for game traffic"));
}

}  // namespace ivek
