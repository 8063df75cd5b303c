// Which process owns a local socket: the operating system's socket tables and process list behind
// two caches, so repeated questions about the same connection stay cheap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ivek-base/socket_address.h"

namespace ivek {

struct ProcessOwner {
  std::string name;  // the executable's file name, ASCII-lowercased
  std::uint32_t pid = 0;
  bool operator==(const ProcessOwner&) const = default;
};

class ProcessNameLookup;

}  // namespace ivek
