// The byte-level core of the SOCKS5 server (RFC 1928), with no socket inside:
//
//   parse_greeting / parse_request   the client's method selection and request, parsed from the
//                                    bytes received so far; each says how many bytes it still
//                                    needs, what was asked, or how the connection is refused
//   method_reply / failure_reply / success_reply   the server's answers
//   parse_udp_datagram / build_udp_reply           the UDP relay's datagram header, both ways
//
// The driver (socks.cpp) reads exactly the bytes a parser asks for, so nothing that follows the
// request (early application data) is ever consumed by negotiation. Every function is pure and
// safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ivek-base/byte_reader.h"
#include "ivek-base/socket_address.h"
#include "ivek-client/proxy/socks_wire.h"
#include "ivek-cloak/vlxp.h"

namespace ivek::socks5 {

// The parser cannot decide before the buffer holds `total_len` bytes (always more than it holds).
struct NeedMore {
  std::size_t total_len = 0;
  bool operator==(const NeedMore&) const = default;
};

// A connection that ends during negotiation: the failure reply to send first (if any), then the
// error it ends with (none: it closes silently).
struct Refusal {
  std::optional<Reply> reply;
  std::optional<std::string> error;
  bool operator==(const Refusal&) const = default;
};

// The method to answer with: kMethodNoAuth when the client offers it, else kMethodNoneAcceptable.
struct Greeting {
  std::uint8_t method = kMethodNoneAcceptable;
  std::size_t len = 0;  // bytes of the greeting
  bool operator==(const Greeting&) const = default;
};

enum class Command : std::uint8_t { kConnect = kCommandConnect, kUdpAssociate = kCommandUdpAssociate };

struct Request {
  Command command = Command::kConnect;
  TargetAddress target;
  std::uint16_t port = 0;
  std::size_t len = 0;  // bytes of the request
  bool operator==(const Request&) const = default;
};

using GreetingParse = std::variant<NeedMore, Greeting, Refusal>;
using RequestParse = std::variant<NeedMore, Request, Refusal>;

// The greeting at the start of `received`. A version other than 5 is a silent refusal.
[[nodiscard]] GreetingParse parse_greeting(Bytes received);

// The request at the start of `received`. Refusals, in the order they are checked: version not 5
// or reserved byte not 0 (reply 0x01, "invalid SOCKS5 request"); a command other than CONNECT and
// UDP ASSOCIATE (reply 0x07, silent); an unknown address type (reply 0x08, "unsupported SOCKS5
// ATYP 0x<hh>"); an empty domain ("invalid SOCKS5 domain length") or one that is not UTF-8
// ("invalid UTF-8 in SOCKS5 domain"), both without a reply; a CONNECT to a name that is no host
// name (reply 0x04, silent). A CONNECT name passes through normalize_target, so a name the
// system resolver would take for an IPv4 address arrives here as that address.
[[nodiscard]] RequestParse parse_request(Bytes received);

[[nodiscard]] std::array<std::uint8_t, 2> method_reply(std::uint8_t method) noexcept;
// VER, code, RSV, then 0.0.0.0 port 0.
[[nodiscard]] std::array<std::uint8_t, kFailureReplyLen> failure_reply(Reply code) noexcept;
// VER, 0x00, RSV, then `bound` as an IPv4 or IPv6 address and its port.
[[nodiscard]] std::vector<std::uint8_t> success_reply(const SocketAddress& bound);

// A datagram a client sent to the UDP relay; `payload` views the input.
struct UdpDatagram {
  TargetAddress target;
  std::uint16_t port = 0;
  Bytes payload;
};

// nullopt for a datagram to drop: shorter than its header, a fragment (FRAG not 0), an unknown
// address type, too short for its address and port, or a domain that is no host name. A domain
// passes through normalize_target like a CONNECT name.
[[nodiscard]] std::optional<UdpDatagram> parse_udp_datagram(Bytes datagram);

// The datagram the relay sends the client for `payload` from `source`:`port`. Fails with "domain
// too long for SOCKS5" for a name above 255 bytes, or with the address encoder's text.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> build_udp_reply(const TargetAddress& source,
                                                                                    std::uint16_t port, Bytes payload);

}  // namespace ivek::socks5
