#include "ivek-client/proxy/http_head.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "ivek-base/socket_address.h"
#include "ivek-base/text.h"
#include "ivek-client/target_name.h"
#include "ivek-routing/domain_name.h"

namespace ivek::http {
namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kHttpScheme = "http://";
constexpr std::string_view kVersionPrefix = "HTTP/";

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

// A name in its one spelling (an address in disguise becomes that address); nullopt for a name
// that is no host name or longer than an Open frame can carry.
std::optional<Authority> host_and_port(std::string_view host, std::uint16_t port) {
  if (auto ip = parse_ip_address(host)) return Authority{target_of(*ip), port};
  if (host.size() > 255) return std::nullopt;
  auto target = normalize_target({TargetAddress::Domain{std::string(host)}});
  if (!target) return std::nullopt;
  return Authority{std::move(*target), port};
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

struct HeaderLine {
  std::string_view line;  // without its CR LF
  std::string_view name;
  std::string_view value;  // trimmed
};

// RFC 9110 §5.6.2: the characters a field name may hold.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The header lines between the request line and the empty line that ends the head; `headers`
// starts with the CR LF that ends the request line. nullopt for a line that is no "name: value":
// white space before the colon must be refused (RFC 9112 §5.1), and a line folded onto the one
// before it (obs-fold) is refused rather than joined (RFC 9112 §5.2).
std::optional<std::vector<HeaderLine>> header_lines(std::string_view headers) {
  std::vector<HeaderLine> out;
  std::size_t pos = kCrLf.size();
  while (pos < headers.size()) {
    const std::size_t end = std::min(headers.find(kCrLf, pos), headers.size());
    const std::string_view line = headers.substr(pos, end - pos);
    pos = end + kCrLf.size();
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return std::nullopt;
    // RFC 9110 §5.5: a value with CR, LF or NUL is refused; a lone CR or LF could end the line
    // early for the origin and start a field of the client's choosing.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return std::nullopt;
    out.push_back({line, name, trim_white_space(line.substr(colon + 1))});
  }
  return out;
}

// Hop-by-hop fields of the client's connection to this proxy (RFC 9110 §7.6.1, RFC 9112 §9.6):
// the request leaves with "Connection: close" of its own, so that the next request on the client's
// connection is read, and routed, on a connection of its own.
constexpr std::string_view kDroppedFields[] = {"host", "connection", "proxy-connection", "keep-alive",
                                               "proxy-authorization"};
// Never dropped for being named in Connection: without them the body would run into the next
// request.
constexpr std::string_view kFramingFields[] = {"content-length", "transfer-encoding"};

bool names_field(std::string_view list, std::string_view field) {
  while (!list.empty()) {
    const std::size_t comma = std::min(list.find(','), list.size());
    if (equals_ignoring_ascii_case(trim_white_space(list.substr(0, comma)), field)) return true;
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return false;
}

bool is_dropped(const HeaderLine& header, const std::vector<HeaderLine>& all) {
  const auto is = [&](std::string_view n) { return equals_ignoring_ascii_case(header.name, n); };
  if (std::any_of(std::begin(kDroppedFields), std::end(kDroppedFields), is)) return true;
  if (std::any_of(std::begin(kFramingFields), std::end(kFramingFields), is)) return false;
  return std::any_of(all.begin(), all.end(), [&](const HeaderLine& h) {
    const bool lists_options =
        equals_ignoring_ascii_case(h.name, "connection") || equals_ignoring_ascii_case(h.name, "proxy-connection");
    return lists_options && names_field(h.value, header.name);
  });
}

// A fragment is the client's own business (RFC 9110 §4.2.5): it never goes on the wire.
std::string_view without_fragment(std::string_view target) { return target.substr(0, target.find('#')); }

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
  if (auto ip = parse_ip_address(text)) return Authority{target_of(*ip), default_port};

  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto ip = parse_ip_address(text.substr(1, close - 1));
    if (!ip || ip->is_v4()) return std::nullopt;
    const std::string_view after = text.substr(close + 1);
    if (after.empty()) return Authority{target_of(*ip), default_port};
    if (!after.starts_with(':')) return std::nullopt;
    const auto port = parse_port(after.substr(1));
    if (!port) return std::nullopt;
    return Authority{target_of(*ip), *port};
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

  const auto headers = header_lines(head.substr(line_end));
  if (!headers) return std::nullopt;
  std::string path;
  std::optional<Authority> destination;
  if (starts_with_ignoring_case(target, kHttpScheme)) {
    const std::string_view after_scheme = target.substr(kHttpScheme.size());
    const std::size_t authority_end = std::min(after_scheme.find_first_of("/?#"), after_scheme.size());
    destination = parse_authority(after_scheme.substr(0, authority_end), kHttpDefaultPort);
    // "http://a?x" asks for "/?x": an origin-form target always starts with a slash (RFC 9112 §3.2.1).
    path = without_fragment(after_scheme.substr(authority_end));
    if (!path.starts_with('/')) path.insert(0, "/");
  } else if (target.starts_with('/') || target == "*") {
    // Two Host fields could name two sites: the rules would see one and the origin the other
    // (RFC 9112 §3.2 asks for a 400).
    const auto is_host = [](const HeaderLine& h) { return equals_ignoring_ascii_case(h.name, "host"); };
    const auto host = std::find_if(headers->begin(), headers->end(), is_host);
    if (host == headers->end() || std::count_if(headers->begin(), headers->end(), is_host) != 1) return std::nullopt;
    destination = parse_authority(host->value, kHttpDefaultPort);
    path = without_fragment(target);
  }
  if (!destination) return std::nullopt;

  // The Host field is written from the destination the rules saw, so an absolute URI's authority
  // wins over a Host field that names another site (RFC 9112 §3.2.2).
  std::string host = "Host: " + host_text(destination->target);
  if (destination->port != kHttpDefaultPort) host += ":" + std::to_string(destination->port);
  request.destination = std::move(*destination);
  auto& out = request.forward_first;
  out.reserve(head.size() + host.size() + leftover.size());
  for (const std::string_view part : {method, std::string_view(" "), std::string_view(path), std::string_view(" "),
                                      version, kCrLf, std::string_view(host), kCrLf}) {
    append(out, part);
  }
  for (const HeaderLine& h : *headers) {
    if (is_dropped(h, *headers)) continue;
    append(out, h.line);
    append(out, kCrLf);
  }
  append(out, "Connection: close\r\n\r\n");
  out.insert(out.end(), leftover.begin(), leftover.end());
  return request;
}

}  // namespace ivek::http
