/*
 * Tests the control channel's framing, request parsing and response writing. Each request case
 * gives either the text written back or nullopt for a refusal, so every accepted input is checked
 * twice: once for acceptance and once for the canonical form that write_request produces from it.
 * Response tests compare exact text, including member order and escapes. Finite numbers are also
 * parsed back through nlohmann::json to confirm that the same double returns.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ivek-control/framing.h"
#include "ivek-control/request.h"
#include "ivek-control/response.h"

namespace ivek::control {
namespace {

// Header bytes 01 02 03 04 read little-endian give 0x04030201. The request cap is inclusive, so
// 1,048,576 passes and one byte more is refused.
TEST(Framing, LengthIsLittleEndianAndRequestsStopAtOneMebibyte) {
  const std::uint8_t header[4] = {0x01, 0x02, 0x03, 0x04};
  EXPECT_EQ(frame_length(std::span<const std::uint8_t, 4>(header)), 0x04030201u);
  EXPECT_TRUE(request_length_allowed(0));
  EXPECT_TRUE(request_length_allowed(1'048'576));
  EXPECT_FALSE(request_length_allowed(1'048'577));
  EXPECT_FALSE(request_length_allowed(0xFFFFFFFFu));
  // The ping text is 15 characters, so the header is 15,0,0,0 and the whole frame is 4 + 15 = 19
  // bytes.
  const auto frame = encode_frame(R"({"kind":"ping"})");
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::vector<std::uint8_t>(frame->begin(), frame->begin() + 5), (std::vector<std::uint8_t>{15, 0, 0, 0, '{'}));
  EXPECT_EQ(frame->size(), 19u);
}

TEST(Request, Parses) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;  // written back; nullopt when refused
  };
  // Accepted cases show that member order, extra members, surrounding white space and escapes in
  // the kind do not change the written form. Refused cases cover strictness: trailing text, a
  // second value, comments, wrong member types, a differently cased kind, invalid UTF-8, and 100
  // nested brackets, which is past the parser's depth limit.
  const std::vector<Case> cases = {
      {"ping", R"({"kind":"ping"})", R"({"kind":"ping"})"},
      {"status", R"({"kind":"status"})", R"({"kind":"status"})"},
      {"quit", R"({"kind":"quit"})", R"({"kind":"quit"})"},
      {"set_active false", R"({"kind":"set_active","active":false})", R"({"kind":"set_active","active":false})"},
      {"set_active true", R"({"active":true,"kind":"set_active"})", R"({"kind":"set_active","active":true})"},
      {"set_mode proxy", R"({"kind":"set_mode","mode":"proxy"})", R"({"kind":"set_mode","mode":"proxy"})"},
      {"set_mode tun", R"({"kind":"set_mode","mode":"tun"})", R"({"kind":"set_mode","mode":"tun"})"},
      {"extra members are ignored", R"({"kind":"ping","x":1,"y":{"z":[1,2]}})", R"({"kind":"ping"})"},
      {"white space around", " \t\r\n{ \"kind\" : \"status\" }\n\n ", R"({"kind":"status"})"},
      {"escaped kind", R"({"kind":"p\u0069ng"})", R"({"kind":"ping"})"},
      // refused
      {"empty", "", std::nullopt},
      {"only white space", "  \n", std::nullopt},
      {"malformed", R"({"kind":"ping")", std::nullopt},
      {"trailing characters", R"({"kind":"ping"}x)", std::nullopt},
      {"two values", R"({"kind":"ping"}{"kind":"ping"})", std::nullopt},
      {"trailing comment", R"({"kind":"ping"} // hi)", std::nullopt},
      {"not an object", R"(["ping"])", std::nullopt},
      {"a string", R"("ping")", std::nullopt},
      {"missing kind", R"({"active":true})", std::nullopt},
      {"kind not a string", R"({"kind":1})", std::nullopt},
      {"unknown kind", R"({"kind":"reboot"})", std::nullopt},
      {"kind in other case", R"({"kind":"Ping"})", std::nullopt},
      {"set_active without active", R"({"kind":"set_active"})", std::nullopt},
      {"active as a string", R"({"kind":"set_active","active":"true"})", std::nullopt},
      {"active as a number", R"({"kind":"set_active","active":1})", std::nullopt},
      {"active null", R"({"kind":"set_active","active":null})", std::nullopt},
      {"set_mode without mode", R"({"kind":"set_mode"})", std::nullopt},
      {"mode unknown", R"({"kind":"set_mode","mode":"vpn"})", std::nullopt},
      {"mode not a string", R"({"kind":"set_mode","mode":true})", std::nullopt},
      {"invalid UTF-8 in a string", "{\"kind\":\"ping\",\"x\":\"\xff\"}", std::nullopt},
      {"nested too deep", R"({"kind":"ping","x":)" + std::string(100, '[') + std::string(100, ']') + "}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = parse_request(c.text);
    // ASSERT ends the test on a mismatch, so *c.want is read only when both sides hold a value.
    ASSERT_EQ(request.has_value(), c.want.has_value());
    if (request) {
      // The written form always puts kind first and then only the member that kind needs, whatever
      // order or extras the input had.
      EXPECT_EQ(write_request(*request), *c.want);
    }
  }
}

// Builds a request exactly kMaxRequestLen bytes long. The padding is sized so that the closing
// quote and brace (2 bytes) bring the total to the cap, showing that the parser accepts everything
// the framing allows.
TEST(Request, AMebibyteOfPaddingStillParses) {
  std::string text = R"({"kind":"ping","pad":")";
  text += std::string(kMaxRequestLen - text.size() - 2, 'a');
  text += "\"}";
  ASSERT_EQ(text.size(), kMaxRequestLen);
  EXPECT_TRUE(parse_request(text));
}

// Integral values keep a trailing ".0", 1e21 and the smallest subnormal use exponent form, and 1/3
// carries enough digits to read back exactly. NaN and both infinities have no JSON form, so they
// are written as null.
TEST(Response, Numbers) {
  struct Case {
    double value;
    const char* want;
  } cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {3.5, "3.5"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {42.4, "42.4"},
      {1e21, "1e+21"},
      {123456789012.0, "123456789012.0"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const std::string text = json_number(c.value);
    EXPECT_EQ(text, c.want);
    if (std::isfinite(c.value)) {
      // Only finite values are round-tripped, because null cannot be read back as a double.
      EXPECT_EQ(nlohmann::json::parse(text).get<double>(), c.value);  // reads back
    }
  }
}

TEST(Response, Strings) {
  // The input holds a quote, a backslash, a slash, control bytes 0x01 and 0x1f, the five short
  // escapes, DEL and a two-byte UTF-8 sequence. Only the quote, the backslash and bytes below 0x20
  // are escaped, with short forms where JSON has them. The slash, DEL and the UTF-8 bytes pass
  // through unchanged.
  const std::string text = std::string("a\"b\\c/") + '\x01' + '\x1f' + "\n\t\r\b\f" + '\x7f' + "\xc3\xa9";
  EXPECT_EQ(json_string(text), std::string(R"("a\"b\\c/\u0001\u001f\n\t\r\b\f)") + '\x7f' + "\xc3\xa9\"");
}

TEST(Response, FixedReplies) {
  EXPECT_EQ(write_response(Pong{}), R"({"kind":"pong"})");
  EXPECT_EQ(write_response(Ok{}), R"({"kind":"ok"})");
  EXPECT_EQ(write_response(Err{std::string(kTunSwitchRefused)}),
            R"({"kind":"err","message":"runtime mode switching not supported; restart with [tun].enabled = true to activate TUN mode"})");
}

// Status members come out in a fixed order, and empty optionals are written as null rather than
// omitted. The last counter is set to the largest uint64 to check that it is written as a full
// integer, not rounded through a double.
TEST(Response, StatusMembersInOrder) {
  StatusReport s;
  s.active = false;
  s.mode = "proxy";
  s.default_action = "proxy(edge)";
  s.upstreams = {{"edge", "192.0.2.1:443", 2, "rtt 42 ms", "reality"}, {"b\"x", "h:1", 0, std::nullopt, "standard"}};
  s.active_upstream_id = "0123456789abcdef";
  for (std::size_t i = 0; i < kNumCounters; ++i) s.transport_counters[i] = i;
  s.transport_counters.back() = std::numeric_limits<std::uint64_t>::max();
  s.degradation_samples = 7;
  std::string counters;
  for (std::size_t i = 0; i < kNumCounters; ++i) {
    // The expected counters object is built from kCounterNames in index order, so the test follows
    // the names list instead of repeating it.
    counters += (i ? "," : "") + json_string(kCounterNames[i]) + ":" + std::to_string(s.transport_counters[i]);
  }
  EXPECT_EQ(write_response(s),
            R"j({"kind":"status","active":false,"mode":"proxy","default_action":"proxy(edge)","upstreams":[)j"
            R"({"id":"edge","server":"192.0.2.1:443","warm_connections":2,"last_error":"rtt 42 ms","tls_mode":"reality"},)"
            R"({"id":"b\"x","server":"h:1","warm_connections":0,"last_error":null,"tls_mode":"standard"}],)"
            R"("active_upstream_id":"0123456789abcdef","transport_counters":{)" +
                counters + R"(},"gameboost_warning":null,"peak_degradation":null,"degradation_samples":7})");

  // Second pass: an empty upstream list writes [], a missing active upstream writes null, and the
  // warning and degradation report appear inline. In the report, 12.0 keeps its ".0" and the
  // absent worst-hour RTT is written as null.
  s.upstreams.clear();
  s.active_upstream_id.reset();
  s.gameboost_warning = std::string(kGameBoostWarning);
  s.peak_degradation = DegradationReport{3, 17, 4000, 1000, 0.25, 12.0, std::nullopt};
  const std::string text = write_response(s);
  EXPECT_NE(text.find(R"("upstreams":[],"active_upstream_id":null,)"), std::string::npos);
  EXPECT_NE(text.find(R"("gameboost_warning":"GameBoost UDP unavailable. Game traffic is not sent through TCP fallback to avoid high ping.","peak_degradation":{"best_hour_utc":3,"worst_hour_utc":17,"best_throughput_bps":4000,"worst_throughput_bps":1000,"throughput_ratio":0.25,"best_hour_rtt_ms":12.0,"worst_hour_rtt_ms":null},"degradation_samples":7})"),
            std::string::npos)
      << text;
  // A NaN ratio becomes null, and parsing with exceptions off confirms the whole response is still
  // valid JSON rather than discarded.
  s.peak_degradation->throughput_ratio = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(write_response(s).find(R"("throughput_ratio":null,)"), std::string::npos);
  EXPECT_FALSE(nlohmann::json::parse(write_response(s), nullptr, false).is_discarded());
}

}  // namespace
}  // namespace ivek::control
