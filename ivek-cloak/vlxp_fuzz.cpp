// Feeds arbitrary bytes to the VLXP decoders. The first input byte picks the decoder (control,
// datagram, Open); the rest is the message. Properties checked on every input:
//   - the decoder returns a frame or an error, never crashes or reads past the input (ASan);
//   - what it decodes re-encodes to exactly the input bytes (the 15-byte Caps form re-encodes
//     with its implied hop count appended; an Open frame whose data flag disagrees with its data
//     re-encodes with the flag corrected);
//   - nothing it returns is larger than the input, so no allocation exceeds the message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>
#include <vector>

#include "ivek-cloak/vlxp.h"
#include "ivek-cloak/vlxp_wire.h"

namespace {

using ivek::Bytes;

void check(bool ok) {
  if (!ok) std::abort();
}

void fuzz_control(Bytes in) {
  auto frame = ivek::decode_control(in);
  if (!frame) return;
  check(in.size() <= ivek::vlxp::kMaxControlFrameLen);
  auto again = ivek::encode_control(*frame);
  check(again.has_value());
  std::vector<std::uint8_t> want(in.begin(), in.end());
  if (std::holds_alternative<ivek::ControlFrame::Caps>(frame->value) &&
      in.size() == ivek::vlxp::kCapsFrameLenWithoutHopCount) {
    want.push_back(ivek::vlxp::kCapsDefaultHopCount);
  }
  check(*again == want);
}

void fuzz_datagram(Bytes in) {
  auto frame = ivek::decode_datagram(in);
  if (!frame) return;
  check(frame->payload.size() <= ivek::vlxp::kMaxDatagramPayloadLen);
  check(frame->payload.size() < in.size());
  auto again = ivek::encode_datagram(*frame);
  check(again.has_value());
  check(std::equal(again->begin(), again->end(), in.begin(), in.end()));
}

void fuzz_open(Bytes in) {
  auto request = ivek::decode_open(in);
  if (!request) return;
  check(request->initial_data.size() <= ivek::vlxp::kMaxInitialDataLen);
  check(request->initial_data.size() < in.size());
  auto again = ivek::encode_open(*request);
  check(again.has_value());
  std::vector<std::uint8_t> want(in.begin(), in.end());
  // The flags byte sits just before the initial data; the encoder derives bit 0 from the data.
  const std::size_t flags_at = want.size() - request->initial_data.size() - 1;
  if (request->initial_data.empty()) want[flags_at] &= static_cast<std::uint8_t>(~ivek::vlxp::kOpenFlagInitialData);
  check(*again == want);
  auto back = ivek::decode_open(*again);
  check(back.has_value() && back->initial_data == request->initial_data && back->target == request->target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Bytes in = Bytes(data, size).subspan(1);
  switch (data[0] % 3) {
    case 0: fuzz_control(in); break;
    case 1: fuzz_datagram(in); break;
    default: fuzz_open(in); break;
  }
  return 0;
}
