// Feeds arbitrary bytes to the packet parsers. Properties checked on every input:
//   - the parsers return a packet or nothing, never crash or read past the input (ASan), and every
//     view they return lies inside the input;
//   - a parsed TCP segment or UDP datagram, rebuilt, parses back to the same fields, and the
//     rebuilt packet is a fixed point: parsing and building it again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ivek-tun-win/packet.h"

namespace {

using ivek::Bytes;
using namespace ivek::tun;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_inside(Bytes part, Bytes whole) {
  check(part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size()));
}

TcpHeaderFields fields_of(const Ipv4Packet& ip, const TcpSegment& s) {
  return {{ip.source, s.source_port}, {ip.destination, s.destination_port}, s.seq, s.ack, s.flags, s.window, s.mss,
          s.window_scale};
}

bool same_tcp(const TcpSegment& a, const TcpSegment& b) {
  return a.source_port == b.source_port && a.destination_port == b.destination_port && a.seq == b.seq &&
         a.ack == b.ack && a.flags == b.flags && a.window == b.window && a.mss == b.mss &&
         a.window_scale == b.window_scale && std::equal(a.payload.begin(), a.payload.end(), b.payload.begin(), b.payload.end());
}

void fuzz_tcp(const Ipv4Packet& ip, Bytes in) {
  auto seg = parse_tcp(ip);
  if (!seg) return;
  check_inside(seg->payload, in);
  check(seg->header_len >= 20 && seg->header_len <= 60);
  auto rebuilt = build_tcp(fields_of(ip, *seg), seg->payload);
  // The rebuilt options are never longer than the received ones, so the packet always fits.
  check(rebuilt.has_value());
  auto ip2 = parse_ipv4(*rebuilt);
  check(ip2.has_value());
  auto seg2 = parse_tcp(*ip2);
  check(seg2.has_value() && same_tcp(*seg, *seg2));
  check(ip2->source == ip.source && ip2->destination == ip.destination);
  auto again = build_tcp(fields_of(*ip2, *seg2), seg2->payload);
  check(again.has_value() && *again == *rebuilt);
}

void fuzz_udp(const Ipv4Packet& ip, Bytes in) {
  auto d = parse_udp(ip);
  if (!d) return;
  check_inside(d->payload, in);
  auto rebuilt = build_udp({ip.source, d->source_port}, {ip.destination, d->destination_port}, d->payload);
  check(rebuilt.has_value());
  auto ip2 = parse_ipv4(*rebuilt);
  check(ip2.has_value());
  auto d2 = parse_udp(*ip2);
  check(d2.has_value() && d2->source_port == d->source_port && d2->destination_port == d->destination_port);
  check(std::equal(d->payload.begin(), d->payload.end(), d2->payload.begin(), d2->payload.end()));
  auto again = build_udp({ip2->source, d2->source_port}, {ip2->destination, d2->destination_port}, d2->payload);
  check(again.has_value() && *again == *rebuilt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes in(data, size);
  auto ip = parse_ipv4(in);
  if (!ip) return 0;
  check(ip->header_len >= 20 && ip->header_len <= 60);
  check_inside(ip->payload, in);
  fuzz_tcp(*ip, in);
  fuzz_udp(*ip, in);
  if (auto icmp = parse_icmp(*ip)) check_inside(icmp->body, in);
  return 0;
}
