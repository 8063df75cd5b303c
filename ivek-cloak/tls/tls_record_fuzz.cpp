// Fuzzes the record reader. The first byte picks a mode and the piece size in which input reaches
// the reader:
//   0  handshake phase on raw bytes, checked against a whole-buffer reference parse (same records,
//      same bodies, same final error);
//   1  application phase on raw bytes under a fixed key: no crash, errors stay final;
//   2  application phase on a script of records sealed under that key (data, tickets, encrypted
//      alerts, ChangeCipherSpec, zero plaintexts, optional trailing garbage): the data read back is
//      exactly the data sealed, and the stream ends with an error.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "ivek-base/byte_reader.h"
#include "ivek-cloak/tls/tls_record.h"

namespace ivek {
namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const TrafficKeys& fuzz_keys() {
  static const TrafficKeys keys = [] {
    const std::vector<std::uint8_t> key(16, 0x42);
    AeadNonce iv{};
    iv.fill(0x24);
    return *TrafficKeys::from_raw(AeadKind::kAes128Gcm, key, iv);
  }();
  return keys;
}

struct Expected {
  std::vector<std::vector<std::uint8_t>> records;  // header + body of each non-CCS record
  TlsRecordError end{TlsRecordErrorKind::kEarlyEof};
};

Expected reference_parse(Bytes input) {
  Expected e;
  ByteReader r(input);
  for (;;) {
    ByteReader peek(r.rest());
    if (peek.remaining() < 5) return e;  // early eof, whether zero or some header bytes remain
    const std::uint8_t type = *peek.u8();
    (void)peek.u16be();
    const std::uint16_t len = *peek.u16be();
    if (len > 16640) {
      e.end = {TlsRecordErrorKind::kRecordTooLarge, len};
      return e;
    }
    auto whole = r.bytes(5u + len);
    if (!whole) return e;
    if (type != 20) e.records.emplace_back(whole->begin(), whole->end());
  }
}

void handshake_phase(Bytes input, std::size_t piece) {
  const Expected want = reference_parse(input);
  TlsRecordReader reader;
  std::size_t fed = 0, seen = 0;
  for (;;) {
    auto rec = reader.next_record();
    if (!rec) {
      check(rec.error() == want.end);
      check(seen == want.records.size());
      check(reader.next_record().error() == want.end);
      return;
    }
    if (*rec) {
      const TlsRecordView& v = **rec;
      check(seen < want.records.size());
      const auto& w = want.records[seen++];
      check(v.header.size() == 5 && std::equal(v.header.begin(), v.header.end(), w.begin()));
      check(v.body.size() + 5 == w.size() && std::equal(v.body.begin(), v.body.end(), w.begin() + 5));
      check(v.content_type == w[0] && v.legacy_version == ((w[1] << 8) | w[2]));
      continue;
    }
    if (fed == input.size()) {
      reader.set_eof();
      continue;
    }
    const std::size_t n = reader.feed(input.subspan(fed, std::min(piece, input.size() - fed)));
    check(n > 0);
    fed += n;
  }
}

// Reads everything; returns the error that ended the stream.
TlsRecordError read_all(TlsRecordReader& reader, Bytes input, std::size_t piece, std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> buf(1 + piece % 20000);
  std::size_t fed = 0;
  for (;;) {
    auto n = reader.read(buf);
    if (!n) {
      check(reader.read(buf).error() == n.error());
      return n.error();
    }
    check(*n <= buf.size());
    if (*n > 0) {
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      continue;
    }
    if (fed == input.size()) {
      reader.set_eof();
      continue;
    }
    const std::size_t taken = reader.feed(input.subspan(fed, std::min(piece, input.size() - fed)));
    check(taken > 0);
    fed += taken;
  }
}

void application_raw(Bytes input, std::size_t piece) {
  TlsRecordReader reader;
  reader.start_application(RecordOpener(fuzz_keys()));
  std::vector<std::uint8_t> out;
  (void)read_all(reader, input, piece, out);
}

void application_script(Bytes script, std::size_t piece) {
  const TrafficKeys& keys = fuzz_keys();
  AeadSealer sealer(keys.kind(), keys.key());
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> wire, want;
  const auto seal_inner = [&](const std::vector<std::uint8_t>& inner) {
    const std::size_t body = inner.size() + kAeadTagLen;
    const std::size_t at = wire.size();
    wire.insert(wire.end(), {23, 3, 3, static_cast<std::uint8_t>(body >> 8), static_cast<std::uint8_t>(body)});
    wire.resize(at + 5 + body);
    check(sealer.seal(make_nonce(keys.iv(), seq++), std::span(wire).subspan(at, 5), inner, std::span(wire).subspan(at + 5))
              .has_value());
  };
  bool garbage = false;
  ByteReader r(script);
  for (int ops = 0; ops < 48 && !r.empty(); ++ops) {
    const std::uint8_t op = *r.u8();
    const std::uint16_t raw_len = r.u16le().value_or(0);
    const std::size_t len = raw_len % 16385;
    std::vector<std::uint8_t> inner(len);
    for (std::size_t i = 0; i < len; ++i) inner[i] = static_cast<std::uint8_t>(op + i * 13);
    const std::size_t max_pad = 16624 - std::min<std::size_t>(len + 1, 16624);
    const std::size_t pad = std::min<std::size_t>((op >> 3) * 64u, max_pad);
    switch (op % 6) {
      case 0:  // application data, with padding
        want.insert(want.end(), inner.begin(), inner.end());
        inner.push_back(23);
        inner.resize(inner.size() + pad, 0);
        seal_inner(inner);
        break;
      case 1:  // a post-handshake handshake message
        inner.push_back(22);
        seal_inner(inner);
        break;
      case 2:  // ChangeCipherSpec in the clear
        wire.insert(wire.end(), {20, 3, 3, 0, 1, 1});
        break;
      case 3:  // encrypted alert
        seal_inner({1, 0, 21});
        break;
      case 4:  // zeros only
        inner.assign(len, 0);
        seal_inner(inner);
        break;
      default:  // whatever bytes remain, appended raw
        garbage = true;
        wire.insert(wire.end(), r.rest().begin(), r.rest().end());
        (void)r.take_rest();
        break;
    }
  }
  TlsRecordReader reader;
  reader.start_application(RecordOpener(keys));
  std::vector<std::uint8_t> got;
  const TlsRecordError end = read_all(reader, wire, piece, got);
  check(got == want);
  if (!garbage) check(end == TlsRecordError{TlsRecordErrorKind::kEarlyEof});
}

}  // namespace
}  // namespace ivek

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const ivek::Bytes input(data + 2, size - 2);
  const std::size_t piece = 1 + (std::size_t{data[1]} * 131) % 17000;
  switch (data[0] % 3) {
    case 0:
      ivek::handshake_phase(input, piece);
      break;
    case 1:
      ivek::application_raw(input, piece);
      break;
    default:
      ivek::application_script(input, piece);
      break;
  }
  return 0;
}
