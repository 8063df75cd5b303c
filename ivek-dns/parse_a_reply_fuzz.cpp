// Fuzzes parse_a_reply. The first two bytes are the expected ID; the rest is the reply. A reply
// that parses carries that ID with QR set, and every address is IPv4.
#include <cstdint>
#include <cstdlib>

#include "ivek-dns/wire.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ivek::dns;
  if (size < 2) return 0;
  const auto id = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const ivek::Bytes reply(data + 2, size - 2);
  const auto addresses = parse_a_reply(reply, id);
  if (!addresses) return 0;
  check(reply.size() >= kHeaderLen && (reply[0] << 8 | reply[1]) == id && (reply[2] & 0x80) != 0);
  for (const auto& a : *addresses) check(a.is_v4());
  return 0;
}
