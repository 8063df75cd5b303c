// Feeds arbitrary bytes to the multiplexer's receive path as a peer would send them: a stream of
// cloak records, each frame decoded with decode_mux_frame. Properties checked on every input:
//   - decoding never crashes or reads past the record (ASan);
//   - a frame that decodes re-encodes (encode_mux_record) to exactly the record's frame bytes;
//   - one that does not is refused with "short mux frame" (below 9 bytes) or "frame length
//     mismatch", nothing else;
//   - a frame with the window flag and without the open flag decodes as a window update exactly
//     when it is well-formed (stream id not 0, flags 0x10 alone, a 4-byte increment of at least
//     1), and a decoded one re-encodes (encode_window_update) to the same frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ivek-cloak/cloak_mux.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_window_update(const ivek::MuxFrameView& decoded, ivek::Bytes frame) {
  const auto increment = ivek::decode_window_update(decoded);
  const auto& p = decoded.payload;
  const bool well_formed = decoded.stream_id != 0 && decoded.flags == ivek::mux::kFlagWindow &&
                           p.size() == ivek::mux::kWindowUpdateLen && (p[0] | p[1] | p[2] | p[3]) != 0;
  check(increment.has_value() == well_formed);
  if (!increment) {
    check(increment.error().kind == ivek::MuxError::Kind::BadWindowUpdate);
    return;
  }
  const auto again = ivek::encode_window_update(decoded.stream_id, *increment);
  check(std::equal(again.begin() + ivek::kCloakRecordHeaderLen, again.end(), frame.begin(), frame.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ivek::CloakRecordReader reader;
  ivek::Bytes rest(data, size);
  while (!rest.empty()) {
    rest = rest.subspan(reader.feed(rest));
    for (;;) {
      auto record = reader.next_frame();
      if (!record) return 0;  // framing error: the connection would end here
      if (!*record) break;
      const ivek::Bytes frame = **record;
      auto decoded = ivek::decode_mux_frame(frame);
      if (!decoded) {
        using Kind = ivek::MuxError::Kind;
        check(decoded.error().kind == (frame.size() < ivek::mux::kFrameHeaderLen ? Kind::ShortFrame : Kind::LengthMismatch));
        continue;
      }
      auto again = ivek::encode_mux_record(decoded->stream_id, decoded->flags, decoded->payload);
      check(again.has_value());
      check(std::equal(again->begin() + ivek::kCloakRecordHeaderLen, again->end(), frame.begin(), frame.end()));
      if ((decoded->flags & (ivek::mux::kFlagWindow | ivek::mux::kFlagOpen)) == ivek::mux::kFlagWindow) {
        check_window_update(*decoded, frame);
      }
    }
  }
  return 0;
}
