// Arbitrary bytes as a ClientHello message and as a record. Whatever parses must encode back to
// exactly the bytes it came from: every length the parser accepted was the length of its contents.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "ivek-base/byte_writer.h"
#include "ivek-cloak/tls/client_hello_parser.h"

namespace {

using ivek::ByteWriter;

void require(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::uint8_t> encode(const ivek::ClientHello& hello) {
  ByteWriter w;
  w.u8(1);
  auto body = w.begin_prefixed(3);
  w.u16be(hello.legacy_version);
  w.bytes(hello.random);
  auto sid = w.begin_prefixed(1);
  w.bytes(hello.session_id);
  require(w.end_prefixed(sid));
  auto suites = w.begin_prefixed(2);
  for (std::uint16_t s : hello.cipher_suites) w.u16be(s);
  require(w.end_prefixed(suites));
  auto comp = w.begin_prefixed(1);
  w.bytes(hello.compression_methods);
  require(w.end_prefixed(comp));
  auto exts = w.begin_prefixed(2);
  for (const ivek::TlsExtension& e : hello.extensions) {
    w.u16be(e.type);
    auto data = w.begin_prefixed(2);
    w.bytes(e.data);
    require(w.end_prefixed(data));
  }
  require(w.end_prefixed(exts));
  require(w.end_prefixed(body));
  return std::move(w).take();
}

void check(const ivek::ClientHello& hello) {
  const std::vector<std::uint8_t> again = encode(hello);
  require(std::ranges::equal(again, hello.message));
  auto reparsed = ivek::parse_client_hello(again);
  require(reparsed.has_value());
  require(reparsed->extensions.size() == hello.extensions.size());
  require(reparsed->key_shares.size() == hello.key_shares.size());
  require(reparsed->server_name == hello.server_name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (auto hello = ivek::parse_client_hello(input)) check(*hello);
  if (auto hello = ivek::parse_client_hello_record(input)) check(*hello);
  return 0;
}
