// Arbitrary bytes as the start of a proxy connection: the head scan, then the request parser with
// its rewrite. Properties checked on every input:
//   - a complete head ends with the first CR LF CR LF, and only a buffer over the limit is refused;
//   - CONNECT forwards exactly the leftover bytes; any other request forwards one request line, a
//     head that ends with "Connection: close" and holds no other empty line, then the leftover
//     bytes byte for byte;
//   - every destination has a port and a domain an Open frame can carry.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "ivek-client/proxy/http_head.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool ends_with(ivek::Bytes whole, ivek::Bytes tail) {
  return whole.size() >= tail.size() && std::equal(tail.begin(), tail.end(), whole.end() - tail.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ivek::http::HeadScan;
  const ivek::Bytes in(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const HeadScan scan = ivek::http::scan_head(in);
  if (scan.state != HeadScan::State::kComplete) {
    check(text.find("\r\n\r\n") == std::string_view::npos);
    check((scan.state == HeadScan::State::kTooLarge) == (size > ivek::http::kMaxHeadLen));
    return 0;
  }
  check(scan.head_len >= 4 && scan.head_len <= size && text.find("\r\n\r\n") + 4 == scan.head_len);

  const std::string_view head = text.substr(0, scan.head_len);
  const ivek::Bytes leftover = in.subspan(scan.head_len);
  const auto request = ivek::http::parse_request(head, leftover);
  if (!request) return 0;

  check(request->destination.port != 0);
  if (const auto* domain = std::get_if<ivek::TargetAddress::Domain>(&request->destination.target.value)) {
    check(!domain->name.empty() && domain->name.size() <= 255);
  }
  if (request->connect) {
    check(std::equal(request->forward_first.begin(), request->forward_first.end(), leftover.begin(), leftover.end()));
    return 0;
  }
  check(ends_with(request->forward_first, leftover));
  const std::string_view rewritten(reinterpret_cast<const char*>(request->forward_first.data()),
                                   request->forward_first.size() - leftover.size());
  constexpr std::string_view kEnd = "\r\nConnection: close\r\n\r\n";
  check(rewritten.ends_with(kEnd) && rewritten.find("\r\n\r\n") + 4 == rewritten.size());
  const std::string_view line = rewritten.substr(0, rewritten.find("\r\n"));
  check(std::count(line.begin(), line.end(), ' ') >= 2);
  return 0;
}
