#include "ivek-base/socket_address.h"

#include <gtest/gtest.h>

namespace ivek {
namespace {

TEST(SocketAddress, ParsesAndPrints) {
  struct Case {
    const char* text;
    const char* printed;  // nullptr: must be rejected
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:1080", "127.0.0.1:1080", true},
      {"[::1]:53", "[::1]:53", true},
      {"0.0.0.0:0", "0.0.0.0:0", false},
      {"[2001:db8::1]:65535", "[2001:db8::1]:65535", false},
      {"127.0.0.1:65536", nullptr, false},  // port out of range
      {"127.0.0.1", nullptr, false},        // no port
      {"::1:53", nullptr, false},           // IPv6 without brackets
      {"[127.0.0.1]:53", nullptr, false},   // IPv4 in brackets
      {"localhost:53", nullptr, false},     // names are never resolved here
      {"127.0.0.1:+5", nullptr, false},
      {"127.1:80", nullptr, false},  // only the dotted quad counts as IPv4
      {"", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto addr = parse_socket_address(c.text);
    if (!c.printed) {
      EXPECT_FALSE(addr);
      continue;
    }
    ASSERT_TRUE(addr) << addr.error();
    EXPECT_EQ(addr->to_string(), c.printed);
    EXPECT_EQ(addr->ip.is_loopback(), c.loopback);
  }
}

TEST(IpAddress, LoopbackIsThe127NetworkOrV6One) {
  EXPECT_TRUE(parse_ip_address("127.255.0.9")->is_loopback());
  EXPECT_FALSE(parse_ip_address("128.0.0.1")->is_loopback());
  EXPECT_FALSE(parse_ip_address("::2")->is_loopback());
  EXPECT_FALSE(parse_ip_address("::ffff:127.0.0.1")->is_loopback());
  EXPECT_EQ(parse_ip_address("1.2.3").error(), "invalid IP address syntax");
  EXPECT_FALSE(parse_ip_address(std::string_view("127.0.0.1\0x", 11)));
}

}  // namespace
}  // namespace ivek
