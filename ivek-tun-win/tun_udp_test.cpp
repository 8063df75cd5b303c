/*
 * Tests the UDP ingress filter against a table of destinations, and walks one session table
 * through fixed times from a zero time point. Each sweep's count depends on the touches and
 * pointer resets before it, so the steps must stay in order.
 */
#include "ivek-tun-win/tun_udp.h"

#include <gtest/gtest.h>

namespace ivek::tun {
namespace {

using namespace std::chrono_literals;

TEST(TunUdp, IngressVerdicts) {
  struct Case {
    const char* what;
    Endpoint destination;
    UdpIngressVerdict want;
  } cases[] = {
      {"an ordinary destination", {{93, 184, 216, 34}, 443}, UdpIngressVerdict::kAccept},
      {"a fake address", {{198, 18, 0, 7}, 3478}, UdpIngressVerdict::kAccept},
      {"the tunnel subnet's own hosts", {{10, 7, 0, 1}, 53}, UdpIngressVerdict::kAccept},
      {"loopback: dropped, not counted", {{127, 0, 0, 1}, 53}, UdpIngressVerdict::kDrop},
      {"anywhere in 127/8", {{127, 200, 1, 1}, 5353}, UdpIngressVerdict::kDrop},
      {"multicast, first", {{224, 0, 0, 251}, 9999}, UdpIngressVerdict::kDropCounted},
      {"multicast, last", {{239, 255, 255, 250}, 9999}, UdpIngressVerdict::kDropCounted},
      {"just above multicast", {{240, 0, 0, 1}, 9999}, UdpIngressVerdict::kAccept},
      {"limited broadcast", {{255, 255, 255, 255}, 9999}, UdpIngressVerdict::kDropCounted},
      {"the TUN subnet's broadcast", {{10, 7, 0, 255}, 9999}, UdpIngressVerdict::kDropCounted},
      {"mDNS to a unicast address", {{192, 168, 1, 5}, 5353}, UdpIngressVerdict::kDropCounted},
      {"NetBIOS name", {{8, 8, 8, 8}, 137}, UdpIngressVerdict::kDropCounted},
      {"NetBIOS datagram", {{8, 8, 8, 8}, 138}, UdpIngressVerdict::kDropCounted},
      {"NetBIOS session", {{8, 8, 8, 8}, 139}, UdpIngressVerdict::kDropCounted},
      {"SSDP", {{8, 8, 8, 8}, 1900}, UdpIngressVerdict::kDropCounted},
      {"WS-Discovery", {{8, 8, 8, 8}, 3702}, UdpIngressVerdict::kDropCounted},
      {"LLMNR", {{8, 8, 8, 8}, 5355}, UdpIngressVerdict::kDropCounted},
      {"Steam LAN discovery", {{8, 8, 8, 8}, 27036}, UdpIngressVerdict::kDropCounted},
      {"next to a discovery port", {{8, 8, 8, 8}, 5354}, UdpIngressVerdict::kAccept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(udp_ingress_verdict(c.destination), c.want);
  }
}

TEST(TunUdp, SessionsByFourTupleAndTheIdleSweep) {
  // b differs from a only in the client port, and c only in the server port, so each is a separate
  // session.
  const UdpFlow a{{{10, 7, 0, 2}, 50000}, {{1, 2, 3, 4}, 3478}};
  UdpFlow b = a;
  b.client.port = 50001;
  UdpFlow c = a;
  c.server.port = 3479;
  UdpSessionTable table;
  const UdpTime t0{};
  auto pa = table.touch(a, t0);
  auto pb = table.touch(b, t0);
  auto pc = table.touch(c, t0 + 30s);
  EXPECT_EQ(table.touch(a, t0), pa);  // the same four-tuple, the same session
  EXPECT_NE(pa, pb);
  EXPECT_NE(pa, pc);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(pb->flow(), b);

  // b's flow let go of its reply path: gone at the next sweep although not idle.
  pb.reset();
  // After the reset, the table holds b's path alone (use count 1), so sweep removes it. a and c
  // are still held and under 60 s idle.
  EXPECT_EQ(table.sweep(t0 + 10s), 1u);
  // a is 60 s idle at the sweep of t0 + 60 s, c only 30 s.
  EXPECT_EQ(table.sweep(t0 + 59s), 0u);
  // a was last seen at t0, so its idle time is 60 s, which is not below kUdpSessionIdle and
  // removes it. c was seen at 30 s, so it is only 30 s idle.
  EXPECT_EQ(table.sweep(t0 + 60s), 1u);
  EXPECT_FALSE(pa->is_open());
  EXPECT_TRUE(pc->is_open());
  // A datagram keeps a session alive; the next one after its removal starts a new one.
  table.touch(c, t0 + 80s);
  // The touch at 80 s leaves c 50 s idle here and 60 s idle at 140 s.
  EXPECT_EQ(table.sweep(t0 + 130s), 0u);
  EXPECT_EQ(table.sweep(t0 + 140s), 1u);
  EXPECT_FALSE(pc->is_open());
  // The old session was erased, so touch builds a fresh path; pa stays closed.
  auto again = table.touch(a, t0 + 150s);
  EXPECT_NE(again, pa);
  EXPECT_TRUE(again->is_open());
  // clear closes paths even while a caller still holds them.
  table.clear();
  EXPECT_FALSE(again->is_open());
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace ivek::tun
