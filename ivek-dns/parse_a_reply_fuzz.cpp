// Fuzzes parse_a_reply. The first two bytes are the expected ID; the rest is the reply. A reply
// that parses carries that ID with QR set, and every address is IPv4.
#include <cstdint>

#include "ivek-dns/testing/fuzz.h"
#include "ivek-dns/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ivek::dns;
  using namespace ivek::dns::testing;
  return fuzz_reply(data, size, 2, [](ivek::Bytes head, ivek::Bytes reply) {
    const auto id = static_cast<std::uint16_t>(head[0] << 8 | head[1]);
    const auto addresses = parse_a_reply(reply, id);
    if (!addresses) return;
    check(reply.size() >= kHeaderLen && (reply[0] << 8 | reply[1]) == id && (reply[2] & 0x80) != 0);
    check_family(*addresses, true);
  });
}
