// Fuzzes parse_answers. The first byte picks the query type (A or AAAA); the rest is the reply.
// Every address returned must have the family of the asked type, and no more addresses can come
// out than the reply has room for records.
#include <cstdint>

#include "ivek-dns/testing/fuzz.h"
#include "ivek-dns/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ivek::dns;
  using namespace ivek::dns::testing;
  return fuzz_reply(data, size, 1, [](ivek::Bytes head, ivek::Bytes reply) {
    const std::uint16_t qtype = (head[0] & 1) ? kTypeAaaa : kTypeA;
    const auto addresses = parse_answers(reply, qtype);
    if (!addresses) return;
    check_family(*addresses, qtype == kTypeA);
    // A record takes at least 15 bytes (a pointer owner, the fixed fields and 4 bytes of data).
    check(addresses->size() * 15 <= reply.size());
  });
}
