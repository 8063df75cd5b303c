// The HTTP proxy's protocol core, without sockets or timers: where a request head ends, the parse
// of the request line and target (RFC 9112 §3, RFC 9110 §7.2), the rewrite of an absolute-form
// request into origin form, and the authority parser shared by CONNECT targets, absolute URIs and
// Host headers. The driver that reads and answers lives in http_connect.cpp.
//
// Every function is pure and safe from any thread; any input yields a result or nullopt.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ivek-base/byte_reader.h"
#include "ivek-cloak/vlxp.h"

namespace ivek::http {

inline constexpr std::chrono::seconds kHeadDeadline{5};
inline constexpr std::size_t kHeadReadLen = 1024;
// A head still incomplete once the buffer holds more than this is refused.
inline constexpr std::size_t kMaxHeadLen = 8192;
inline constexpr std::uint16_t kConnectDefaultPort = 443;
inline constexpr std::uint16_t kHttpDefaultPort = 80;

// The fixed answers; nothing else is ever written to a proxy client by this side.
inline constexpr std::string_view kConnectionEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kRequestTimeout = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n";

// Where reading stands after the bytes received so far.
struct HeadScan {
  enum class State : std::uint8_t {
    kNeedMore,  // no CR LF CR LF yet, at most kMaxHeadLen bytes
    kComplete,  // head_len bytes end with the first CR LF CR LF; the rest are leftover bytes
    kTooLarge,  // no CR LF CR LF in more than kMaxHeadLen bytes
  };
  State state = State::kNeedMore;
  std::size_t head_len = 0;
  bool operator==(const HeadScan&) const = default;
};
[[nodiscard]] HeadScan scan_head(Bytes received) noexcept;

// A destination as an authority names it.
struct Authority {
  TargetAddress target;
  std::uint16_t port = 0;
  bool operator==(const Authority&) const = default;
};

// "[userinfo@]host[:port]" with `default_port` when no usable port is given:
//   - user information up to the first '@' is dropped and white space trimmed;
//   - an IPv4 or IPv6 literal is the address itself (default port);
//   - "[v6]" or "[v6]:port": the brackets must hold an IPv6 literal and a port after them must be
//     1 to 65535, else nullopt;
//   - otherwise the first colon splits off a port when only digits forming 1 to 65535 follow it;
//     if not, the whole text is the host;
//   - a host that is no literal goes through normalize_target (target_name.h): a name the system
//     resolver takes for an IPv4 address becomes that address, one trailing dot is dropped, and
//     anything that is no host name of at most 255 bytes is nullopt.
[[nodiscard]] std::optional<Authority> parse_authority(std::string_view text, std::uint16_t default_port);

// The request as it will be served.
struct ProxyRequest {
  bool connect = false;
  Authority destination;
  // For CONNECT, the bytes read after the head; otherwise the request rewritten for the origin:
  // "<method> <path> <version>" with the path in origin form and without a fragment, a Host field
  // naming the destination, the client's other header lines byte for byte except the proxy's
  // hop-by-hop ones (Connection and the fields it names, Proxy-Connection, Keep-Alive,
  // Proxy-Authorization), "Connection: close", the empty line, then the bytes read after the head.
  // One request per origin connection: a client that reuses its proxy connection for another site
  // finds it closed and opens a new one, which is routed anew.
  std::vector<std::uint8_t> forward_first;
  bool operator==(const ProxyRequest&) const = default;
};

// Parses a complete head (up to and including the first CR LF CR LF) followed by `leftover`.
// nullopt (answered with 400) for: a head that is not UTF-8; a request line that is not exactly
// three white-space separated words with a version starting "HTTP/"; a CONNECT authority that does
// not parse; a target that is neither an absolute http:// URI nor origin form ("/..." or "*");
// origin form without exactly one Host header; an authority or Host value that does not parse; a
// header line that is no "name: value" (white space before the colon, a folded line, CR, LF or NUL
// in the value).
[[nodiscard]] std::optional<ProxyRequest> parse_request(std::string_view head, Bytes leftover);

}  // namespace ivek::http
