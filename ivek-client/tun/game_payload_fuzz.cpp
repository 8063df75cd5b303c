// Feeds arbitrary datagrams to the payload classifiers, as any application behind the adapter could
// send them. The input is a 2-byte port, a 4-byte IPv4 address, then the payload. Properties
// checked on every input:
//   - no classifier reads past the payload (ASan: libFuzzer's buffer ends where the input ends);
//   - each shape implies the lengths it is defined by (STUN at least its header and declared body,
//     DTLS 3 bytes to port 443, Discord IP discovery exactly 74 bytes);
//   - realtime and realtime-public UDP never both hold, and relay activity with native realtime
//     UDP on holds wherever it holds with it off.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ivek-client/tun/game_policy.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeadLen = 6;
  if (size < kHeadLen) return 0;
  const ivek::Bytes input(data, size);
  const auto port = static_cast<std::uint16_t>(input[0] << 8 | input[1]);
  const ivek::TargetAddress target{ivek::TargetAddress::Ipv4{{input[2], input[3], input[4], input[5]}}};
  const ivek::Bytes payload = input.subspan(kHeadLen);

  if (ivek::is_stun(payload)) {
    check(payload.size() >= 20);
    check(static_cast<std::size_t>(payload[2] << 8 | payload[3]) + 20 <= payload.size());
  }
  if (ivek::is_dtls(port, payload)) check(port == 443 && payload.size() >= 3);
  if (ivek::is_discord_ip_discovery(payload)) check(payload.size() == 74);
  if (ivek::is_game_query_packet(payload)) check(payload.size() >= 5);

  const bool realtime = ivek::is_realtime_packet(target, port, payload);
  check(!(realtime && ivek::is_realtime_public_udp(target, port, payload)));
  if (ivek::is_relay_activity(target, port, payload, false)) check(ivek::is_relay_activity(target, port, payload, true));
  return 0;
}
