#include "ivek-server/target_policy.h"

#include <gtest/gtest.h>

namespace ivek {
namespace {

TEST(TargetPolicy, LocalNetworks) {
  struct Case {
    const char* address;
    bool local;
  };
  const Case cases[] = {
      {"0.0.0.0", true},          // Linux connects "this host" to loopback
      {"0.1.2.3", true},
      {"10.0.0.1", true},
      {"100.64.0.1", true},       // shared address space
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"100.63.255.255", false},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"169.254.169.254", true},  // link-local, where cloud metadata services answer
      {"172.15.255.255", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"192.169.0.1", false},
      {"255.255.255.255", true},
      {"8.8.8.8", false},
      {"198.18.0.1", false},
      {"::", true},
      {"::1", true},
      {"::2", false},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"fc00::1", true},
      {"fdff::1", true},
      {"::ffff:127.0.0.1", true},  // IPv4-mapped forms of the IPv4 ranges
      {"::ffff:10.1.2.3", true},
      {"::ffff:8.8.8.8", false},
      {"2001:db8::1", false},
      {"2606:4700::1111", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const IpAddress ip = *parse_ip_address(c.address);
    EXPECT_EQ(is_local_network_address(ip), c.local);
    EXPECT_EQ(target_allowed(ip, false), !c.local);
    EXPECT_TRUE(target_allowed(ip, true));
  }
}

}  // namespace
}  // namespace ivek
