// Test-only: DNS messages put together field by field, for replies and queries that no
// well-behaved peer would send.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "ivek-base/hex.h"

namespace ivek::dns::testing {

class Msg {
 public:
  Msg& header(std::uint16_t id, std::uint16_t flags, std::uint16_t qdcount, std::uint16_t ancount,
              std::uint16_t nscount = 0, std::uint16_t arcount = 0) {
    for (std::uint16_t v : {id, flags, qdcount, ancount, nscount, arcount}) u16(v);
    return *this;
  }
  // Labels as written (no case change), then the zero byte.
  Msg& name(std::string_view dotted) {
    while (!dotted.empty()) {
      const auto dot = dotted.find('.');
      const std::string_view label = dotted.substr(0, dot);
      bytes.push_back(static_cast<std::uint8_t>(label.size()));
      bytes.insert(bytes.end(), label.begin(), label.end());
      dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
    }
    bytes.push_back(0);
    return *this;
  }
  Msg& question(std::string_view dotted, std::uint16_t qtype, std::uint16_t qclass = 1) {
    return name(dotted).u16(qtype).u16(qclass);
  }
  // An A record whose owner is the pointer to the question name.
  Msg& a_record(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint32_t ttl = 60) {
    raw("c00c00010001").u16(static_cast<std::uint16_t>(ttl >> 16)).u16(static_cast<std::uint16_t>(ttl)).u16(4);
    bytes.insert(bytes.end(), {a, b, c, d});
    return *this;
  }
  Msg& u16(std::uint16_t v) {
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    bytes.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  // Hex text; malformed text is a bug in the test.
  Msg& raw(std::string_view hex) {
    const auto b = from_hex(hex);
    if (!b) std::abort();
    bytes.insert(bytes.end(), b->begin(), b->end());
    return *this;
  }

  std::vector<std::uint8_t> bytes;
};

}  // namespace ivek::dns::testing
