// Test-only helpers: published test vectors kept as JSON under <library>/testdata/, found through
// IVEK_SOURCE_DIR (the repository root, set by ivek_test).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ivek-base/hex.h"

namespace ivek::testing {

// The parsed file at `relative_path` under the repository root, or nullopt (missing variable,
// missing file, bad JSON).
inline std::optional<nlohmann::json> load_test_json(std::string_view relative_path) {
  const char* root = std::getenv("IVEK_SOURCE_DIR");
  if (root == nullptr) return std::nullopt;
  std::ifstream in(std::string(root) + "/" + std::string(relative_path));
  if (!in) return std::nullopt;
  auto j = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// The bytes of a hex string member; empty when absent or not hex (tests compare, so a bad vector
// shows up as a mismatch).
inline std::vector<std::uint8_t> hex_member(const nlohmann::json& j, const std::string& key) {
  if (!j.contains(key) || !j[key].is_string()) return {};
  return from_hex(j[key].get<std::string>()).value_or(std::vector<std::uint8_t>{});
}

}  // namespace ivek::testing
