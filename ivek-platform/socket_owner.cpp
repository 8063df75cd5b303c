// The part of the socket owner lookup that is the same on every system.
#include "ivek-platform/socket_owner.h"

#include <algorithm>
#include <array>

namespace ivek {

bool is_same_local_address(const SocketAddress& row, const SocketAddress& local) {
  if (row.port != local.port) return false;
  if (row.ip.family == local.ip.family) return row.ip.bytes == local.ip.bytes;
  if (!local.ip.is_v4()) return false;
  static constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), row.ip.bytes.begin()) &&
         std::equal(local.ip.bytes.begin(), local.ip.bytes.begin() + 4, row.ip.bytes.begin() + 12);
}

}  // namespace ivek
