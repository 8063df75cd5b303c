/*
 * Converts IP and socket addresses to and from text with the platform's inet_pton and inet_ntop;
 * parse_socket_address splits at the last colon, requires brackets for IPv6 and only for IPv6, and
 * accepts only a decimal port that fits 16 bits.
 */
#include "ivek-base/socket_address.h"

#include <charconv>

#include "ivek-base/socket_api.h"

namespace ivek {

bool IpAddress::is_loopback() const noexcept {
  // Every IPv4 address beginning with 127 counts, while for IPv6 only ::1 does.
  if (is_v4()) return bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kV6Loopback;
}

std::string IpAddress::to_string() const {
  // Zeroed, so a failed inet_ntop yields an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddress::to_string() const {
  std::string out;
  // IPv6 is bracketed so its colons stay apart from the port, as in "[::1]:443".
  if (!ip.is_v4()) out.push_back('[');
  out += ip.to_string();
  if (!ip.is_v4()) out.push_back(']');
  out.push_back(':');
  out += std::to_string(port);
  return out;
}

std::expected<IpAddress, std::string> parse_ip_address(std::string_view text) {
  // inet_pton needs a terminated string; anything longer than the longest address is invalid.
  char buf[INET6_ADDRSTRLEN] = {};
  // An embedded NUL would end the C string early and let "127.0.0.1\0junk" pass.
  if (text.empty() || text.size() >= sizeof buf || text.find('\0') != std::string_view::npos) {
    return std::unexpected("invalid IP address syntax");
  }
  text.copy(buf, text.size());
  // family is switched to kV6 only after the IPv4 parse has failed.
  IpAddress ip;
  if (inet_pton(AF_INET, buf, ip.bytes.data()) == 1) return ip;
  ip.family = IpAddress::Family::kV6;
  if (inet_pton(AF_INET6, buf, ip.bytes.data()) == 1) return ip;
  return std::unexpected("invalid IP address syntax");
}

std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  const std::string error = "invalid socket address syntax";
  // The last colon, because IPv6 hosts contain colons: "[::1]:8080" splits into "[::1]" and
  // "8080".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(error);
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);

  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  auto ip = parse_ip_address(host);
  // IPv6 must be bracketed and IPv4 must not be, as in every URL-like notation.
  if (!ip || ip->is_v4() == bracketed) return std::unexpected(error);

  std::uint16_t port = 0;
  // from_chars into a uint16_t fails on "65536" as out of range and takes no sign or spaces; the
  // end check rejects trailing text such as "80x".
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size()) {
    return std::unexpected(error);
  }
  return SocketAddress{*ip, port};
}

}  // namespace ivek
