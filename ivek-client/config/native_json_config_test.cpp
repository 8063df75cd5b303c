#include "ivek-client/config/native_json_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ivek {
namespace {

using nlohmann::json;

// A document that passes every rule; each case below breaks (or stretches) it in one place.
constexpr const char* kValid = R"({
  "version": 1,
  "server": {
    "id": 7,
    "node_id": "fra-1",
    "host": "edge-1.example.net",
    "port": 443,
    "transport": "ivek"
  },
  "client": {
    "mode": "proxy",
    "mixed_inbound": { "host": "127.0.0.1", "port": 1080 }
  },
  "policy": {
    "parental_control": {
      "enabled": true,
      "profile": "kids",
      "block_categories": ["adult", "gambling"],
      "allowed_domains": ["school.example.org"],
      "blocked_domains": ["games.example.com"],
      "safe_search": true,
      "youtube_restricted": false
    }
  },
  "credentials": { "source": "connect", "endpoint": "/api/v1/connect/credentials", "server_id": 7 }
})";

json set(const char* path, json value) {
  return {{"op", "add"}, {"path", path}, {"value", std::move(value)}};
}
json drop(const char* path) { return {{"op", "remove"}, {"path", path}}; }

// The reader's messages end in " at line L column C"; rule messages never do.
std::string without_position(const std::string& message) {
  const std::size_t at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

std::string outcome(const std::string& text) {
  const auto result = validate_native_json_config(text);
  return result ? std::string() : result.error();
}

const std::string kLong254 = std::string(250, 'a') + ".com";
const std::string kLong253 = std::string(249, 'a') + ".com";

TEST(NativeJsonConfig, EditsOfAValidDocument) {
  struct Case {
    const char* what;
    std::vector<json> edits;
    std::string expected;  // empty: the document passes
  };
  const Case cases[] = {
      {"unchanged", {}, ""},

      // Reader: schema of the members (positions are checked with hand-written texts below).
      {"extra top-level member", {set("/comment", "x")},
       "unknown field `comment`, expected one of `version`, `server`, `client`, `policy`, "
       "`credentials`"},
      {"extra nested member", {set("/client/mixed_inbound/address", "127.0.0.1:1080")},
       "unknown field `address`, expected one of `host`, `port`"},
      {"missing object", {drop("/policy")}, "missing field `policy`"},
      {"missing nested member", {drop("/policy/parental_control/youtube_restricted")},
       "missing field `youtube_restricted`"},
      {"string for boolean", {set("/policy/parental_control/enabled", "true")},
       "invalid type: string, expected a boolean"},
      {"null for string", {set("/server/node_id", nullptr)}, "invalid type: null, expected a string"},
      {"integer for object", {set("/server", 5)},
       "invalid type: integer `5`, expected an object IvekNativeJsonServer"},
      {"string for list", {set("/policy/parental_control/block_categories", "adult")},
       "invalid type: string, expected an array of strings"},
      {"integer in list", {set("/policy/parental_control/allowed_domains", {"a.com", 1})},
       "invalid type: integer `1`, expected a string"},
      {"nested list", {set("/policy/parental_control/blocked_domains", json::array({json::array()}))},
       "invalid type: array, expected a string"},
      {"boolean for integer", {set("/server/port", true)},
       "invalid type: boolean `true`, expected an integer 0..65535"},
      {"float for integer", {set("/server/id", 7.5)},
       "invalid type: floating point `7.5`, expected a signed 64-bit integer"},
      {"port 65536", {set("/server/port", 65536)},
       "invalid value: integer `65536`, expected an integer 0..65535"},
      {"negative port", {set("/client/mixed_inbound/port", -1)},
       "invalid value: integer `-1`, expected an integer 0..65535"},
      {"id beyond signed 64 bits", {set("/server/id", 9223372036854775808u)},
       "invalid value: integer `9223372036854775808`, expected a signed 64-bit integer"},
      {"largest id", {set("/server/id", INT64_MAX), set("/credentials/server_id", INT64_MAX)}, ""},

      // 1
      {"version 2", {set("/version", 2)}, "unsupported IVEK JSON config version 2"},
      {"version 0", {set("/version", 0)}, "unsupported IVEK JSON config version 0"},
      // 2
      {"id 0", {set("/server/id", 0), set("/credentials/server_id", 0)},
       "server.id must be a positive numeric connect id"},
      {"negative id", {set("/server/id", -7)}, "server.id must be a positive numeric connect id"},
      // 3
      {"blank node_id", {set("/server/node_id", " \t ")}, "server.node_id must be a non-empty string"},
      // 4
      {"empty host", {set("/server/host", "")}, "server.host must be 1..253 characters"},
      {"blank host", {set("/server/host", "   ")}, "server.host must be 1..253 characters"},
      {"host of 254", {set("/server/host", kLong254)}, "server.host must be 1..253 characters"},
      {"host of 253", {set("/server/host", kLong253)}, ""},
      // 5 and 6, and the addresses that skip them
      {"host with blanks", {set("/server/host", "  edge-1.example.net \n")}, ""},
      {"host with Unicode blanks", {set("/server/host", "\u00a0edge-1.example.net\u3000")}, ""},
      {"underscore", {set("/server/host", "edge_1.example.net")},
       "server.host contains unsupported characters"},
      {"non-ASCII letter", {set("/server/host", "b\u00fccher.example")},
       "server.host contains unsupported characters"},
      {"bracketed IPv6", {set("/server/host", "[2001:db8::1]")},
       "server.host contains unsupported characters"},
      {"leading hyphen", {set("/server/host", "-edge.example.net")},
       "server.host contains an invalid DNS label"},
      {"empty label", {set("/server/host", "edge..example.net")},
       "server.host contains an invalid DNS label"},
      {"trailing hyphen", {set("/server/host", "edge-.example.net")},
       "server.host contains an invalid DNS label"},
      {"IPv6 host", {set("/server/host", "2001:db8::1")}, ""},
      {"IPv4 host with blanks", {set("/server/host", " 192.0.2.10 ")}, ""},
      // 7, 8, 9
      {"server port 0", {set("/server/port", 0)}, "server.port must be in 1..65535"},
      {"transport", {set("/server/transport", "IVEK")}, "server.transport must be `ivek`"},
      {"mode", {set("/client/mode", "tun")}, "client.mode must be `proxy` or `vpn`"},
      {"mode vpn", {set("/client/mode", "vpn")}, ""},
      // 10 and 11: not trimmed, no names, no brackets, zones or ports
      {"localhost", {set("/client/mixed_inbound/host", "localhost")},
       "client.mixed_inbound.host must be an IP address"},
      {"inbound with blank", {set("/client/mixed_inbound/host", " 127.0.0.1")},
       "client.mixed_inbound.host must be an IP address"},
      {"inbound bracketed", {set("/client/mixed_inbound/host", "[::1]")},
       "client.mixed_inbound.host must be an IP address"},
      {"inbound with port", {set("/client/mixed_inbound/host", "127.0.0.1:1080")},
       "client.mixed_inbound.host must be an IP address"},
      {"inbound with zone", {set("/client/mixed_inbound/host", "::1%lo")},
       "client.mixed_inbound.host must be an IP address"},
      {"inbound short IPv4", {set("/client/mixed_inbound/host", "127.1")},
       "client.mixed_inbound.host must be an IP address"},
      {"inbound with NUL", {set("/client/mixed_inbound/host", std::string("127.0.0.1\0x", 11))},
       "client.mixed_inbound.host must be an IP address"},
      {"inbound 127.0.0.2", {set("/client/mixed_inbound/host", "127.0.0.2")}, ""},
      {"inbound ::1", {set("/client/mixed_inbound/host", "::1")}, ""},
      {"inbound 0.0.0.0", {set("/client/mixed_inbound/host", "0.0.0.0")},
       "client.mixed_inbound.host must be loopback"},
      {"inbound IPv4-mapped loopback", {set("/client/mixed_inbound/host", "::ffff:127.0.0.1")},
       "client.mixed_inbound.host must be loopback"},
      // 12
      {"inbound port 0", {set("/client/mixed_inbound/port", 0)},
       "client.mixed_inbound.port must be in 1..65535"},
      // 13
      {"enabled, blank profile", {set("/policy/parental_control/profile", "  ")},
       "policy.parental_control.profile is required when enabled"},
      {"disabled, empty profile",
       {set("/policy/parental_control/enabled", false), set("/policy/parental_control/profile", "")},
       ""},
      // 14: case-sensitive, checked even when disabled, first unknown entry named
      {"Adult", {set("/policy/parental_control/block_categories", {"Adult"})},
       "unsupported parental block category `Adult`"},
      {"unknown category while disabled",
       {set("/policy/parental_control/enabled", false),
        set("/policy/parental_control/block_categories", {"adult", "violence", "news"})},
       "unsupported parental block category `violence`"},
      {"every category",
       {set("/policy/parental_control/block_categories",
            {"adult", "drugs", "malware", "gambling", "phishing"})},
       ""},
      // 15 to 17 on allowed_domains
      {"allowed a..b", {set("/policy/parental_control/allowed_domains", {"a..b"})},
       "policy.parental_control.allowed_domains contains an invalid domain"},
      {"allowed blank", {set("/policy/parental_control/allowed_domains", {" "})},
       "policy.parental_control.allowed_domains contains an invalid domain"},
      {"allowed of 254", {set("/policy/parental_control/allowed_domains", {kLong254})},
       "policy.parental_control.allowed_domains contains an invalid domain"},
      {"allowed underscore", {set("/policy/parental_control/allowed_domains", {"ex_ample.com"})},
       "policy.parental_control.allowed_domains contains unsupported characters"},
      {"allowed leading dot", {set("/policy/parental_control/allowed_domains", {".example.com"})},
       "policy.parental_control.allowed_domains contains an invalid DNS label"},
      {"allowed with blanks", {set("/policy/parental_control/allowed_domains", {" Example.COM "})}, ""},
      // all three checks of one entry run before the next entry
      {"entry by entry",
       {set("/policy/parental_control/allowed_domains", {"ok.example", "bad_char.example", "a..b"})},
       "policy.parental_control.allowed_domains contains unsupported characters"},
      // 18, after all of allowed_domains
      {"blocked trailing dot", {set("/policy/parental_control/blocked_domains", {"example.com."})},
       "policy.parental_control.blocked_domains contains an invalid DNS label"},
      {"blocked a..b", {set("/policy/parental_control/blocked_domains", {"a..b"})},
       "policy.parental_control.blocked_domains contains an invalid domain"},
      {"blocked -x", {set("/policy/parental_control/blocked_domains", {"x.-y.com"})},
       "policy.parental_control.blocked_domains contains an invalid DNS label"},
      {"allowed before blocked",
       {set("/policy/parental_control/allowed_domains", {"a.b-"}),
        set("/policy/parental_control/blocked_domains", {"a..b"})},
       "policy.parental_control.allowed_domains contains an invalid DNS label"},
      // 19, 20, 21
      {"source", {set("/credentials/source", "Connect")}, "credentials.source must be `connect`"},
      {"endpoint without slash", {set("/credentials/endpoint", "api/v1/connect/credentials")},
       "credentials.endpoint must be an absolute API path"},
      {"blank endpoint", {set("/credentials/endpoint", "  ")},
       "credentials.endpoint must be an absolute API path"},
      {"endpoint with blanks", {set("/credentials/endpoint", "  /api/v1 ")}, ""},
      {"server_id mismatch", {set("/credentials/server_id", 8)},
       "credentials.server_id must match server.id"},

      // Only the first broken rule is reported.
      {"first of several",
       {set("/server/port", 0), set("/client/mode", "tun"), set("/credentials/server_id", 8)},
       "server.port must be in 1..65535"},
      {"version before everything", {set("/version", 3), set("/server/id", 0)},
       "unsupported IVEK JSON config version 3"},
  };
  const json base = json::parse(kValid);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json doc = base.patch(json(c.edits));
    EXPECT_EQ(without_position(outcome(doc.dump())), c.expected);
  }
}

// Reader errors name the problem and the line and column where the reader stopped; the reader
// stops at the first problem in document order, so a short prefix of a document is enough.
TEST(NativeJsonConfig, ReaderErrorsArePlaced) {
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"unknown member", R"({"version": 1, "extra": true})",
       "unknown field `extra`, expected one of `version`, `server`, `client`, `policy`, "
       "`credentials` at line 1 column 22"},
      {"unknown member on a later line", "{\n  \"version\": 1,\n  \"versoin\": 1\n}",
       "unknown field `versoin`, expected one of `version`, `server`, `client`, `policy`, "
       "`credentials` at line 3 column 11"},
      {"control character in a name", "{\"a\\nb\": 1}",
       "unknown field `a\\u000ab`, expected one of `version`, `server`, `client`, `policy`, "
       "`credentials` at line 1 column 7"},
      {"duplicate member", R"({"version": 1, "version": 1})",
       "duplicate field `version` at line 1 column 24"},
      {"missing member", R"({"version": 1})", "missing field `server` at line 1 column 14"},
      {"missing nested member", "{\"version\": 1,\n \"server\": {\"id\": 1}",
       "missing field `node_id` at line 2 column 20"},
      {"string for integer", R"({"version": "1"})",
       "invalid type: string, expected an integer 0..255 at line 1 column 15"},
      {"float for integer", R"({"version": 1.0})",
       "invalid type: floating point `1.0`, expected an integer 0..255 at line 1 column 15"},
      {"version 300", R"({"version": 300})",
       "invalid value: integer `300`, expected an integer 0..255 at line 1 column 15"},
      {"version 300 before the syntax error after it", R"({"version": 300, ])",
       "invalid value: integer `300`, expected an integer 0..255 at line 1 column 15"},
      {"integer beyond 64 bits", R"({"version": 1, "server": {"id": 123456789012345678901234567890})",
       "invalid value: integer `123456789012345678901234567890`, expected a signed 64-bit integer "
       "at line 1 column 62"},
      {"float beyond the range of a double", R"({"version": 1e400})",
       "invalid type: floating point `1e400`, expected an integer 0..255 at line 1 column 17"},
      {"integer beyond the range of a double, shortened",
       R"({"version": 1, "server": {"id": )" + std::string(400, '9') + "}",
       "invalid value: integer `" + std::string(40, '9') + "...`, expected a signed 64-bit integer "
       "at line 1 column 432"},
      {"not an object", "[]",
       "invalid type: array, expected an object IvekNativeJsonConfig at line 1 column 1"},
      {"empty text", "",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 1"},
      {"unterminated object", "{\"version\": 1,\n",
       "syntax error while parsing object key - unexpected end of input; expected string literal "
       "at line 2 column 1"},
      {"comment", "{\"version\": 1 // one\n}",
       "syntax error while parsing object - invalid literal; expected '}' at line 1 column 15"},
      {"trailing garbage", std::string(kValid) + "\n\n x",
       "syntax error while parsing value - invalid literal; expected end of input at line 28 "
       "column 2"},
      {"second document", std::string(kValid) + " {}",
       "syntax error while parsing value - unexpected '{'; expected end of input at line 26 "
       "column 3"},
      {"unterminated string", "{\"version\": 1, \"ser\nver",
       "syntax error while parsing object key - invalid string: control character U+000A (LF) "
       "must be escaped to \\u000A or \\n; expected string literal at line 1 column 20"},
      {"trailing white space", std::string(kValid) + " \r\n\t\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcome(c.text), c.expected);
  }
}

}  // namespace
}  // namespace ivek
