// Feeds arbitrary bytes to CloakRecordReader as a peer's decrypted byte stream would arrive, in
// pieces whose sizes come from the first input byte. Properties checked on every input:
//   - the reader returns frames or one final error, never crashes or reads past its input (ASan);
//   - the frames are exactly those of the records read one by one with decode_cloak_record, so
//     how the bytes were split changes nothing;
//   - no frame is longer than 65535 bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ivek-cloak/transport.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The frames of `in` taken record by record from the whole buffer.
std::vector<std::vector<std::uint8_t>> reference(ivek::Bytes in, bool& failed) {
  std::vector<std::vector<std::uint8_t>> frames;
  failed = false;
  while (in.size() >= ivek::kCloakRecordHeaderLen) {
    const std::size_t body = std::size_t{in[0]} + (std::size_t{in[1]} << 8) + std::size_t{in[2]} + (std::size_t{in[3]} << 8);
    if (body > ivek::kMaxCloakFrameLen) {
      failed = true;
      break;
    }
    if (in.size() < ivek::kCloakRecordHeaderLen + body) break;
    auto frame = ivek::decode_cloak_record(in.first(ivek::kCloakRecordHeaderLen + body));
    check(frame.has_value());
    frames.emplace_back(frame->begin(), frame->end());
    in = in.subspan(ivek::kCloakRecordHeaderLen + body);
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} * 37 + 1;
  const ivek::Bytes in(data + 1, size - 1);

  ivek::CloakRecordReader reader;
  std::vector<std::vector<std::uint8_t>> frames;
  bool failed = false;
  ivek::Bytes rest = in;
  while (!rest.empty() && !failed) {
    const std::size_t n = reader.feed(rest.first(std::min(piece, rest.size())));
    rest = rest.subspan(n);
    for (;;) {
      auto frame = reader.next_frame();
      if (!frame) {
        failed = true;
        check(!reader.next_frame().has_value());  // errors are final
        break;
      }
      if (!*frame) break;
      check((*frame)->size() <= ivek::kMaxCloakFrameLen);
      frames.emplace_back((*frame)->begin(), (*frame)->end());
    }
  }
  bool reference_failed = false;
  check(frames == reference(in, reference_failed));
  check(failed == reference_failed);
  return 0;
}
