// Test-only: what the DNS fuzz targets share. A property that does not hold aborts, so libFuzzer
// keeps the input that broke it. The reply parsers' targets read an input as a few leading bytes
// that choose the parser's argument, then the reply itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ivek-base/byte_reader.h"
#include "ivek-base/socket_address.h"

namespace ivek::dns::testing {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// Hands `test` the first `head_len` bytes of the input and the reply after them; an input too short
// for the head is skipped. Returns what LLVMFuzzerTestOneInput returns.
template <typename Test>
int fuzz_reply(const std::uint8_t* data, std::size_t size, std::size_t head_len, Test test) {
  if (size < head_len) return 0;
  const Bytes input(data, size);
  test(input.first(head_len), input.subspan(head_len));
  return 0;
}

// Every address is IPv4 when `v4`, IPv6 otherwise.
inline void check_family(const std::vector<IpAddress>& addresses, bool v4) {
  for (const IpAddress& a : addresses) check(a.is_v4() == v4);
}

}  // namespace ivek::dns::testing
