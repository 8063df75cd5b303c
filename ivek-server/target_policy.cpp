#include "ivek-server/target_policy.h"

#include <ifaddrs.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "ivek-cloak/io/host_resolver.h"

namespace ivek {
namespace {

bool v4_local(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept {
  return a == 0 || a == 10 || a == 127 ||             //
         (a == 100 && (b & 0xc0) == 64) ||            // 100.64.0.0/10 (RFC 6598)
         (a == 169 && b == 254) ||                    //
         (a == 172 && (b & 0xf0) == 16) ||            //
         (a == 192 && b == 168) ||                    //
         (a & 0xf0) == 224 ||                         // multicast 224.0.0.0/4
         (a == 255 && b == 255 && c == 255 && d == 255);
}

bool starts_with(const std::array<std::uint8_t, 16>& x, std::initializer_list<std::uint8_t> prefix) noexcept {
  return std::equal(prefix.begin(), prefix.end(), x.begin());
}

constexpr auto kOwnAddressesLifetime = std::chrono::seconds(10);

std::vector<IpAddress> read_interface_addresses() {
  std::vector<IpAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (auto ip = ip_of_sockaddr(i->ifa_addr)) out.push_back(*ip);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

bool is_local_network_address(const IpAddress& ip) noexcept {
  const auto& x = ip.bytes;
  if (ip.is_v4()) return v4_local(x[0], x[1], x[2], x[3]);
  const bool first_ten_zero = std::all_of(x.begin(), x.begin() + 10, [](std::uint8_t v) { return v == 0; });
  if (first_ten_zero && x[10] == 0xff && x[11] == 0xff) return v4_local(x[12], x[13], x[14], x[15]);
  // 64:ff9b::/96, the well-known NAT64 prefix, carries the IPv4 address in its last four bytes.
  if (starts_with(x, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) return v4_local(x[12], x[13], x[14], x[15]);
  if (starts_with(x, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) return true;  // 64:ff9b:1::/48
  const bool first_fifteen_zero = first_ten_zero && std::all_of(x.begin() + 10, x.begin() + 15, [](std::uint8_t v) { return v == 0; });
  if (first_fifteen_zero && (x[15] == 0 || x[15] == 1)) return true;  // :: and ::1
  if ((x[0] & 0xfe) == 0xfc) return true;                             // fc00::/7
  if (x[0] == 0xff) return true;                                      // multicast ff00::/8
  return x[0] == 0xfe && (x[1] & 0xc0) == 0x80;                       // fe80::/10
}

std::vector<IpAddress> own_interface_addresses() {
  static std::mutex mutex;
  static std::vector<IpAddress> cached;
  static std::chrono::steady_clock::time_point read_at{};
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard lock(mutex);
  if (read_at == std::chrono::steady_clock::time_point{} || now - read_at >= kOwnAddressesLifetime) {
    cached = read_interface_addresses();
    read_at = now;
  }
  return cached;
}

bool target_allowed(const IpAddress& ip, bool allow_private_targets, std::span<const IpAddress> own) noexcept {
  if (allow_private_targets) return true;
  return !is_local_network_address(ip) && std::find(own.begin(), own.end(), ip) == own.end();
}

}  // namespace ivek
