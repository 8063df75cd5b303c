// Arbitrary text as an authority (a CONNECT target, the authority of an absolute URI, a Host
// value); the first two bytes pick the default port. Properties checked on every input:
//   - the result has a port from 1 to 65535, and a domain of 1 to 255 ASCII bytes;
//   - what parses, written back as "host:port" (brackets for IPv6), parses to the same destination,
//     for every host that a colon or an at sign in it does not make ambiguous.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ivek-base/socket_address.h"
#include "ivek-client/proxy/http_head.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// nullopt for a domain whose written form would not read back the same.
std::optional<std::string> written(const ivek::http::Authority& a) {
  const std::string port = ":" + std::to_string(a.port);
  if (const auto* v4 = std::get_if<ivek::TargetAddress::Ipv4>(&a.target.value)) {
    return ivek::IpAddress::v4(v4->octets[0], v4->octets[1], v4->octets[2], v4->octets[3]).to_string() + port;
  }
  if (const auto* v6 = std::get_if<ivek::TargetAddress::Ipv6>(&a.target.value)) {
    ivek::IpAddress ip{ivek::IpAddress::Family::kV6, {}};
    std::copy(v6->octets.begin(), v6->octets.end(), ip.bytes.begin());
    return "[" + ip.to_string() + "]" + port;
  }
  const std::string& name = std::get<ivek::TargetAddress::Domain>(a.target.value).name;
  if (name.find_first_of(":@") != std::string::npos) return std::nullopt;
  return name + port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto default_port = static_cast<std::uint16_t>((data[0] << 8 | data[1]) | 1);
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto parsed = ivek::http::parse_authority(text, default_port);
  if (!parsed) return 0;
  check(parsed->port != 0);
  if (const auto* domain = std::get_if<ivek::TargetAddress::Domain>(&parsed->target.value)) {
    check(!domain->name.empty() && domain->name.size() <= 255);
    check(std::all_of(domain->name.begin(), domain->name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  }
  if (const auto again = written(*parsed)) check(ivek::http::parse_authority(*again, default_port) == parsed);
  return 0;
}
