#include "ivek-server/target_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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
      {"224.0.0.251", true},  // multicast: mDNS and SSDP probes get answers from the server's LAN
      {"239.255.255.250", true},
      {"223.255.255.255", false},
      {"240.0.0.1", false},
      {"ff02::fb", true},
      {"ff05::c", true},
      {"64:ff9b::10.0.0.1", true},  // NAT64 forms of private IPv4 (RFC 6052)
      {"64:ff9b::127.0.0.1", true},
      {"64:ff9b::c0a8:101", true},
      {"64:ff9b::8.8.8.8", false},
      {"64:ff9b:1::8.8.8.8", true},  // the local-use NAT64 prefix (RFC 8215)
      {"64:ff9b:2::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const IpAddress ip = *parse_ip_address(c.address);
    EXPECT_EQ(is_local_network_address(ip), c.local);
    EXPECT_EQ(target_allowed(ip, false, {}), !c.local);
    EXPECT_TRUE(target_allowed(ip, true, {}));
  }
}

// Services bound to 0.0.0.0 or :: answer on every address of the server, public ones included.
TEST(TargetPolicy, TheServersOwnAddressesAreRefusedUnlessPrivateTargetsAreAllowed) {
  const std::vector<IpAddress> own{*parse_ip_address("203.0.113.7"), *parse_ip_address("2001:db8::7")};
  struct Case {
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"203.0.113.7", false},
      {"2001:db8::7", false},
      {"203.0.113.8", true},
      {"2001:db8::8", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const IpAddress ip = *parse_ip_address(c.address);
    EXPECT_EQ(target_allowed(ip, false, own), c.allowed);
    EXPECT_TRUE(target_allowed(ip, true, own));
  }
  // The machine's own list holds at least its loopback address.
  const std::vector<IpAddress> mine = own_interface_addresses();
  EXPECT_NE(std::find(mine.begin(), mine.end(), IpAddress::v4(127, 0, 0, 1)), mine.end());
}

}  // namespace
}  // namespace ivek
