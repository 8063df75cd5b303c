#include "ivek-server/target_policy.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace ivek {
namespace {

bool v4_local(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) noexcept {
  return a == 0 || a == 10 || a == 127 ||             //
         (a == 100 && (b & 0xc0) == 64) ||            // 100.64.0.0/10 (RFC 6598)
         (a == 169 && b == 254) ||                    //
         (a == 172 && (b & 0xf0) == 16) ||            //
         (a == 192 && b == 168) ||                    //
         (a == 255 && b == 255 && c == 255 && d == 255);
}

}  // namespace

bool is_local_network_address(const IpAddress& ip) noexcept {
  const auto& x = ip.bytes;
  if (ip.is_v4()) return v4_local(x[0], x[1], x[2], x[3]);
  const bool first_ten_zero = std::all_of(x.begin(), x.begin() + 10, [](std::uint8_t v) { return v == 0; });
  if (first_ten_zero && x[10] == 0xff && x[11] == 0xff) return v4_local(x[12], x[13], x[14], x[15]);
  const bool first_fifteen_zero = first_ten_zero && std::all_of(x.begin() + 10, x.begin() + 15, [](std::uint8_t v) { return v == 0; });
  if (first_fifteen_zero && (x[15] == 0 || x[15] == 1)) return true;  // :: and ::1
  if ((x[0] & 0xfe) == 0xfc) return true;                             // fc00::/7
  return x[0] == 0xfe && (x[1] & 0xc0) == 0x80;                       // fe80::/10
}

}  // namespace ivek
