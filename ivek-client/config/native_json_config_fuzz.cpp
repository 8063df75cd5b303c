// Arbitrary bytes as a deployment document: the check must end with a verdict, never a crash,
// and a failure always carries a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ivek-client/config/native_json_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto result = ivek::validate_native_json_config(text);
  if (!result && result.error().empty()) {
    std::abort();
  }
  return 0;
}
