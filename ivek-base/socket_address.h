// IP addresses and IP:port socket addresses in their usual text forms ("127.0.0.1",
// "127.0.0.1:1080", "::1", "[::1]:1080"), parsed without any name resolution.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ivek {

struct IpAddress {
  enum class Family : std::uint8_t { kV4, kV6 };
  Family family = Family::kV4;
  // IPv4 uses the first four bytes; the rest stay zero so comparison is plain.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {Family::kV4, {a, b, c, d}};
  }
  [[nodiscard]] bool is_v4() const noexcept { return family == Family::kV4; }
  // 127.0.0.0/8 or ::1.
  [[nodiscard]] bool is_loopback() const noexcept;
  [[nodiscard]] std::string to_string() const;
  auto operator<=>(const IpAddress&) const = default;
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  // "a.b.c.d:port" or "[v6]:port"; IPv6 is bracketed when printed.
  [[nodiscard]] std::string to_string() const;
  auto operator<=>(const SocketAddress&) const = default;
};

// Dotted-quad IPv4 (exactly four decimal parts) or IPv6 in standard text form (no brackets, zone
// or port). The error is "invalid IP address syntax".
std::expected<IpAddress, std::string> parse_ip_address(std::string_view text);

// "ipv4:port" or "[ipv6]:port" with a decimal port 0..65535. The error is
// "invalid socket address syntax".
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);

}  // namespace ivek
