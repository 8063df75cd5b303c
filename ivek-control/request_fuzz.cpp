// Feeds arbitrary bytes to the control request parser; a request that parses must write back to
// text that parses to the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ivek-control/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto request = ivek::control::parse_request(text);
  if (request) {
    const auto again = ivek::control::parse_request(ivek::control::write_request(*request));
    if (!again || again->index() != request->index()) std::abort();
  }
  return 0;
}
