// The one spelling of a destination: every form the system resolver reads as an IPv4 address,
// checked against glibc's own inet_aton, and the names that are refused.
#include "ivek-client/target_name.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace ivek {
namespace {

TargetAddress name(std::string n) { return {TargetAddress::Domain{std::move(n)}}; }
TargetAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {TargetAddress::Ipv4{{a, b, c, d}}};
}

// The C library's reading of the same text; the resolver uses it before it asks DNS.
std::optional<IpAddress> libc_inet_aton(const std::string& text) {
  in_addr a{};
  if (::inet_aton(text.c_str(), &a) == 0) return std::nullopt;
  const auto* b = reinterpret_cast<const std::uint8_t*>(&a.s_addr);
  return IpAddress::v4(b[0], b[1], b[2], b[3]);
}

TEST(TargetName, LooseIpv4FormsAgreeWithTheCLibrary) {
  const std::string texts[] = {
      "10.1.2.3", "167772161", "10.1", "10.1.515", "0x0a.1.2.3", "0x0A000001", "012.1.2.3", "0.0.0.0",
      "255.255.255.255", "4294967295", "4294967296", "256.1.2.3", "1.2.3.256", "1.2.65536", "1.16777216",
      "08.1.2.3", "0x", "0x.1.2.3", "0xg.1.2.3", "1..2.3", ".1.2.3", "1.2.3.4.5", "", "1.2.3.", "a.b.c.d",
      "99999999999999999999", "0x100000000", "017777777777", "020000000000",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_loose_ipv4(text), libc_inet_aton(text));
  }
}

TEST(TargetName, Normalize) {
  TargetAddress::Ipv6 loopback6{};
  loopback6.octets[15] = 1;
  struct Case {
    const char* what;
    TargetAddress target;
    std::optional<TargetAddress> normal;
  };
  const Case cases[] = {
      {"plain name unchanged", name("Www.Example.com"), name("Www.Example.com")},
      {"underscore and hyphen", name("_srv.my-host.example"), name("_srv.my-host.example")},
      {"one trailing dot dropped", name("blocked.example."), name("blocked.example")},
      {"dotted quad sent as a name", name("10.1.2.3"), v4(10, 1, 2, 3)},
      {"one 32-bit number", name("167772161"), v4(10, 0, 0, 1)},
      {"two parts", name("10.1"), v4(10, 0, 0, 1)},
      {"hexadecimal and octal", name("0x7f.01"), v4(127, 0, 0, 1)},
      {"address with a trailing dot", name("10.1.2.3."), v4(10, 1, 2, 3)},
      {"IPv6 literal sent as a name", name("::1"), TargetAddress{loopback6}},
      {"embedded NUL", name(std::string("a.blocked.example\0.x", 20)), std::nullopt},
      {"line feed", name("a.example\nwarn: forged"), std::nullopt},
      {"space", name("a example"), std::nullopt},
      {"port glued on", name("example.com:80"), std::nullopt},
      {"user information", name("u@example.com"), std::nullopt},
      {"not ASCII", name("b\xc3\xa4r.example"), std::nullopt},
      {"only a dot", name("."), std::nullopt},
      {"two trailing dots", name("a.example.."), std::nullopt},
      {"empty label", name("a..example"), std::nullopt},
      {"leading dot", name(".example"), std::nullopt},
      {"numeric but no address stays a name", name("1.2.3.4.5"), name("1.2.3.4.5")},
      {"addresses pass unchanged", v4(192, 0, 2, 1), v4(192, 0, 2, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(normalize_target(c.target), c.normal);
  }
}

}  // namespace
}  // namespace ivek
