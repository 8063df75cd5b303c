// Drives a handful of TCP cores with whatever the application side could send, interleaved with
// the stream owner's reads, writes and closes and with time moving on. Properties checked after
// every event:
//   - no crash, no sanitizer report;
//   - received bytes (in order or held after a gap) never exceed the receive buffer, and what
//     waits to be sent stays within the send buffer plus 16 MiB in flight;
//   - a connection that is not closed and has something to send or to have acknowledged always
//     has a timer pending, so nothing is ever stuck;
//   - every packet a core emits parses back, from the server to the client, its payload within
//     the MSS.
//
// Input: a sequence of events. Each starts with a byte whose low three bits pick the event and
// whose next two pick the connection:
//   0 SYN            u32 client ISN, u16 MSS (0 = none), u8 shift (above 14 = none), u16 window
//   1 segment        u8 flags, u32 seq offset (from the client's ISN + 1), u32 ack offset (from
//                    our ISN + 1), u16 window, u16 payload length (of a fixed pattern); bit 6
//                    of the event byte: the driver then sends the ACK the core may owe
//   2 read           u16 bytes
//   3 write          u16 bytes
//   4 close writer   bit 5 of the event byte: with the reset flag
//   5 time           u16 milliseconds
//   6 reader gone
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "ivek-base/byte_reader.h"
#include "ivek-tun-win/ip_wire.h"
#include "ivek-tun-win/tun_tcp.h"

namespace {

using ivek::ByteReader;
using ivek::Bytes;
using namespace ivek::tun;

constexpr std::size_t kNumConnections = 4;
constexpr std::size_t kPatternLen = 70000;

void check(bool ok) {
  if (!ok) std::abort();
}

const std::vector<std::uint8_t>& pattern() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> v(kPatternLen);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return v;
  }();
  return bytes;
}

TcpFlow flow_of(std::size_t i) {
  return {{{10, 7, 0, 2}, static_cast<std::uint16_t>(40000 + i)}, {{198, 18, 0, 9}, 443}};
}

SeqNum our_isn(std::size_t i) { return SeqNum(0xFFFFF000u + static_cast<std::uint32_t>(i) * 0x100); }

void check_sent(const TcpConnection& c, std::vector<Packet>& out) {
  for (const Packet& p : out) {
    const auto ip = parse_ipv4(p);
    check(ip.has_value());
    const auto tcp = parse_tcp(*ip);
    check(tcp.has_value());
    check(ip->source == c.flow().server.address && ip->destination == c.flow().client.address);
    check(tcp->source_port == c.flow().server.port && tcp->destination_port == c.flow().client.port);
    check(tcp->payload.size() <= c.mss());
  }
  out.clear();
}

void check_state(const TcpConnection& c) {
  check(c.received_len() <= kTcpReceiveBufferLen);
  check(c.buffered_len() - c.received_len() <= kTcpSendBufferLen + kTcpMaxInFlight);
  if (c.state() != TcpState::kClosed && (c.has_outgoing() || c.state() == TcpState::kLingering)) {
    check(c.next_timer().has_value());
  }
  if (c.state() == TcpState::kClosed) check(!c.next_timer().has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(Bytes(data, size));
  std::array<std::optional<TcpConnection>, kNumConnections> conns;
  TcpTime now{};
  std::vector<Packet> out;
  std::vector<std::uint8_t> read_buf(65536);
  while (auto event = in.u8()) {
    const std::size_t i = (*event >> 3) & 3;
    std::optional<TcpConnection>& c = conns[i];
    switch (*event & 7) {
      case 0: {
        const auto isn = in.u32be();
        const auto mss = in.u16be();
        const auto shift = in.u8();
        const auto window = in.u16be();
        if (!window) return 0;
        TcpSegment syn;
        syn.source_port = flow_of(i).client.port;
        syn.destination_port = flow_of(i).server.port;
        syn.seq = SeqNum(*isn);
        syn.flags = wire::kTcpSyn;
        syn.window = *window;
        if (*mss != 0) syn.mss = *mss;
        if (*shift <= kTcpMaxPeerWindowScale) syn.window_scale = *shift;
        c.emplace(flow_of(i), syn, engine_mss(1500), our_isn(i), now, out);
        break;
      }
      case 1: {
        const auto flags = in.u8();
        const auto seq = in.u32be();
        const auto ack = in.u32be();
        const auto window = in.u16be();
        const auto len = in.u16be();
        if (!len) return 0;
        if (!c) continue;
        TcpSegment s;
        s.source_port = c->flow().client.port;
        s.destination_port = c->flow().server.port;
        s.flags = *flags;
        s.seq = c->client_isn() + 1 + *seq;
        s.ack = our_isn(i) + 1 + *ack;
        s.window = *window;
        s.payload = Bytes(pattern()).first(std::min<std::size_t>(*len, kPatternLen));
        c->on_segment(s, now, out);
        if ((*event & 0x40) != 0) c->flush_ack(out);
        break;
      }
      case 2: {
        const auto n = in.u16be();
        if (!n) return 0;
        if (!c) continue;
        c->read(std::span(read_buf).first(std::min<std::size_t>(*n, read_buf.size())), out);
        break;
      }
      case 3: {
        const auto n = in.u16be();
        if (!n) return 0;
        if (!c) continue;
        c->write(Bytes(pattern()).first(std::min<std::size_t>(*n, kPatternLen)), now, out);
        break;
      }
      case 4:
        if (c) c->close_write((*event & 0x20) != 0, now, out);
        break;
      case 5: {
        const auto ms = in.u16be();
        if (!ms) return 0;
        now += std::chrono::milliseconds(*ms);
        break;
      }
      case 6:
        if (c) c->discard_reads();
        break;
      default: continue;
    }
    if (c) check_sent(*c, out);
    // The driver may run a core's timer at any moment: early wake-ups happen.
    for (auto& conn : conns) {
      if (!conn) continue;
      conn->on_timer(now, out);
      check_sent(*conn, out);
      check_state(*conn);
    }
  }
  return 0;
}
