// The error value of connection-level operations: an operating-system or protocol error code and
// a message that each layer prefixes with its own context exactly once.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace ivek {

struct IoError {
  std::error_code code;
  std::string message;

  // The same error with "<context>: " in front of the message.
  [[nodiscard]] IoError with_context(std::string_view context) const& {
    return {code, std::string(context) + ": " + message};
  }
  [[nodiscard]] IoError with_context(std::string_view context) && {
    message.insert(0, std::string(context) + ": ");
    return std::move(*this);
  }
};

inline IoError make_io_error(std::errc code, std::string message) {
  return {std::make_error_code(code), std::move(message)};
}

}  // namespace ivek
