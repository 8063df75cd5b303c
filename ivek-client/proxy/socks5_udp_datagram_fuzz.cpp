// Feeds arbitrary bytes to the SOCKS5 UDP relay's datagram parser, as a local client could send
// them. Properties checked on every input:
//   - the parser returns a datagram or nothing, never crashes or reads past the input (ASan);
//   - the payload it returns is the tail of the input, after exactly the header it parsed;
//   - the reply built for the same address, port and payload repeats the input after its first
//     three bytes, which it sets to zero (names the address encoder refuses, i.e. not ASCII,
//     excepted).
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
  if (!reply) {
    const auto* domain = std::get_if<ivek::TargetAddress::Domain>(&datagram->target.value);
    check(domain != nullptr && std::any_of(domain->name.begin(), domain->name.end(),
                                           [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
    return 0;
  }
  check(reply->size() == in.size());
  check(std::all_of(reply->begin(), reply->begin() + 3, [](std::uint8_t b) { return b == 0; }));
  check(std::equal(reply->begin() + 3, reply->end(), in.begin() + 3));
  return 0;
}
