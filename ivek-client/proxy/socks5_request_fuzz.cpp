// Feeds arbitrary bytes to the SOCKS5 negotiation parsers. The first input byte picks the path: the
// greeting and then a request in the bytes behind it, as a connection delivers them, or a request
// alone. Properties checked on every input:
//   - a parser asks for more bytes only beyond what it holds, and decides on exactly the bytes it
//     said it needed: the same prefix gives the same answer, a byte less asks for more;
//   - a request that parses re-encodes to bytes that parse to the same request (the target is in
//     its one spelling after the first parse: a name that is an IPv4 address in disguise became
//     that address, a trailing dot is gone);
//   - a refusal carries a failure reply code or an error text, never a success.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>
#include <vector>

#include "ivek-base/byte_writer.h"
#include "ivek-client/proxy/socks_codec.h"

namespace {

using ivek::Bytes;
namespace socks5 = ivek::socks5;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_refusal(const socks5::Refusal& refusal) {
  check(refusal.reply != socks5::Reply::kSucceeded);
  if (refusal.error) check(!refusal.error->empty());
}

// Returns the request's length, or 0 when it did not parse.
std::size_t fuzz_request(Bytes in) {
  const socks5::RequestParse parsed = socks5::parse_request(in);
  if (const auto* more = std::get_if<socks5::NeedMore>(&parsed)) {
    check(more->total_len > in.size());
    return 0;
  }
  if (const auto* refusal = std::get_if<socks5::Refusal>(&parsed)) {
    check_refusal(*refusal);
    return 0;
  }
  const auto& request = std::get<socks5::Request>(parsed);
  check(request.len <= in.size());
  check(socks5::parse_request(in.first(request.len)) == parsed);
  check(std::holds_alternative<socks5::NeedMore>(socks5::parse_request(in.first(request.len - 1))));

  ivek::ByteWriter w;
  w.u8(socks5::kVersion);
  w.u8(static_cast<std::uint8_t>(request.command));
  w.u8(socks5::kReserved);
  if (ivek::encode_address(request.target, w)) {
    w.u16be(request.port);
    const std::vector<std::uint8_t>& again = w.view();
    const socks5::RequestParse reparsed = socks5::parse_request(again);
    const auto* same = std::get_if<socks5::Request>(&reparsed);
    check(same != nullptr && same->len == again.size() && same->command == request.command &&
          same->target == request.target && same->port == request.port);
  }
  return request.len;
}

void fuzz_greeting_then_request(Bytes in) {
  const socks5::GreetingParse parsed = socks5::parse_greeting(in);
  if (const auto* more = std::get_if<socks5::NeedMore>(&parsed)) {
    check(more->total_len > in.size());
    return;
  }
  if (const auto* refusal = std::get_if<socks5::Refusal>(&parsed)) {
    // A greeting is refused only by closing silently.
    check(!refusal->reply && !refusal->error);
    return;
  }
  const auto& greeting = std::get<socks5::Greeting>(parsed);
  check(greeting.len <= in.size());
  check(greeting.method == socks5::kMethodNoAuth || greeting.method == socks5::kMethodNoneAcceptable);
  check(socks5::parse_greeting(in.first(greeting.len)) == parsed);
  check(std::holds_alternative<socks5::NeedMore>(socks5::parse_greeting(in.first(greeting.len - 1))));
  fuzz_request(in.subspan(greeting.len));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Bytes in = Bytes(data, size).subspan(1);
  if (data[0] % 2 == 0) {
    fuzz_greeting_then_request(in);
  } else {
    fuzz_request(in);
  }
  return 0;
}
