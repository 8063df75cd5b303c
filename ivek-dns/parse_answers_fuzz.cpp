// Fuzzes parse_answers. The first byte picks the query type (A or AAAA); the rest is the reply.
// Every address returned must have the family of the asked type, and no more addresses can come
// out than the reply has room for records.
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
  if (size < 1) return 0;
  const std::uint16_t qtype = (data[0] & 1) ? kTypeAaaa : kTypeA;
  const ivek::Bytes reply(data + 1, size - 1);
  const auto addresses = parse_answers(reply, qtype);
  if (!addresses) return 0;
  for (const auto& a : *addresses) check(a.is_v4() == (qtype == kTypeA));
  // A record takes at least 15 bytes (a pointer owner, the fixed fields and 4 bytes of data).
  check(addresses->size() * 15 <= reply.size());
  return 0;
}
