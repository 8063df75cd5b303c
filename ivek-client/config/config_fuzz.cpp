// Arbitrary text through the TOML reader and every validation rule, as check mode runs them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ivek-client/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ivek::load_client_config(text, [](std::string_view) {});
  return 0;
}
