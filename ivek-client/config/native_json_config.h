// The native JSON deployment document: a compact JSON description of one server, the local
// client mode, a parental-control policy and the source of the credentials, as a provisioning
// service hands it out. The client only checks such a document (in check mode); it never runs
// from one.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ivek {

// Reads `text` as one JSON object followed only by JSON white space (RFC 8259) and checks it
// against the deployment schema and its rules.
//
// Returns nothing on success. On failure returns the message of the first problem found:
// - a reader error, naming the problem and where it is ("... at line L column C"): a syntax
//   error, "unknown field `x`, expected one of `a`, `b`", "missing field `x`",
//   "duplicate field `x`", "invalid type: <found>, expected <expected>" or
//   "invalid value: integer `<n>`, expected <expected>" for an integer out of its range;
// - otherwise the fixed message of the first rule the document breaks, e.g.
//   "server.port must be in 1..65535".
//
// Reads nothing but `text` and keeps no state; thread-safe. Malformed input of any kind is
// reported as an error, never thrown.
[[nodiscard]] std::expected<void, std::string> validate_native_json_config(std::string_view text);

}  // namespace ivek
