// The geosite line reader on arbitrary text, and the indexed membership test against the linear
// walk for names taken from the same input (each line, and each line with its first label cut).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ivek-routing/domain_name.h"
#include "ivek-routing/geosite.h"
#include "ivek-routing/rule_set_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = ivek::GeositeList::parse("fuzz", "fuzz.txt", text);
  if (!list) return 0;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string name = ivek::ascii_lowercase(text.substr(start, end - start));
    for (std::string_view probe : {std::string_view(name), std::string_view(name).substr(name.find('.') + 1)}) {
      if (list->contains(probe) != ivek::geosite_contains_linear(*list, probe)) __builtin_trap();
    }
    start = end + 1;
  }
  return 0;
}
