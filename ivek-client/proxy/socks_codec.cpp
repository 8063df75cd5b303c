#include "ivek-client/proxy/socks_codec.h"

#include <algorithm>
#include <string_view>

#include "ivek-base/byte_writer.h"
#include "ivek-base/hex.h"
#include "ivek-base/text.h"
#include "ivek-client/target_name.h"

namespace ivek::socks5 {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> octets_of(Bytes b) {
  std::array<std::uint8_t, N> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

}  // namespace

GreetingParse parse_greeting(Bytes received) {
  ByteReader r(received);
  const auto version = r.u8();
  const auto num_methods = r.u8();
  if (!version || !num_methods) return NeedMore{kGreetingHeaderLen};
  if (*version != kVersion) return Refusal{};
  const auto methods = r.bytes(*num_methods);
  if (!methods) return NeedMore{kGreetingHeaderLen + *num_methods};
  const bool no_auth = std::find(methods->begin(), methods->end(), kMethodNoAuth) != methods->end();
  return Greeting{no_auth ? kMethodNoAuth : kMethodNoneAcceptable, r.position()};
}

RequestParse parse_request(Bytes received) {
  ByteReader r(received);
  const auto version = r.u8();
  const auto command = r.u8();
  const auto reserved = r.u8();
  const auto address_type = r.u8();
  if (!address_type) return NeedMore{kRequestHeaderLen};
  if (*version != kVersion || *reserved != kReserved) {
    return Refusal{Reply::kGeneralFailure, "invalid SOCKS5 request"};
  }
  if (*command != kCommandConnect && *command != kCommandUdpAssociate) {
    return Refusal{Reply::kCommandNotSupported, std::nullopt};
  }

  TargetAddress target;
  switch (*address_type) {
    case kAddressTypeIpv4: {
      const auto octets = r.bytes(kIpv4Len);
      if (!octets) return NeedMore{kRequestHeaderLen + kIpv4Len + kPortLen};
      target.value = TargetAddress::Ipv4{octets_of<kIpv4Len>(*octets)};
      break;
    }
    case kAddressTypeIpv6: {
      const auto octets = r.bytes(kIpv6Len);
      if (!octets) return NeedMore{kRequestHeaderLen + kIpv6Len + kPortLen};
      target.value = TargetAddress::Ipv6{octets_of<kIpv6Len>(*octets)};
      break;
    }
    case kAddressTypeDomain: {
      const auto name_len = r.u8();
      if (!name_len) return NeedMore{kRequestHeaderLen + 1};
      if (*name_len == 0) return Refusal{std::nullopt, "invalid SOCKS5 domain length"};
      const auto name = r.bytes(*name_len);
      if (!name) return NeedMore{kRequestHeaderLen + 1 + *name_len + kPortLen};
      const std::string_view text(reinterpret_cast<const char*>(name->data()), name->size());
      if (!is_valid_utf8(text)) return Refusal{std::nullopt, "invalid UTF-8 in SOCKS5 domain"};
      target.value = TargetAddress::Domain{std::string(text)};
      break;
    }
    default: {
      const std::uint8_t type[] = {*address_type};
      return Refusal{Reply::kAddressTypeNotSupported, "unsupported SOCKS5 ATYP 0x" + to_hex(type)};
    }
  }
  const auto port = r.u16be();
  if (!port) return NeedMore{r.position() + kPortLen};
  // The UDP ASSOCIATE address is not used; a CONNECT name must be a host name, in its one spelling.
  if (*command == kCommandConnect) {
    auto normal = normalize_target(std::move(target));
    if (!normal) return Refusal{Reply::kHostUnreachable, std::nullopt};
    target = std::move(*normal);
  }
  return Request{static_cast<Command>(*command), std::move(target), *port, r.position()};
}

std::array<std::uint8_t, 2> method_reply(std::uint8_t method) noexcept { return {kVersion, method}; }

std::array<std::uint8_t, kFailureReplyLen> failure_reply(Reply code) noexcept {
  return {kVersion, static_cast<std::uint8_t>(code), kReserved, kAddressTypeIpv4, 0, 0, 0, 0, 0, 0};
}

std::vector<std::uint8_t> success_reply(const SocketAddress& bound) {
  ByteWriter w(kRequestHeaderLen + kIpv6Len + kPortLen);
  w.u8(kVersion);
  w.u8(static_cast<std::uint8_t>(Reply::kSucceeded));
  w.u8(kReserved);
  if (bound.ip.is_v4()) {
    w.u8(kAddressTypeIpv4);
    w.bytes(Bytes(bound.ip.bytes).first(kIpv4Len));
  } else {
    w.u8(kAddressTypeIpv6);
    w.bytes(bound.ip.bytes);
  }
  w.u16be(bound.port);
  return std::move(w).take();
}

std::optional<UdpDatagram> parse_udp_datagram(Bytes datagram) {
  ByteReader r(datagram);
  if (!r.skip(kUdpReservedLen)) return std::nullopt;
  const auto fragment = r.u8();
  const auto address_type = r.u8();
  if (!address_type || *fragment != kUdpStandaloneFragment) return std::nullopt;

  UdpDatagram out;
  switch (*address_type) {
    case kAddressTypeIpv4: {
      const auto octets = r.bytes(kIpv4Len);
      if (!octets) return std::nullopt;
      out.target.value = TargetAddress::Ipv4{octets_of<kIpv4Len>(*octets)};
      break;
    }
    case kAddressTypeIpv6: {
      const auto octets = r.bytes(kIpv6Len);
      if (!octets) return std::nullopt;
      out.target.value = TargetAddress::Ipv6{octets_of<kIpv6Len>(*octets)};
      break;
    }
    case kAddressTypeDomain: {
      const auto name = r.u8_prefixed();
      if (!name || name->empty()) return std::nullopt;
      auto normal = normalize_target({TargetAddress::Domain{std::string(name->begin(), name->end())}});
      if (!normal) return std::nullopt;
      out.target = std::move(*normal);
      break;
    }
    default:
      return std::nullopt;
  }
  const auto port = r.u16be();
  if (!port) return std::nullopt;
  out.port = *port;
  out.payload = r.take_rest();
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> build_udp_reply(const TargetAddress& source, std::uint16_t port,
                                                                      Bytes payload) {
  if (const auto* domain = std::get_if<TargetAddress::Domain>(&source.value);
      domain != nullptr && domain->name.size() > kMaxDomainLen) {
    return std::unexpected("domain too long for SOCKS5");
  }
  ByteWriter w(kUdpMinHeaderLen + 1 + kMaxDomainLen + kPortLen + payload.size());
  w.zeros(kUdpReservedLen);
  w.u8(kUdpStandaloneFragment);
  if (auto written = encode_address(source, w); !written) return std::unexpected(to_string(written.error()));
  w.u16be(port);
  w.bytes(payload);
  return std::move(w).take();
}

}  // namespace ivek::socks5
