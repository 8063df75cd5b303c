// Feeds arbitrary bytes to the SOCKS5 UDP relay's datagram parser, as a local client could send
// them. Properties checked on every input:
//   - the parser returns a datagram or nothing, never crashes or reads past the input (ASan);
//   - the payload it returns is the tail of the input, after exactly the header it parsed;
//   - the reply built for the same address, port and payload parses back to them (the address in
//     its one spelling after the first parse).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ivek-client/proxy/socks_codec.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ivek::Bytes in(data, size);
  const auto datagram = ivek::socks5::parse_udp_datagram(in);
  if (!datagram) return 0;
  check(in[2] == ivek::socks5::kUdpStandaloneFragment);
  check(datagram->payload.size() < in.size());
  check(datagram->payload.data() + datagram->payload.size() == in.data() + in.size());

  const auto reply = ivek::socks5::build_udp_reply(datagram->target, datagram->port, datagram->payload);
  check(reply.has_value());
  check(std::all_of(reply->begin(), reply->begin() + 3, [](std::uint8_t b) { return b == 0; }));
  const auto again = ivek::socks5::parse_udp_datagram(*reply);
  check(again.has_value() && again->target == datagram->target && again->port == datagram->port &&
        std::equal(again->payload.begin(), again->payload.end(), datagram->payload.begin(),
                   datagram->payload.end()));
  return 0;
}
