#include "ivek-client/proxy/http_head.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "ivek-base/socket_address.h"
#include "ivek-base/text.h"
#include "ivek-routing/domain_name.h"

namespace ivek::http {
namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kHttpScheme = "http://";
constexpr std::string_view kVersionPrefix = "HTTP/";

TargetAddress address_of(const IpAddress& ip) {
  if (ip.is_v4()) return {TargetAddress::Ipv4{{ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]}}};
  TargetAddress::Ipv6 v6{};
  std::copy(ip.bytes.begin(), ip.bytes.end(), v6.octets.begin());
  return {v6};
}

// Only decimal digits and a value from 1 to 65535; "+80", " 80" and "0" are no port.
std::optional<std::uint16_t> parse_port(std::string_view digits) {
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc{} || end != digits.data() + digits.size() || port == 0) return std::nullopt;
  return port;
}

std::optional<Authority> host_and_port(std::string_view host, std::uint16_t port) {
  if (auto ip = parse_ip_address(host)) return Authority{address_of(*ip), port};
  const bool ascii = std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (host.empty() || host.size() > 255 || !ascii) return std::nullopt;
  return Authority{{TargetAddress::Domain{std::string(host)}}, port};
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// The value of the first header line whose name is "host" in any case; `headers` starts with the
// CR LF that ends the request line.
std::optional<std::string_view> host_header(std::string_view headers) {
  std::size_t pos = 0;
  while (pos < headers.size()) {
    const std::size_t end = std::min(headers.find(kCrLf, pos), headers.size());
    const std::string_view line = headers.substr(pos, end - pos);
    const std::size_t colon = line.find(':');
    if (colon == 4 && equals_ignoring_ascii_case(line.substr(0, 4), "host")) return line.substr(colon + 1);
    pos = end + kCrLf.size();
  }
  return std::nullopt;
}

void append(std::vector<std::uint8_t>& out, std::string_view text) {
  const Bytes bytes = as_bytes(text);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

HeadScan scan_head(Bytes received) noexcept {
  const std::string_view text(reinterpret_cast<const char*>(received.data()), received.size());
  if (const std::size_t end = text.find(kHeadEnd); end != std::string_view::npos) {
    return {HeadScan::State::kComplete, end + kHeadEnd.size()};
  }
  if (received.size() > kMaxHeadLen) return {HeadScan::State::kTooLarge, 0};
  return {HeadScan::State::kNeedMore, 0};
}

std::optional<Authority> parse_authority(std::string_view text, std::uint16_t default_port) {
  if (const std::size_t at = text.find('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  text = trim_white_space(text);
  if (auto ip = parse_ip_address(text)) return Authority{address_of(*ip), default_port};

  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto ip = parse_ip_address(text.substr(1, close - 1));
    if (!ip || ip->is_v4()) return std::nullopt;
    const std::string_view after = text.substr(close + 1);
    if (after.empty()) return Authority{address_of(*ip), default_port};
    if (!after.starts_with(':')) return std::nullopt;
    const auto port = parse_port(after.substr(1));
    if (!port) return std::nullopt;
    return Authority{address_of(*ip), *port};
  }

  if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    if (const auto port = parse_port(text.substr(colon + 1))) return host_and_port(text.substr(0, colon), *port);
  }
  return host_and_port(text, default_port);
}

std::optional<ProxyRequest> parse_request(std::string_view head, Bytes leftover) {
  if (!is_valid_utf8(head)) return std::nullopt;
  const std::size_t line_end = std::min(head.find(kCrLf), head.size());
  // Up to four words: a fourth means "too many".
  const std::vector<std::string_view> words = split_white_space(head.substr(0, line_end), 4);
  if (words.size() != 3) return std::nullopt;
  const std::string_view method = words[0];
  const std::string_view target = words[1];
  const std::string_view version = words[2];
  if (!version.starts_with(kVersionPrefix)) return std::nullopt;

  ProxyRequest request;
  if (equals_ignoring_ascii_case(method, "CONNECT")) {
    auto destination = parse_authority(target, kConnectDefaultPort);
    if (!destination) return std::nullopt;
    request.connect = true;
    request.destination = std::move(*destination);
    request.forward_first.assign(leftover.begin(), leftover.end());
    return request;
  }

  const std::string_view rest_of_head = head.substr(line_end);
  std::string_view path;
  std::optional<Authority> destination;
  if (starts_with_ignoring_case(target, kHttpScheme)) {
    const std::string_view after_scheme = target.substr(kHttpScheme.size());
    const std::size_t authority_end = std::min(after_scheme.find_first_of("/?#"), after_scheme.size());
    destination = parse_authority(after_scheme.substr(0, authority_end), kHttpDefaultPort);
    path = authority_end < after_scheme.size() ? after_scheme.substr(authority_end) : std::string_view("/");
  } else if (target.starts_with('/') || target == "*") {
    const auto host = host_header(rest_of_head);
    if (!host) return std::nullopt;
    destination = parse_authority(trim_white_space(*host), kHttpDefaultPort);
    path = target;
  }
  if (!destination) return std::nullopt;

  request.destination = std::move(*destination);
  auto& out = request.forward_first;
  out.reserve(method.size() + path.size() + version.size() + 2 + rest_of_head.size() + leftover.size());
  append(out, method);
  append(out, " ");
  append(out, path);
  append(out, " ");
  append(out, version);
  append(out, rest_of_head);
  out.insert(out.end(), leftover.begin(), leftover.end());
  return request;
}

}  // namespace ivek::http
