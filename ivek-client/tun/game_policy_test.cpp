// GameBoost classification and policy:
//   - every classifier as a table at the edges of its ranges (ports, networks, payload lengths),
//     with names in capitals and with trailing dots, and IPv6 targets;
//   - STUN and DTLS against packets that real programs sent to a loopback socket (Debian's STUN
//     client, aioice's ICE connectivity check, `openssl s_client -dtls`);
//   - marathon_policy's rows in order, the game_policy line and its throttle with time moved by
//     hand (including a table that stays bounded under 100,000 targets), and the refusal lines.
#include "ivek-client/tun/game_policy.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ivek-client/startup.h"
#include "ivek-dns/testing/process.h"

namespace ivek {
namespace {

using namespace std::chrono_literals;
using dns::testing::ChildProcess;
using dns::testing::run_program;

TargetAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {TargetAddress::Ipv4{{a, b, c, d}}};
}
TargetAddress name(std::string n) { return {TargetAddress::Domain{std::move(n)}}; }
TargetAddress v6() { return {TargetAddress::Ipv6{{0x26, 0x06, 0x47, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}}; }
TargetAddress::Ipv4 ip4(const TargetAddress& t) { return std::get<TargetAddress::Ipv4>(t.value); }

std::vector<std::uint8_t> bytes(std::initializer_list<int> prefix, std::size_t len = 0) {
  std::vector<std::uint8_t> out;
  for (int b : prefix) out.push_back(static_cast<std::uint8_t>(b));
  if (out.size() < len) out.resize(len, 0xAB);
  return out;
}

// A STUN header with the magic cookie, `body_len` declared, `total_len` bytes in all.
std::vector<std::uint8_t> stun(int first, int body_len, std::size_t total_len) {
  return bytes({first, 0x01, body_len >> 8, body_len & 0xFF, 0x21, 0x12, 0xA4, 0x42}, total_len);
}

const std::vector<std::uint8_t> kRakNetMagic = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                                0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};
// RakNet: `id`, `gap` bytes, the magic, padding to `total_len`.
std::vector<std::uint8_t> raknet(int id, std::size_t gap, std::size_t total_len) {
  std::vector<std::uint8_t> out(1 + gap, 0);
  out[0] = static_cast<std::uint8_t>(id);
  out.insert(out.end(), kRakNetMagic.begin(), kRakNetMagic.end());
  out.resize(std::max(out.size(), total_len), 0);
  out.resize(total_len);
  return out;
}

TEST(GamePolicy, DomainLists) {
  struct Case {
    const char* domain;
    bool steam, epic, discord;
  } cases[] = {
      {"steampowered.com", true, false, false},               // the suffix itself
      {"store.steampowered.com", true, false, false},
      {"CDN.SteamContent.COM.", true, false, false},          // capitals and a trailing dot
      {"cm.steamserver.net..", true, false, false},           // more than one trailing dot
      {"api.steamstatic.com", true, false, false},
      {"steamcommunity.com", true, false, false},
      {"www.valvesoftware.com", true, false, false},
      {"notsteampowered.com", false, false, false},           // same letters, no dot before them
      {"steampowered.com.evil.example", false, false, false},
      {"steampowered", false, false, false},
      {"launcher.EPICGAMES.com", false, true, false},
      {"api.epicgames.dev", false, true, false},
      {"epicgames.de", false, false, false},
      {"gateway.discord.gg", false, false, true},
      {"rtc.Discord.Media.", false, false, true},
      {"media.discordapp.net", false, false, true},
      {"x.discordsays.com", false, false, true},
      {"discordstatus.com", false, false, true},
      {"discord.dev", false, false, true},
      {"mydiscord.com", false, false, false},
      {"", false, false, false},
      {"...", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    EXPECT_EQ(is_steam_domain(c.domain), c.steam);
    EXPECT_EQ(is_epic_domain(c.domain), c.epic);
    EXPECT_EQ(is_discord_domain(c.domain), c.discord);
  }
}

TEST(GamePolicy, DiscordExecutable) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"discord.exe", true},
      {"DiscordPTB.exe", true},     // a test-channel build, mixed case
      {"discordcanary.EXE", true},
      {"discord", false},           // no .exe ending
      {"discord.exe.bak", false},
      {"mydiscord.exe", false},     // something before discord
      {" discord.exe", false},
      {"disc.exe", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_discord_exe(c.name), c.want);
  }
}

TEST(GamePolicy, ValveNetworksFirstLastAndJustOutside) {
  struct Net {
    const char* text;
    TargetAddress before, first, last, after;
  } nets[] = {
      {"155.133.0.0/16", v4(155, 132, 255, 255), v4(155, 133, 0, 0), v4(155, 133, 255, 255), v4(155, 134, 0, 0)},
      {"162.254.192.0/21", v4(162, 254, 191, 255), v4(162, 254, 192, 0), v4(162, 254, 199, 255), v4(162, 254, 200, 0)},
      {"185.25.180.0/22", v4(185, 25, 179, 255), v4(185, 25, 180, 0), v4(185, 25, 183, 255), v4(185, 25, 184, 0)},
      {"103.10.124.0/23", v4(103, 10, 123, 255), v4(103, 10, 124, 0), v4(103, 10, 125, 255), v4(103, 10, 126, 0)},
      {"146.66.152.0/21", v4(146, 66, 151, 255), v4(146, 66, 152, 0), v4(146, 66, 159, 255), v4(146, 66, 160, 0)},
      {"45.121.184.0/22", v4(45, 121, 183, 255), v4(45, 121, 184, 0), v4(45, 121, 187, 255), v4(45, 121, 188, 0)},
      {"205.196.6.0/24", v4(205, 196, 5, 255), v4(205, 196, 6, 0), v4(205, 196, 6, 255), v4(205, 196, 7, 0)},
  };
  for (const Net& n : nets) {
    SCOPED_TRACE(n.text);
    EXPECT_EQ(valve_network_of(ip4(n.before)), std::nullopt);
    EXPECT_EQ(valve_network_of(ip4(n.first)), n.text);
    EXPECT_EQ(valve_network_of(ip4(n.last)), n.text);
    EXPECT_EQ(valve_network_of(ip4(n.after)), std::nullopt);
    // A Valve address is a game service target only on a relay port.
    EXPECT_TRUE(is_game_service_target(n.first, 27015));
    EXPECT_FALSE(is_game_service_target(n.first, 443));
  }
}

TEST(GamePolicy, PrivateSpecialAndPublicTargets) {
  struct Case {
    const char* label;
    TargetAddress target;
    bool private_or_special, public_target;
  } cases[] = {
      {"0.0.0.0", v4(0, 0, 0, 0), true, false},
      {"0.0.0.1", v4(0, 0, 0, 1), false, true},
      {"9.255.255.255", v4(9, 255, 255, 255), false, true},
      {"10.0.0.0", v4(10, 0, 0, 0), true, false},
      {"10.255.255.255", v4(10, 255, 255, 255), true, false},
      {"11.0.0.0", v4(11, 0, 0, 0), false, true},
      {"127.0.0.1", v4(127, 0, 0, 1), true, false},
      {"100.63.255.255", v4(100, 63, 255, 255), false, true},
      {"100.64.0.0", v4(100, 64, 0, 0), true, false},
      {"100.127.255.255", v4(100, 127, 255, 255), true, false},
      {"100.128.0.0", v4(100, 128, 0, 0), false, true},
      {"172.15.255.255", v4(172, 15, 255, 255), false, true},
      {"172.16.0.0", v4(172, 16, 0, 0), true, false},
      {"172.31.255.255", v4(172, 31, 255, 255), true, false},
      {"172.32.0.0", v4(172, 32, 0, 0), false, true},
      {"192.168.0.0", v4(192, 168, 0, 0), true, false},
      {"192.169.0.0", v4(192, 169, 0, 0), false, true},
      {"169.254.255.255", v4(169, 254, 255, 255), true, false},
      {"169.255.0.0", v4(169, 255, 0, 0), false, true},
      {"223.255.255.255", v4(223, 255, 255, 255), false, true},
      {"224.0.0.0", v4(224, 0, 0, 0), true, false},
      {"239.255.255.255", v4(239, 255, 255, 255), true, false},
      {"240.0.0.0 (reserved, not listed)", v4(240, 0, 0, 0), false, true},
      {"255.255.255.254", v4(255, 255, 255, 254), false, true},
      {"255.255.255.255", v4(255, 255, 255, 255), true, false},
      {"198.18.0.1 (a fake address is still public here)", v4(198, 18, 0, 1), false, true},
      {"a public name", name("match.example.com"), false, true},
      {"mDNS name in capitals with a dot", name("Printer.LOCAL."), false, false},
      {".lan", name("nas.lan"), false, false},
      {".home", name("router.home"), false, false},
      {"no dot before local", name("mylocal"), false, true},
      {"IPv6", v6(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(is_private_or_special(c.target), c.private_or_special);
    EXPECT_EQ(is_public_target(c.target), c.public_target);
  }
}

TEST(GamePolicy, TargetAndPortClassifiers) {
  const TargetAddress valve = v4(155, 133, 1, 1);
  const TargetAddress pub = v4(8, 8, 4, 4);
  const TargetAddress lan = v4(192, 168, 1, 1);
  struct Case {
    const char* label;
    TargetAddress target;
    std::uint16_t port;
    bool service, relay, game_port;
  } cases[] = {
      {"Valve 27015", valve, 27015, true, true, true},
      {"Valve 443", valve, 443, false, false, false},
      {"Valve 26999", valve, 26999, false, false, false},
      {"Valve 27000", valve, 27000, true, true, true},
      {"Valve 27200", valve, 27200, true, true, true},
      {"Valve 27201", valve, 27201, false, false, false},
      {"public, not Valve", pub, 27015, false, false, true},
      {"private", lan, 27015, false, false, false},
      {"Steam name", name("CM.SteamServer.NET."), 27017, true, true, true},
      {"lookalike name", name("notsteampowered.com"), 27015, false, false, true},
      {"Epic on 7777", name("fortnite.epicgames.com"), 7777, true, false, true},
      {"Epic on 15050", name("epicgames.dev"), 15050, true, false, true},
      {"Epic on 15051", name("epicgames.dev"), 15051, false, false, false},
      {"Epic on 443", name("epicgames.com"), 443, false, false, false},
      {"IPv6", v6(), 27015, false, false, false},
      {"3073", pub, 3073, false, false, false},
      {"3074", pub, 3074, false, false, true},
      {"4950", pub, 4950, false, false, true},
      {"4955", pub, 4955, false, false, true},
      {"6671", pub, 6671, false, false, false},
      {"6673", pub, 6673, false, false, true},
      {"7776", pub, 7776, false, false, false},
      {"7784", pub, 7784, false, false, true},
      {"7785", pub, 7785, false, false, false},
      {"7790", pub, 7790, false, false, true},
      {"14999", pub, 14999, false, false, false},
      {"15000", pub, 15000, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(is_game_service_target(c.target, c.port), c.service);
    EXPECT_EQ(is_valve_relay_target(c.target, c.port), c.relay);
    EXPECT_EQ(is_game_port_target(c.target, c.port), c.game_port);
  }
}

TEST(GamePolicy, PublicGamePeersAndAzurePeers) {
  struct Case {
    TargetAddress target;
    std::uint16_t port;
    bool game_peer, azure_peer;
  } cases[] = {
      {v4(8, 8, 4, 4), 27015, true, false},
      {v4(8, 8, 4, 4), 5353, false, false},   // local discovery ports
      {v4(8, 8, 4, 4), 27036, false, false},
      {v4(8, 8, 4, 4), 137, false, false},
      {v4(8, 8, 4, 4), 139, false, false},
      {v4(8, 8, 4, 4), 140, true, false},
      {v4(10, 7, 0, 255), 27015, false, false},
      {v4(8, 8, 4, 4), 3074, true, false},
      {v4(8, 8, 4, 4), 3075, true, true},
      {v4(8, 8, 4, 4), 3076, true, false},
      {v4(8, 8, 4, 4), 29999, true, false},
      {v4(8, 8, 4, 4), 30000, true, true},
      {v4(8, 8, 4, 4), 31999, true, true},
      {v4(8, 8, 4, 4), 32000, true, false},
      {v4(172, 20, 0, 1), 30000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.port));
    EXPECT_EQ(is_public_game_peer(ip4(c.target), c.port), c.game_peer);
    EXPECT_EQ(is_azure_peer(ip4(c.target), c.port), c.azure_peer);
  }
}

TEST(GamePolicy, AzureGameHosts) {
  struct Case {
    const char* domain;
    std::uint16_t port;
    bool want;
  } cases[] = {
      {"qos-beacon.eastus.cloudapp.azure.com", 3075, true},
      {"QOS-BEACON.EastUS.CloudApp.Azure.com.", 3075, true},
      {"qos-beacon.eastus.cloudapp.azure.com", 3076, false},
      {"qos-beacon.eastus.cloudapp.azure.com", 30000, false},  // the QoS prefix is for 3075 only
      {"pfmsprod12.westeurope.cloudapp.azure.com", 29999, false},
      {"pfmsprod12.westeurope.cloudapp.azure.com", 30000, true},
      {"PFMSPROD12.westeurope.cloudapp.azure.com", 31999, true},
      {"pfmsprod12.westeurope.cloudapp.azure.com", 32000, false},
      {"pfmsprod12.westeurope.cloudapp.azure.com", 3075, false},
      {"pfmsprod12.example.com", 30000, false},                    // not an Azure cloud-app name
      {"qos-beacon.cloudapp.azure.com.evil.example", 3075, false},
      {"xpfmsprod.westeurope.cloudapp.azure.com", 30000, false},  // prefix not at the start
      {"cloudapp.azure.com", 3075, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + ":" + std::to_string(c.port));
    EXPECT_EQ(is_azure_game_host(c.domain, c.port), c.want);
  }
}

TEST(GamePolicy, PayloadShapes) {
  struct Case {
    const char* label;
    std::vector<std::uint8_t> payload;
    bool stun, dtls443, discord, query;
  } cases[] = {
      {"STUN 19 bytes", stun(0x00, 0, 19), false, false, false, false},
      {"STUN header only", stun(0x00, 0, 20), true, false, false, false},
      {"STUN with body", stun(0x01, 8, 28), true, false, false, false},
      {"STUN body overruns", stun(0x00, 12, 28), false, false, false, false},
      {"STUN length not a multiple of 4", stun(0x00, 6, 28), false, false, false, false},
      {"STUN first byte 63", stun(63, 0, 20), true, false, false, false},
      {"STUN first byte 64", stun(64, 0, 20), false, false, false, false},
      {"STUN without the cookie", bytes({0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x43}, 20), false, false, false, false},
      {"DTLS 2 bytes", bytes({22, 0xFE}), false, false, false, false},
      {"DTLS 1.2 handshake", bytes({22, 0xFE, 0xFD}), false, true, false, false},
      {"DTLS 1.0 handshake", bytes({22, 0xFE, 0xFF}), false, true, false, false},
      {"DTLS change_cipher_spec", bytes({20, 0xFE, 0xFD}), false, true, false, false},
      {"DTLS application data", bytes({23, 0xFE, 0xFD}), false, true, false, false},
      {"DTLS type 19", bytes({19, 0xFE, 0xFD}), false, false, false, false},
      {"DTLS type 24", bytes({24, 0xFE, 0xFD}), false, false, false, false},
      {"DTLS version FEFE", bytes({22, 0xFE, 0xFE}), false, false, false, false},
      {"TLS, not DTLS", bytes({22, 0x03, 0x03}), false, false, false, false},
      {"Discord 73 bytes", bytes({0, 1, 0, 0x46}, 73), false, false, false, false},
      {"Discord request", bytes({0, 1, 0, 0x46}, 74), false, false, true, false},
      {"Discord response", bytes({0, 2, 0, 0x46}, 74), false, false, true, false},
      {"Discord 75 bytes", bytes({0, 1, 0, 0x46}, 75), false, false, false, false},
      {"Discord type 3", bytes({0, 3, 0, 0x46}, 74), false, false, false, false},
      {"Discord length 71", bytes({0, 1, 0, 0x47}, 74), false, false, false, false},
      {"RakNet 5 with 16 bytes", raknet(5, 0, 16), false, false, false, false},
      {"RakNet 5 with 17 bytes", raknet(5, 0, 17), false, false, false, true},
      {"RakNet 8", raknet(8, 0, 40), false, false, false, true},
      {"RakNet 4", raknet(4, 0, 40), false, false, false, false},
      {"RakNet 9", raknet(9, 0, 40), false, false, false, false},
      {"RakNet 5, magic one byte late", raknet(5, 1, 40), false, false, false, false},
      {"RakNet ping 24 bytes", raknet(1, 8, 24), false, false, false, false},
      {"RakNet ping 25 bytes", raknet(1, 8, 25), false, false, false, true},
      {"RakNet pong", raknet(2, 8, 33), false, false, false, true},
      {"RakNet ping, magic where 5-8 have it", raknet(1, 0, 40), false, false, false, false},
      {"Source A2S_INFO", bytes({0xFF, 0xFF, 0xFF, 0xFF, 'T', 'S', 'o'}), false, false, false, true},
      {"Source challenge, 5 bytes", bytes({0xFF, 0xFF, 0xFF, 0xFF, 'W'}), false, false, false, true},
      {"Source unknown type", bytes({0xFF, 0xFF, 0xFF, 0xFF, 'X'}), false, false, false, false},
      {"Source 4 bytes", bytes({0xFF, 0xFF, 0xFF, 0xFF}), false, false, false, false},
      {"Source split packet", bytes({0xFF, 0xFF, 0xFF, 0xFE, 'T'}), false, false, false, false},
      {"empty", {}, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each payload sits at the end of its own allocation, so a read past it is an ASan report.
    const std::vector<std::uint8_t> exact(c.payload);
    EXPECT_EQ(is_stun(exact), c.stun);
    EXPECT_EQ(is_dtls(443, exact), c.dtls443);
    EXPECT_FALSE(is_dtls(444, exact));
    EXPECT_EQ(is_discord_ip_discovery(exact), c.discord);
    EXPECT_EQ(is_game_query_packet(exact), c.query);
  }
}

TEST(GamePolicy, RealtimeAndRealtimePublicUdp) {
  const auto none = bytes({});
  const auto mid = bytes({0x42}, 100);
  const auto stun_msg = stun(0, 0, 20);
  struct Case {
    const char* label;
    TargetAddress target;
    std::uint16_t port;
    std::vector<std::uint8_t> payload;
    bool realtime, public_udp;
  } cases[] = {
      {"3477", v4(8, 8, 4, 4), 3477, none, false, false},
      {"3478", v4(8, 8, 4, 4), 3478, none, true, false},
      {"3481", v4(8, 8, 4, 4), 3481, none, true, false},
      {"3482", v4(8, 8, 4, 4), 3482, none, false, false},
      {"5349", v4(8, 8, 4, 4), 5349, none, true, false},
      {"8443", v4(8, 8, 4, 4), 8443, none, true, false},
      {"15000", v4(8, 8, 4, 4), 15000, none, true, false},
      {"15001 is a game port", v4(8, 8, 4, 4), 15001, none, false, true},
      {"19293", v4(8, 8, 4, 4), 19293, none, false, false},
      {"19294", v4(8, 8, 4, 4), 19294, none, true, false},
      {"19344", v4(8, 8, 4, 4), 19344, none, true, false},
      {"19345", v4(8, 8, 4, 4), 19345, none, false, false},
      {"26999", v4(8, 8, 4, 4), 26999, none, false, false},
      {"27000", v4(8, 8, 4, 4), 27000, none, true, false},
      {"27200", v4(8, 8, 4, 4), 27200, none, true, false},
      {"27201", v4(8, 8, 4, 4), 27201, none, false, false},
      {"STUN on any port", v4(8, 8, 4, 4), 9999, stun_msg, true, false},
      {"DTLS on 443", v4(8, 8, 4, 4), 443, bytes({22, 0xFE, 0xFD}), true, false},
      {"Discord IP discovery", v4(8, 8, 4, 4), 50000, bytes({0, 1, 0, 0x46}, 74), true, false},
      {"47 bytes", v4(8, 8, 4, 4), 9999, bytes({}, 47), false, false},
      {"48 bytes", v4(8, 8, 4, 4), 9999, bytes({}, 48), false, true},
      {"256 bytes", v4(8, 8, 4, 4), 9999, bytes({}, 256), false, true},
      {"257 bytes", v4(8, 8, 4, 4), 9999, bytes({}, 257), false, false},
      {"game port, tiny payload", v4(8, 8, 4, 4), 7777, bytes({}, 4), false, true},
      {"private", v4(192, 168, 0, 10), 9999, mid, false, false},
      {"198.17.255.255", v4(198, 17, 255, 255), 9999, mid, false, true},
      {"198.18.0.0 (fake range)", v4(198, 18, 0, 0), 9999, mid, false, false},
      {"198.19.255.255 (fake range)", v4(198, 19, 255, 255), 7777, mid, false, false},
      {"198.20.0.0", v4(198, 20, 0, 0), 9999, mid, false, true},
      {"domain", name("voice.example"), 3478, stun_msg, false, false},
      {"IPv6", v6(), 3478, stun_msg, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(is_realtime_packet(c.target, c.port, c.payload), c.realtime);
    EXPECT_EQ(is_realtime_public_udp(c.target, c.port, c.payload), c.public_udp);
  }
}

TEST(GamePolicy, RelayActivity) {
  const auto mid = bytes({0x42}, 100);
  struct Case {
    const char* label;
    TargetAddress target;
    std::uint16_t port;
    std::vector<std::uint8_t> payload;
    bool plain, with_realtime;
  } cases[] = {
      {"Discord voice port", v4(8, 8, 4, 4), 19300, mid, true, true},
      {"2053", v4(8, 8, 4, 4), 2053, mid, true, true},
      {"2083", v4(8, 8, 4, 4), 2083, mid, true, true},
      {"2084", v4(8, 8, 4, 4), 2084, mid, false, false},
      {"3478", v4(8, 8, 4, 4), 3478, mid, true, true},
      {"Discord name", name("Gateway.Discord.GG."), 9999, mid, true, true},
      {"STUN payload", v4(8, 8, 4, 4), 9999, stun(0, 0, 20), true, true},
      {"DTLS to 443", v4(8, 8, 4, 4), 443, bytes({22, 0xFE, 0xFD}), true, true},
      {"Discord IP discovery", v4(8, 8, 4, 4), 50001, bytes({0, 2, 0, 0x46}, 74), true, true},
      {"Valve relay: only with realtime", v4(155, 133, 9, 9), 27015, mid, false, true},
      {"Steam name: only with realtime", name("cm.steamserver.net"), 27030, mid, false, true},
      {"Epic name on a game port: only with realtime", name("epicgames.com"), 7777, mid, false, true},
      {"plain public UDP", v4(8, 8, 4, 4), 9999, mid, false, false},
      {"IPv6 Discord port", v6(), 19300, mid, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(is_relay_activity(c.target, c.port, c.payload, false), c.plain);
    EXPECT_EQ(is_relay_activity(c.target, c.port, c.payload, true), c.with_realtime);
  }
}

ClientConfig game_config(std::set<std::string> names, bool realtime) {
  ClientConfig config;
  config.gameboost_process_names = std::move(names);
  config.native_udp_game_realtime_enabled = realtime;
  return config;
}

TEST(GamePolicy, GameProcessesAndFlows) {
  const ClientConfig marathon = game_config({"marathon.exe", "game.exe"}, true);
  EXPECT_TRUE(is_game_process("Game.EXE", marathon.gameboost_process_names));
  EXPECT_FALSE(is_game_process("game", marathon.gameboost_process_names));
  EXPECT_TRUE(names_include_marathon(marathon.gameboost_process_names));
  EXPECT_TRUE(names_include_marathon({"marathoneac.exe"}));
  EXPECT_TRUE(names_include_marathon({"marathon-win64-shipping.exe"}));
  EXPECT_FALSE(names_include_marathon({"game.exe", "marathon"}));

  const ClientConfig off = game_config({"marathon.exe"}, false);
  const ClientConfig other = game_config({"game.exe"}, true);
  struct Case {
    const char* label;
    const ClientConfig* config;
    std::optional<std::string_view> process;
    TargetAddress target;
    std::uint16_t port;
    bool marathon_realtime, game_flow;
  } cases[] = {
      {"Marathon network", &marathon, std::nullopt, v4(35, 217, 0, 1), 50001, true, true},
      {"Marathon network, last port", &marathon, std::nullopt, v4(104, 29, 255, 255), 50004, true, true},
      {"Marathon network, port 50005", &marathon, std::nullopt, v4(35, 217, 0, 1), 50005, false, false},
      {"Marathon network, port 50000", &marathon, std::nullopt, v4(35, 217, 0, 1), 50000, false, false},
      {"next to the Marathon network", &marathon, std::nullopt, v4(35, 218, 0, 1), 50001, false, false},
      {"Marathon Azure host", &marathon, std::nullopt, name("qos-beacon.eastus.cloudapp.azure.com"), 3075, true, true},
      {"realtime off", &off, std::nullopt, v4(35, 217, 0, 1), 50001, false, false},
      {"no Marathon executable configured", &other, std::nullopt, v4(35, 217, 0, 1), 50001, false, false},
      {"configured process", &other, "GAME.exe", v4(8, 8, 4, 4), 9999, false, true},
      {"unknown process, Valve relay", &other, std::nullopt, v4(155, 133, 0, 1), 27015, false, true},
      {"unconfigured process", &other, "browser.exe", v4(8, 8, 4, 4), 9999, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(is_marathon_realtime_target(c.target, c.port, *c.config), c.marathon_realtime);
    EXPECT_EQ(is_game_flow(c.process, c.target, c.port, *c.config), c.game_flow);
  }
}

TEST(GamePolicy, MarathonPolicyRowsInOrder) {
  const ClientConfig config = game_config({"marathon-win64-shipping.exe"}, false);
  const std::optional<std::string_view> exe = "Marathon-Win64-Shipping.exe";
  struct Case {
    const char* label;
    std::optional<std::string_view> process;
    TargetAddress target;
    std::uint16_t port;
    std::optional<std::string_view> reason;  // NATIVE_UDP with this reason, or no decision
  } cases[] = {
      {"profile network, any process", std::nullopt, v4(35, 217, 3, 4), 50002, kReasonMarathonProfile},
      {"profile network wins over the fallback", exe, v4(104, 29, 0, 0), 50001, kReasonMarathonProfile},
      {"profile network, other port: the fallback", exe, v4(104, 29, 0, 0), 50005, kReasonMarathonFallback},
      {"Azure QoS host", std::nullopt, name("qos-beacon.westus.cloudapp.azure.com"), 3075, kReasonMarathonQos},
      {"Azure game host", exe, name("pfmsprod7.westus.cloudapp.azure.com"), 30500, kReasonMarathonQos},
      {"Valve relay address", std::nullopt, v4(162, 254, 199, 255), 27200, kReasonValveRelay},
      {"Steam name on a relay port", std::nullopt, name("cm.steampowered.com"), 27000, kReasonValveRelay},
      {"Valve address off the relay ports", std::nullopt, v4(155, 133, 0, 1), 443, std::nullopt},
      {"public address, 7777", exe, v4(8, 8, 4, 4), 7777, kReasonMarathonFallback},
      {"public address, 5353", exe, v4(8, 8, 4, 4), 5353, std::nullopt},
      {"public address, 1900", exe, v4(8, 8, 4, 4), 1900, std::nullopt},
      {"public address, 1023", exe, v4(8, 8, 4, 4), 1023, std::nullopt},
      {"public address, 1024", exe, v4(8, 8, 4, 4), 1024, kReasonMarathonFallback},
      {"fake address", exe, v4(198, 18, 0, 5), 7777, std::nullopt},
      {"private address", exe, v4(192, 168, 1, 20), 7777, std::nullopt},
      {"public name", exe, name("match.example"), 7777, kReasonMarathonFallback},
      {"local name", exe, name("host.LAN"), 7777, std::nullopt},
      {"IPv6", exe, v6(), 7777, std::nullopt},
      {"another process", "game.exe", v4(8, 8, 4, 4), 7777, std::nullopt},
      {"marathoneac.exe is a Marathon executable too", "MarathonEAC.exe", v4(8, 8, 4, 4), 7777,
       kReasonMarathonFallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto got = marathon_policy(c.process, c.target, c.port, config);
    if (!c.reason) {
      EXPECT_EQ(got, std::nullopt);
      continue;
    }
    EXPECT_EQ(got, (GamePolicyDecision{GameDecision::kNativeUdp, *c.reason}));
  }
  // Without a Marathon executable among the configured games there is never a decision.
  const ClientConfig no_marathon = game_config({"game.exe"}, true);
  EXPECT_EQ(marathon_policy(exe, v4(35, 217, 3, 4), 50002, no_marathon), std::nullopt);
  EXPECT_EQ(marathon_policy(exe, v4(8, 8, 4, 4), 7777, no_marathon), std::nullopt);
}

struct Lines {
  std::vector<std::string> lines;
  WarningSink sink() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

TEST(GamePolicy, GamePolicyLinePrintedOncePerKeyEveryTenSeconds) {
  Lines out;
  GamePolicyLog log(out.sink());
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const GamePolicyDecision native{GameDecision::kNativeUdp, kReasonMarathonProfile};
  const GamePolicyDecision drop{GameDecision::kDrop, kReasonNativeUdpDisabled};
  const TargetAddress target = v4(35, 217, 0, 9);

  log.write("marathon.exe", target, 50001, native, true, t0);
  log.write("marathon.exe", target, 50001, native, true, t0 + 9999ms);   // same key: nothing
  log.write("marathon.exe", target, 50002, native, true, t0 + 1s);       // another target
  log.write("marathon.exe", target, 50001, drop, false, t0 + 2s);        // another decision
  log.write(std::nullopt, name("cm.steamserver.net"), 27017, drop, false, t0 + 3s);
  log.write("marathon.exe", target, 50001, native, true, t0 + 10s);      // the window has passed
  const std::string tail = " policy_version=gameboost_reliable_udp_proxy_v22 build_id=" + std::string(kBuildId);
  EXPECT_EQ(out.lines,
            (std::vector<std::string>{
                "game_policy app=marathon.exe target=35.217.0.9:50001 decision=NATIVE_UDP "
                "reason=marathon_profile_native_udp" + tail + " native_udp_game_realtime_enabled=true",
                "game_policy app=marathon.exe target=35.217.0.9:50002 decision=NATIVE_UDP "
                "reason=marathon_profile_native_udp" + tail + " native_udp_game_realtime_enabled=true",
                "game_policy app=marathon.exe target=35.217.0.9:50001 decision=DROP reason=native_udp_disabled" +
                    tail + " native_udp_game_realtime_enabled=false",
                "game_policy app=unknown target=cm.steamserver.net:27017 decision=DROP reason=native_udp_disabled" +
                    tail + " native_udp_game_realtime_enabled=false",
                "game_policy app=marathon.exe target=35.217.0.9:50001 decision=NATIVE_UDP "
                "reason=marathon_profile_native_udp" + tail + " native_udp_game_realtime_enabled=true",
            }));
  EXPECT_EQ(kBuildId, "2026-07-22-duplex-record-io-v40");

  // A name from outside cannot split the line.
  out.lines.clear();
  log.write("evil\nexe", name("a.example\r\ngame_policy app=forged"), 7777, drop, false, t0);
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0].find_first_of("\r\n"), std::string::npos);
  EXPECT_NE(out.lines[0].find("app=evil\\u000aexe target=a.example\\u000d\\u000agame_policy"), std::string::npos);
}

TEST(GamePolicy, ThrottleTableStaysBoundedUnderManyTargets) {
  Lines out;
  GamePolicyLog log(out.sink());
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const GamePolicyDecision decision{GameDecision::kNativeUdp, kReasonMarathonFallback};
  // 100,000 distinct targets, one every millisecond: about 10,000 are within any 10 s window.
  constexpr int kTargets = 100'000;
  std::size_t most = 0;
  for (int i = 0; i < kTargets; ++i) {
    const auto target = v4(8, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                           static_cast<std::uint8_t>(i));
    log.write("marathon.exe", target, 7777, decision, false, t0 + std::chrono::milliseconds(i));
    most = std::max(most, log.num_keys());
  }
  EXPECT_EQ(out.lines.size(), static_cast<std::size_t>(kTargets));  // every first line still printed
  EXPECT_LE(most, 2u * 10'001u);
  // The keys of the last 10 s are all still remembered: repeating them prints nothing.
  out.lines.clear();
  for (int i = kTargets - 9'000; i < kTargets; ++i) {
    const auto target = v4(8, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                           static_cast<std::uint8_t>(i));
    log.write("marathon.exe", target, 7777, decision, false, t0 + std::chrono::milliseconds(kTargets));
  }
  EXPECT_TRUE(out.lines.empty());

  // Once traffic calms down (a new target every second) the table shrinks back to its named size.
  const auto calm = t0 + std::chrono::milliseconds(kTargets) + 1h;
  for (int i = 0; i < 30'000; ++i) {
    const auto target = v4(9, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
    log.write("game.exe", target, 7777, decision, false, calm + std::chrono::seconds(i));
  }
  EXPECT_LE(log.num_keys(), LogThrottle::kPruneAbove);
}

TEST(GamePolicy, RefusalLinesAndCount) {
  const ClientConfig config = game_config({"marathon.exe"}, true);
  Lines out;
  const std::uint64_t before = gameboost_refusal_count().load();

  report_gameboost_unavailable(name("pfmsprod1.eastus.cloudapp.azure.com"), 30001, "native UDP relay unreachable",
                               out.sink());
  report_legacy_forbidden(v4(35, 217, 1, 2), 50003, config, out.sink());  // Marathon realtime: counted
  report_legacy_forbidden(v4(8, 8, 4, 4), 27015, config, out.sink());     // other game traffic
  report_legacy_forbidden(v4(35, 217, 1, 2), 50003, game_config({"marathon.exe"}, false), out.sink());
  EXPECT_EQ(out.lines,
            (std::vector<std::string>{
                "GameBoost UDP unavailable for pfmsprod1.eastus.cloudapp.azure.com:30001; legacy UDP_ASSOCIATE "
                "fallback is forbidden to avoid high ping (native UDP relay unreachable)",
                "GameBoost UDP unavailable for 35.217.1.2:50003; legacy UDP_ASSOCIATE fallback is forbidden to "
                "avoid high ping (Marathon realtime UDP must not use legacy UDP_ASSOCIATE)",
                "tun-udp: drop game UDP target 8.8.4.4:27015; legacy UDP_ASSOCIATE is disabled for game traffic",
                "tun-udp: drop game UDP target 35.217.1.2:50003; legacy UDP_ASSOCIATE is disabled for game traffic",
            }));
  EXPECT_EQ(gameboost_refusal_count().load(), before + 2);
}

// ---- Packets from real programs -------------------------------------------------------------------

// The first datagram a program sends to a fresh UDP socket on 127.0.0.1.
class LoopbackCatcher {
 public:
  LoopbackCatcher() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot bind a UDP socket on 127.0.0.1";
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackCatcher() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackCatcher(const LoopbackCatcher&) = delete;
  LoopbackCatcher& operator=(const LoopbackCatcher&) = delete;

  [[nodiscard]] std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Generous, for a loaded machine: the programs send at once.
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds wait = 20s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    std::vector<std::uint8_t> buf(65536);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::filesystem::path dir(rest.substr(0, colon));
    std::error_code ec;
    if (std::filesystem::is_regular_file(dir / program, ec)) return true;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return false;
}

// Where a program's output goes; removed at the end of the test.
struct TempLog {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("game_policy_test_" + std::to_string(::getpid()) + ".log");
  ~TempLog() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// Truncating a STUN message anywhere before its end leaves it not STUN: the declared length no
// longer fits (or the header is incomplete).
void expect_truncations_refused(const std::vector<std::uint8_t>& message) {
  for (std::size_t len = 0; len < message.size(); ++len) {
    const std::vector<std::uint8_t> cut(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(len));
    EXPECT_FALSE(is_stun(cut)) << "cut to " << len << " bytes";
  }
}

TEST(GamePolicyRealPeers, StunBindingRequestFromAioice) {
  const char* python = "/usr/bin/python3";
  if (run_program({python, "-c", "import aioice.stun"}).exit_status != 0) {
    GTEST_SKIP() << "Debian's python3-aioice is not installed (scripts/install-deps.sh)";
  }
  LoopbackCatcher catcher;
  // An ICE connectivity check as aioice sends one: a Binding request with USERNAME, PRIORITY,
  // ICE-CONTROLLING, USE-CANDIDATE, MESSAGE-INTEGRITY and FINGERPRINT.
  const std::string script =
      "import socket, sys\n"
      "from aioice import stun\n"
      "m = stun.Message(message_method=stun.Method.BINDING, message_class=stun.Class.REQUEST)\n"
      "m.attributes['USERNAME'] = 'remote:local'\n"
      "m.attributes['PRIORITY'] = 1853824767\n"
      "m.attributes['ICE-CONTROLLING'] = 0x1122334455667788\n"
      "m.attributes['USE-CANDIDATE'] = None\n"
      "m.add_message_integrity(b'password')\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "s.sendto(bytes(m), ('127.0.0.1', int(sys.argv[1])))\n";
  const auto sent = run_program({python, "-c", script, std::to_string(catcher.port())});
  ASSERT_EQ(sent.exit_status, 0) << sent.output;
  const auto request = catcher.receive();
  ASSERT_TRUE(request);
  ASSERT_GT(request->size(), 20u);
  EXPECT_TRUE(is_stun(*request));
  EXPECT_TRUE(is_realtime_packet(v4(8, 8, 4, 4), 9999, *request));
  EXPECT_TRUE(is_relay_activity(v4(8, 8, 4, 4), 9999, *request, false));
  expect_truncations_refused(*request);
}

TEST(GamePolicyRealPeers, ClassicStunRequestHasNoCookie) {
  if (!on_path("stun")) GTEST_SKIP() << "Debian's stun-client (the stun program) is not installed";
  LoopbackCatcher catcher;
  const TempLog log;
  // The client retransmits until it is ended; the catcher keeps only the first request.
  ChildProcess client({"stun", catcher.target()}, log.path);
  const auto request = catcher.receive();
  ASSERT_TRUE(request);
  // An RFC 3489 Binding request: type 0x0001, a body that fits, but a 16-byte transaction id
  // where RFC 5389 put the magic cookie. Such old clients are not told apart by their payload.
  ASSERT_GE(request->size(), 20u);
  EXPECT_EQ((*request)[0], 0x00);
  EXPECT_EQ((*request)[1], 0x01);
  EXPECT_EQ(static_cast<std::size_t>((*request)[2] << 8 | (*request)[3]) + 20, request->size());
  EXPECT_FALSE(is_stun(*request));
  // With the cookie in place the same bytes pass, so only the cookie was missing.
  std::vector<std::uint8_t> with_cookie = *request;
  const std::uint8_t cookie[] = {0x21, 0x12, 0xA4, 0x42};
  std::copy(std::begin(cookie), std::end(cookie), with_cookie.begin() + 4);
  EXPECT_TRUE(is_stun(with_cookie));
}

TEST(GamePolicyRealPeers, DtlsClientHelloFromOpenssl) {
  if (!on_path("openssl")) GTEST_SKIP() << "openssl is not installed";
  for (const char* version : {"-dtls", "-dtls1_2"}) {
    SCOPED_TRACE(version);
    LoopbackCatcher catcher;
    const TempLog log;
    ChildProcess client({"openssl", "s_client", version, "-connect", catcher.target()}, log.path);
    const auto hello = catcher.receive();
    ASSERT_TRUE(hello);
    ASSERT_GE(hello->size(), 13u);
    EXPECT_EQ((*hello)[0], 22);  // handshake
    EXPECT_TRUE(is_dtls(443, *hello));
    EXPECT_FALSE(is_dtls(4433, *hello));
    EXPECT_FALSE(is_stun(*hello));
    EXPECT_TRUE(is_realtime_packet(v4(8, 8, 4, 4), 443, *hello));
    EXPECT_TRUE(is_relay_activity(v4(8, 8, 4, 4), 443, *hello, false));
    EXPECT_FALSE(is_dtls(443, std::span(*hello).first(2)));
  }
}

}  // namespace
}  // namespace ivek
