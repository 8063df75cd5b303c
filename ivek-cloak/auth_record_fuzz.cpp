// Feeds arbitrary bytes to the server's check of an authentication record. The first 32 input
// bytes are the exporter mask, the rest is what the peer sent. Properties checked on every input:
//   - the check returns a user or a failure, never crashes or reads past the input (ASan);
//   - an accepted record names the one allowed user, has a complete padding
//     (auth_record_missing is 0) and a timestamp within the skew;
//   - a record rebuilt from the accepted fields with build_auth_record is accepted too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ivek-cloak/transport.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::uint64_t kSkew = 120;
constexpr ivek::Uuid kAllowed{0x6f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                              0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < ivek::kTlsExporterLen) return 0;
  ivek::AuthMask mask{};
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = data[i];
  const ivek::Bytes received(data + mask.size(), size - mask.size());
  const ivek::Uuid allowed[] = {kAllowed};
  auto user = ivek::check_auth_record(received, mask, allowed, kNow, kSkew);
  if (!user) return 0;
  check(*user == kAllowed);
  check(ivek::auth_record_missing(received, mask) == 0);
  std::uint64_t ts = 0;
  for (std::size_t i = 0; i < 8; ++i) ts |= std::uint64_t{static_cast<std::uint8_t>(received[17 + i] ^ mask[17 + i])} << (8 * i);
  check(ts + kSkew >= static_cast<std::uint64_t>(kNow) && ts <= static_cast<std::uint64_t>(kNow) + kSkew);
  const ivek::AuthRecordBytes rebuilt = ivek::build_auth_record(*user, ts, mask);
  check(ivek::check_auth_record(rebuilt, mask, allowed, kNow, kSkew).has_value());
  return 0;
}
