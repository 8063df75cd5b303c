#include "ivek-tun-win/tun_tcp.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "ivek-tun-win/ip_wire.h"

namespace ivek::tun {
namespace {

using namespace std::chrono_literals;

const TcpFlow kFlow{{{10, 7, 0, 2}, 40000}, {{198, 18, 0, 5}, 443}};
constexpr std::uint8_t kAck = wire::kTcpAck;

// What the connection sent, decoded.
struct Out {
  std::uint8_t flags;
  std::uint32_t seq, ack;
  std::uint16_t window;
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> shift;
  std::vector<std::uint8_t> payload;
};

std::vector<Out> decode(std::vector<Packet>& packets) {
  std::vector<Out> result;
  for (const Packet& p : packets) {
    auto ip = parse_ipv4(p);
    EXPECT_TRUE(ip);
    auto tcp = parse_tcp(*ip);
    EXPECT_TRUE(tcp);
    EXPECT_EQ(ip->source, kFlow.server.address);
    EXPECT_EQ(tcp->destination_port, kFlow.client.port);
    result.push_back({tcp->flags, tcp->seq.value(), tcp->ack.value(), tcp->window, tcp->mss, tcp->window_scale,
                      {tcp->payload.begin(), tcp->payload.end()}});
  }
  packets.clear();
  return result;
}

std::vector<std::uint8_t> pattern(std::size_t n, std::size_t start = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((start + i) * 7 + 3);
  return v;
}

// The application's side of one connection, with time moved by hand.
struct Peer {
  std::uint32_t isn;
  std::uint32_t our_isn;
  std::uint16_t mtu = 1500;
  std::optional<std::uint16_t> mss = 1460;
  std::optional<std::uint8_t> shift = 7;
  TcpTime now{};
  std::vector<Packet> out{};
  std::optional<TcpConnection> conn{};
  std::uint32_t snd_nxt = 0;  // the application's next sequence number
  std::uint16_t window = 65535;
  std::size_t segment_len = 0;  // over an adapter that segments for us: up to this much per segment
  bool flush_acks = true;  // as the engine does when no further segment of the connection is queued

  Out syn() {
    TcpSegment s;
    s.seq = SeqNum(isn);
    s.flags = wire::kTcpSyn;
    s.window = 65535;
    s.mss = mss;
    s.window_scale = shift;
    conn.emplace(kFlow, s, engine_mss(mtu), SeqNum(our_isn), now, out, segment_len);
    snd_nxt = isn + 1;
    auto sent = decode(out);
    EXPECT_EQ(sent.size(), 1u);
    return sent.at(0);
  }
  void establish() {
    syn();
    send(kAck, our_isn + 1);
    EXPECT_EQ(conn->state(), TcpState::kEstablished);
  }
  std::vector<Out> send(std::uint8_t flags, std::uint32_t ack, Bytes payload = {}, std::optional<std::uint32_t> seq = {}) {
    TcpSegment s;
    s.seq = SeqNum(seq.value_or(snd_nxt));
    s.ack = SeqNum(ack);
    s.flags = flags;
    s.window = window;
    s.payload = payload;
    conn->on_segment(s, now, out);
    if (flush_acks) conn->flush_ack(out);
    if (!seq) snd_nxt += static_cast<std::uint32_t>(payload.size()) + ((flags & wire::kTcpFin) ? 1 : 0);
    return decode(out);
  }
  std::vector<Out> tick(std::chrono::milliseconds dt) {
    now += dt;
    conn->on_timer(now, out);
    return decode(out);
  }
  std::vector<Out> write(Bytes data) {
    EXPECT_EQ(conn->write(data, now, out), data.size());
    return decode(out);
  }
  std::vector<std::uint8_t> read_all() {
    std::vector<std::uint8_t> buf(conn->readable_len());
    EXPECT_EQ(conn->read(buf, out), buf.size());
    return buf;
  }
};

TEST(TunTcp, SynOptionsAndSynAck) {
  struct Case {
    const char* what;
    std::uint16_t mtu;
    std::optional<std::uint16_t> mss;
    std::optional<std::uint8_t> shift;
    std::uint16_t want_mss;
    std::optional<std::uint8_t> want_shift;
  } cases[] = {
      {"no MSS option: the engine MSS", 1440, {}, {}, 1400, {}},
      {"small MTU: at least 536", 500, {}, {}, 536, {}},
      {"MTU below 40 counts as 0", 20, {}, {}, 536, {}},
      {"the client's smaller MSS wins", 1500, 1200, 7, 1200, 7},
      {"the engine's smaller MSS wins", 1500, 9000, 7, 1460, 7},
      {"jumbo MTU", 9000, 8960, 7, 8960, 7},
      {"shift 14 is answered with 8", 1500, 1460, 14, 1460, 8},
      {"Linux's shift 10 is answered with 8", 1500, 1460, 10, 1460, 8},
      {"shift 15 counts as 14 (RFC 7323 §2.3)", 1500, 1460, 15, 1460, 8},
      {"shift 0: no option echoed, no scaling", 1500, 1460, 0, 1460, {}},
      {"an MSS of 0 cannot stall segmentation", 1500, 0, {}, 64, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer p{.isn = 1000, .our_isn = 5000, .mtu = c.mtu, .mss = c.mss, .shift = c.shift};
    const Out sa = p.syn();
    EXPECT_EQ(sa.flags, wire::kTcpSyn | wire::kTcpAck);
    EXPECT_EQ(sa.seq, 5000u);
    EXPECT_EQ(sa.ack, 1001u);
    EXPECT_EQ(sa.window, 65535);  // a SYN's window is never scaled
    EXPECT_EQ(sa.mss, c.want_mss);
    EXPECT_EQ(sa.shift, c.want_shift);
    EXPECT_EQ(p.conn->mss(), c.want_mss);
    // Our windows are scaled by the shift we answered with, the client's read with its own.
    EXPECT_EQ(p.conn->window_shift(), c.want_shift.value_or(0));
    EXPECT_EQ(p.conn->peer_window_shift(), std::min<std::uint8_t>(c.shift.value_or(0), 14));
  }
}

TEST(TunTcp, InitialSequenceIsKeyedAndClocked) {
  const SipKey key{1, 2};
  const auto t = std::chrono::system_clock::time_point(1'700'000'000s);
  TcpFlow other = kFlow;
  other.client.port = 40001;
  EXPECT_NE(initial_sequence(kFlow, key, t), initial_sequence(other, key, t));
  EXPECT_NE(initial_sequence(kFlow, key, t), initial_sequence(kFlow, SipKey{1, 3}, t));
  // RFC 6528: the same four-tuple's numbers advance by one every 4 µs.
  EXPECT_EQ(initial_sequence(kFlow, key, t + 400us).since(initial_sequence(kFlow, key, t)), 100);
}

TEST(TunTcp, SipHashReferenceVector) {
  // The SipHash paper, appendix A: key 00..0f, message 00..0e.
  std::vector<std::uint8_t> message(15);
  std::iota(message.begin(), message.end(), 0);
  EXPECT_EQ(siphash24({0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}, message), 0xa129ca6149be45e5ULL);
}

TEST(TunTcp, HandshakeWaitsTenSecondsAndAnswersARepeatedSyn) {
  Peer p{.isn = 1000, .our_isn = 5000};
  p.syn();
  // Our SYN-ACK was lost: the same SYN again is answered with the same SYN-ACK.
  TcpSegment again;
  again.seq = SeqNum(1000);
  again.flags = wire::kTcpSyn;
  p.conn->on_segment(again, p.now, p.out);
  auto sent = decode(p.out);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flags, wire::kTcpSyn | wire::kTcpAck);
  EXPECT_EQ(sent[0].seq, 5000u);
  // A wrong ACK restarts the wait; ten quiet seconds end the connection without a reply.
  p.now += 9s;
  p.send(kAck, 4242);
  p.now += 9s;
  p.conn->on_timer(p.now, p.out);
  EXPECT_EQ(p.conn->state(), TcpState::kSynReceived);
  p.out.clear();
  p.tick(1s);
  EXPECT_EQ(p.conn->state(), TcpState::kClosed);
  EXPECT_TRUE(p.conn->was_reset());
  EXPECT_TRUE(p.out.empty());
}

// Receive half over a client ISN just below 2^32, so the data crosses the wrap.
TEST(TunTcp, ReceivesAcrossTheWrapAndKeepsDataAfterAGap) {
  Peer p{.isn = 0xFFFFFF00u, .our_isn = 7};
  p.establish();
  const auto data = pattern(1100);
  const std::uint32_t base = p.snd_nxt;
  struct Step {
    const char* what;
    std::size_t from, to;  // payload bytes [from, to) of `data`
    bool fin;
    std::uint32_t want_ack_offset;
    std::size_t want_held;  // bytes kept after a gap
  } steps[] = {
      {"first 400 bytes", 0, 400, false, 400, 0},
      {"after a gap: kept, ACK for the last in-order byte", 600, 700, false, 400, 100},
      {"after a second gap: a second run", 800, 900, false, 400, 200},
      {"bridging both runs into one", 650, 850, false, 400, 300},
      {"touching the run from below", 500, 600, false, 400, 400},
      {"old data: ACK again", 100, 300, false, 400, 400},
      {"overlapping the in-order end, short of the run", 300, 450, false, 450, 400},
      {"a FIN after a gap waits for the gap", 1000, 1100, true, 450, 500},
      {"the gap filled: everything held, and the FIN, at once", 450, 1000, false, 1101, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    auto sent = p.send(kAck | (s.fin ? wire::kTcpFin : 0), 8, Bytes(data).subspan(s.from, s.to - s.from),
                       base + static_cast<std::uint32_t>(s.from));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].flags, kAck);
    EXPECT_EQ(sent[0].ack, base + s.want_ack_offset);
    EXPECT_TRUE(sent[0].payload.empty());
    EXPECT_EQ(p.conn->buffered_len() - p.conn->readable_len(), s.want_held);
  }
  EXPECT_EQ(p.read_all(), data);
  EXPECT_TRUE(p.conn->read_eof());
}

TEST(TunTcp, DataHeldAfterGapsStaysInsideTheWindow) {
  Peer p{.isn = 1000, .our_isn = 1, .shift = 0};
  p.establish();
  const std::uint32_t base = p.snd_nxt;
  // Beyond the right edge of the SYN-ACK's 65,535 bytes: cut at the edge.
  p.send(kAck, 2, pattern(2000), base + 65000);
  EXPECT_EQ(p.conn->buffered_len(), 535u);
  // Single bytes scattered across the window: only so many separate runs are kept.
  for (std::uint32_t i = 0; i < 1000; ++i) p.send(kAck, 2, pattern(1), base + 10 + 2 * i);
  EXPECT_EQ(p.conn->buffered_len(), 535u + kTcpMaxOutOfOrderRuns - 1);
  // A reset lets it all go.
  p.send(wire::kTcpRst, 0);
  EXPECT_EQ(p.conn->buffered_len(), 0u);
}

TEST(TunTcp, ReceiveBufferIsBoundedAndTheWindowIsItsFreeSpace) {
  for (std::uint8_t shift : {std::uint8_t{0}, std::uint8_t{2}, std::uint8_t{7}}) {
    SCOPED_TRACE(shift);
    Peer p{.isn = 0xFFFF0000u, .our_isn = 1, .shift = shift};
    p.establish();
    std::uint32_t seq = p.snd_nxt;
    std::uint32_t right_edge = seq + 65535;  // what the SYN-ACK promised
    const auto chunk = pattern(1460);
    // The application ignores the window and keeps sending: nothing beyond the edge is taken, the
    // edge never moves back, and the buffer stays at its bound.
    for (int i = 0; i < 400; ++i) {
      auto sent = p.send(kAck, 2, chunk, seq);
      ASSERT_EQ(sent.size(), 1u);
      const std::uint32_t ack = sent[0].ack;
      seq = ack;
      const std::uint32_t edge = ack + (static_cast<std::uint32_t>(sent[0].window) << shift);
      // Only the rounding to our scale may seem to pull the edge back (RFC 7323 §2.4).
      EXPECT_GT(static_cast<std::int32_t>(edge - right_edge), -(1 << shift)) << "the right edge moved back";
      right_edge = edge;
    }
    EXPECT_LE(p.conn->readable_len(), kTcpReceiveBufferLen);
    EXPECT_GE(p.conn->readable_len(), kTcpReceiveBufferLen - 1460 - (1u << shift));
    // Reading frees space and tells the application at once.
    std::vector<std::uint8_t> buf(64 * 1024);
    EXPECT_EQ(p.conn->read(buf, p.out), buf.size());
    auto update = decode(p.out);
    ASSERT_EQ(update.size(), 1u);
    EXPECT_GE(static_cast<std::size_t>(update[0].window) << shift, 60 * 1024u);
    // Once the application has half the largest window we can offer, further reads say nothing:
    // its next segment's ACK carries the window.
    const std::size_t largest = std::min(kTcpReceiveBufferLen, std::size_t{65535} << shift);
    std::size_t room = static_cast<std::size_t>(update[0].window) << shift;
    while (p.conn->readable_len() != 0) {
      std::vector<std::uint8_t> small(4096);
      p.conn->read(small, p.out);
      auto sent = decode(p.out);
      if (room >= largest / 2) {
        EXPECT_TRUE(sent.empty()) << "room " << room;
      }
      if (!sent.empty()) room = static_cast<std::size_t>(sent.back().window) << shift;
    }
    EXPECT_GE(room, largest / 2);
  }
}

TEST(TunTcp, InOrderDataIsAcknowledgedEverySecondSegmentAndNewsAtOnce) {
  const auto seg = pattern(1460);
  const std::uint32_t a = 101;  // the application's first data byte
  struct Step {
    std::uint32_t seq;
    std::uint8_t flags;
    std::size_t acks;  // ACKs sent at once
    std::uint32_t ack = 0;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool owed_after;
  } cases[] = {
      {"two in order: one ACK for both", {{a, kAck, 0}, {a + 1460, kAck, 1, a + 2920}}, false},
      {"one in order: owed until the driver flushes", {{a, kAck, 0}}, true},
      {"after a gap: the duplicate ACK at once", {{a + 1460, kAck, 1, a}}, false},
      {"filling a gap: at once", {{a + 1460, kAck, 1, a}, {a, kAck, 1, a + 2920}}, false},
      {"a repeat: at once", {{a, kAck, 0}, {a, kAck, 1, a + 1460}}, false},
      {"a FIN: at once", {{a, kAck, 0}, {a + 1460, wire::kTcpFin | kAck, 1, a + 2921}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer p{.isn = 100, .our_isn = 1000};
    p.flush_acks = false;
    p.establish();
    for (const Step& step : c.steps) {
      auto sent = p.send(step.flags, 1001, seg, step.seq);
      ASSERT_EQ(sent.size(), step.acks);
      if (step.acks != 0) {
        EXPECT_EQ(sent.back().ack, step.ack);
      }
    }
    EXPECT_EQ(p.conn->ack_owed(), c.owed_after);
    p.conn->flush_ack(p.out);
    EXPECT_EQ(decode(p.out).size(), c.owed_after ? 1u : 0u);
  }
  // Data of ours carries the owed ACK: nothing is left to flush.
  Peer p{.isn = 100, .our_isn = 1000};
  p.flush_acks = false;
  p.establish();
  EXPECT_TRUE(p.send(kAck, 1001, seg).empty());
  auto sent = p.write(pattern(10));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ack, a + 1460);
  EXPECT_FALSE(p.conn->ack_owed());
}

TEST(TunTcp, SendsMssSegmentsWithinThePeersWindow) {
  Peer p{.isn = 100, .our_isn = 0xFFFFF000u, .mss = 1000, .shift = 0};
  p.window = 2500;
  p.establish();
  // 2,500 bytes of window: two full segments fit (in flight + MSS within the window), the rest waits.
  const auto data = pattern(3500);
  auto sent = p.write(data);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].flags, kAck);
  EXPECT_EQ(sent[0].seq, 0xFFFFF001u);
  EXPECT_EQ(sent[1].seq, 0xFFFFF001u + 1000);
  EXPECT_EQ(sent[0].payload.size(), 1000u);
  // The first is acknowledged across the wrap: the third segment and the chunk's last piece, with PSH.
  p.window = 3000;
  sent = p.send(kAck, 0xFFFFF001u + 1000);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].flags, kAck);
  EXPECT_EQ(sent[1].flags, kAck | wire::kTcpPsh);
  EXPECT_EQ(sent[1].payload.size(), 500u);
  EXPECT_EQ(sent[1].payload, std::vector<std::uint8_t>(data.begin() + 3000, data.end()));
  p.send(kAck, 0xFFFFF001u + 3500);
  EXPECT_EQ(p.conn->buffered_len(), 0u);
  // An ACK for bytes never sent is answered and changes nothing.
  sent = p.send(kAck, 0xFFFFF001u + 9000);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].seq, 0xFFFFF001u + 3500);
}

TEST(TunTcp, SegmentsSpanChunksAndGrowToManyMssWhenTheAdapterCutsThem) {
  struct Case {
    const char* what;
    std::size_t segment_len;
    bool held;  // a window of 1 KiB lets only the first segment go until the application acknowledges it
    std::vector<std::size_t> writes;
    std::vector<std::size_t> segments;  // payload lengths, in order
    std::vector<bool> psh;
  } cases[] = {
      {"one MSS each: queued chunks share segments, PSH where one ends", 0, true, {1000, 1000, 1000},
       {1000, 1460, 540}, {true, false, true}},
      {"offload: whole MSS up to 64 KiB, the rest last", 65535, false, {100000}, {44 * 1460, 100000 - 44 * 1460},
       {false, true}},
      {"offload: queued chunks join into one large segment", 65535, true, {1000, 30000, 40000},
       {1000, 44 * 1460, 70000 - 44 * 1460}, {true, false, true}},
      {"offload below one MSS is one MSS", 100, false, {3000}, {1460, 1460, 80}, {false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer p{.isn = 100, .our_isn = 1000, .mss = 1460, .shift = 10};
    p.segment_len = c.segment_len;
    p.window = c.held ? 1 : 1024;
    p.establish();
    std::vector<Out> sent;
    std::vector<std::uint8_t> all;
    for (const std::size_t len : c.writes) {
      const auto data = pattern(len, all.size());
      all.insert(all.end(), data.begin(), data.end());
      for (auto& o : p.write(data)) sent.push_back(std::move(o));
    }
    if (c.held) {
      ASSERT_EQ(sent.size(), 1u);
      p.window = 1024;
      for (auto& o : p.send(kAck, 1001 + static_cast<std::uint32_t>(sent[0].payload.size()))) sent.push_back(std::move(o));
    }
    ASSERT_EQ(sent.size(), c.segments.size());
    std::vector<std::uint8_t> got;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].payload.size(), c.segments[i]) << i;
      EXPECT_EQ((sent[i].flags & wire::kTcpPsh) != 0, c.psh[i]) << i;
      EXPECT_EQ(sent[i].seq, 1001 + got.size());
      got.insert(got.end(), sent[i].payload.begin(), sent[i].payload.end());
    }
    EXPECT_EQ(got, all);
  }
}

TEST(TunTcp, ThePeersWindowIsReadWithItsOwnShift) {
  // Linux offers shift 10: a window field of 64 is 64 KiB, not the 16 KiB our cap of 8 would make it.
  Peer p{.isn = 100, .our_isn = 1000, .mss = 1460, .shift = 10};
  p.window = 64;
  p.establish();
  EXPECT_EQ(p.write(pattern(64 * 1024)).size(), 65536u / 1460);
}

TEST(TunTcp, ResendsOnTheThirdDuplicateAckAndAfter300ms) {
  Peer p{.isn = 100, .our_isn = 1000, .mss = 1000, .shift = 0};
  p.establish();
  p.write(pattern(3000));
  const std::uint32_t first = 1001;
  // Two duplicates, then a window update and a data segment: not signs of loss.
  p.send(kAck, first);
  p.send(kAck, first);
  p.window = 60000;
  EXPECT_TRUE(p.send(kAck, first).empty());
  auto sent = p.send(kAck, first, pattern(10));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].payload.empty());
  // The third real duplicate resends the oldest segment at once, acknowledging what came since it
  // was first sent: a receiver drops data whose ACK has fallen a window behind.
  p.send(kAck, first);
  p.send(kAck, first);
  sent = p.send(kAck, first);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].seq, first);
  EXPECT_EQ(sent[0].payload, pattern(1000));
  EXPECT_EQ(sent[0].ack, p.snd_nxt);
  // The timer resends only the oldest, 300 ms after it last went out, again and again.
  EXPECT_TRUE(p.tick(299ms).empty());
  for (int i = 0; i < 3; ++i) {
    sent = p.tick(i == 0 ? 1ms : 300ms);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].seq, first);
  }
  // A peer that has said nothing for a minute is reset.
  for (int i = 0; i < 200 && p.conn->state() != TcpState::kClosed; ++i) sent = p.tick(300ms);
  EXPECT_EQ(p.conn->state(), TcpState::kClosed);
  EXPECT_EQ(sent.back().flags, wire::kTcpRst | kAck);
}

TEST(TunTcp, CloseHandshakesAndResets) {
  struct Case {
    const char* what;
    bool client_fin_first;
  } cases[] = {{"the application half-closes first", true}, {"we close first", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer p{.isn = 100, .our_isn = 1000};
    p.establish();
    if (c.client_fin_first) p.send(wire::kTcpFin | kAck, 1001);
    p.write(pattern(10));
    p.conn->close_write(false, p.now, p.out);
    auto sent = decode(p.out);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].flags, wire::kTcpFin | kAck);
    EXPECT_EQ(sent[0].seq, 1011u);
    EXPECT_EQ(p.conn->writable_len(), 0u);
    // Our FIN is lost; the resend carries it again.
    p.send(kAck, 1011);
    sent = p.tick(300ms);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].flags, wire::kTcpFin | kAck);
    p.send(kAck, 1012);
    if (!c.client_fin_first) {
      EXPECT_EQ(p.conn->state(), TcpState::kEstablished);
      p.send(wire::kTcpFin | kAck, 1012);
    }
    EXPECT_EQ(p.conn->state(), TcpState::kLingering);
    // A repeated FIN during the linger is still acknowledged; after 200 ms the connection is gone.
    sent = p.send(wire::kTcpFin | kAck, 1012, {}, 101);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ack, 102u);
    p.tick(199ms);
    EXPECT_EQ(p.conn->state(), TcpState::kLingering);
    p.tick(1ms);
    EXPECT_EQ(p.conn->state(), TcpState::kClosed);
    EXPECT_FALSE(p.conn->was_reset());
    EXPECT_FALSE(p.conn->next_timer());
  }
  {
    SCOPED_TRACE("close with the reset flag");
    Peer p{.isn = 100, .our_isn = 1000};
    p.establish();
    p.write(pattern(10));
    p.conn->close_write(true, p.now, p.out);
    auto sent = decode(p.out);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].flags, wire::kTcpRst | kAck);
    EXPECT_EQ(sent[0].window, 0);
    EXPECT_TRUE(p.conn->was_reset());
  }
  {
    SCOPED_TRACE("RST from the application drops what is buffered");
    Peer p{.isn = 100, .our_isn = 1000};
    p.establish();
    p.send(kAck, 1001, pattern(100));
    p.write(pattern(10));
    EXPECT_TRUE(p.send(wire::kTcpRst, 0).empty());
    EXPECT_EQ(p.conn->state(), TcpState::kClosed);
    EXPECT_TRUE(p.conn->was_reset());
    EXPECT_EQ(p.conn->buffered_len(), 0u);
    EXPECT_EQ(p.conn->write(pattern(1), p.now, p.out), 0u);
  }
}

}  // namespace
}  // namespace ivek::tun
