#include "ivek-client/target_name.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

namespace ivek {
namespace {

constexpr std::size_t kMaxParts = 4;

int digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// One dot-separated part as inet_aton reads it.
std::optional<std::uint64_t> parse_part(std::string_view part) noexcept {
  if (part.empty()) return std::nullopt;
  unsigned base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
    if (part.empty()) return std::nullopt;
  } else if (part[0] == '0') {
    base = 8;
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    const int d = digit_value(c);
    if (d >= static_cast<int>(base)) return std::nullopt;
    value = value * base + static_cast<unsigned>(d);
    if (value > UINT32_MAX) return std::nullopt;
  }
  return value;
}

bool is_host_name_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

}  // namespace

std::optional<IpAddress> parse_loose_ipv4(std::string_view text) noexcept {
  std::uint64_t parts[kMaxParts] = {};
  std::size_t num_parts = 0;
  for (;;) {
    const std::size_t dot = text.find('.');
    if (num_parts == kMaxParts) return std::nullopt;
    const auto part = parse_part(text.substr(0, dot));
    if (!part) return std::nullopt;
    parts[num_parts++] = *part;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  // Every part but the last is one byte; the last fills the bytes that are left.
  for (std::size_t i = 0; i + 1 < num_parts; ++i) {
    if (parts[i] > 0xFF) return std::nullopt;
  }
  const unsigned last_bits = 8 * static_cast<unsigned>(kMaxParts + 1 - num_parts);
  if (last_bits < 32 && parts[num_parts - 1] >> last_bits != 0) return std::nullopt;
  std::uint32_t value = static_cast<std::uint32_t>(parts[num_parts - 1]);
  for (std::size_t i = 0; i + 1 < num_parts; ++i) value |= static_cast<std::uint32_t>(parts[i]) << (24 - 8 * i);
  return IpAddress::v4(static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                       static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value));
}

TargetAddress target_of(const IpAddress& ip) {
  if (ip.is_v4()) return {TargetAddress::Ipv4{{ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]}}};
  TargetAddress::Ipv6 v6{};
  std::copy(ip.bytes.begin(), ip.bytes.end(), v6.octets.begin());
  return {v6};
}

std::optional<IpAddress> ip_of(const TargetAddress& target) {
  if (const auto* v4 = std::get_if<TargetAddress::Ipv4>(&target.value)) {
    return IpAddress::v4(v4->octets[0], v4->octets[1], v4->octets[2], v4->octets[3]);
  }
  if (const auto* v6 = std::get_if<TargetAddress::Ipv6>(&target.value)) {
    return IpAddress{IpAddress::Family::kV6, v6->octets};
  }
  return std::nullopt;
}

std::string host_text(const TargetAddress& target) {
  const auto ip = ip_of(target);
  if (!ip) return std::get<TargetAddress::Domain>(target.value).name;
  return ip->is_v4() ? ip->to_string() : "[" + ip->to_string() + "]";
}

std::optional<TargetAddress> normalize_target(TargetAddress target) {
  auto* domain = std::get_if<TargetAddress::Domain>(&target.value);
  if (domain == nullptr) return target;
  std::string_view name = domain->name;
  if (name.ends_with('.')) name.remove_suffix(1);
  if (const auto v4 = parse_loose_ipv4(name)) return target_of(*v4);
  if (const auto v6 = parse_ip_address(name); v6 && !v6->is_v4()) return target_of(*v6);
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_host_name_byte)) return std::nullopt;
  if (name.starts_with('.') || name.ends_with('.') || name.find("..") != std::string_view::npos) return std::nullopt;
  if (name.size() != domain->name.size()) domain->name.resize(name.size());
  return target;
}

}  // namespace ivek
