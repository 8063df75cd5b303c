/*
 * Reads and writes the control channel's frame header, a 32-bit little-endian length, through
 * ByteReader and ByteWriter.
 */
#include "ivek-control/framing.h"

#include "ivek-base/byte_reader.h"
#include "ivek-base/byte_writer.h"

namespace ivek::control {

std::uint32_t frame_length(std::span<const std::uint8_t, kFrameHeaderLen> header) noexcept {
  ByteReader reader(header);
  return *reader.u32le();  // four bytes are always there
}

std::optional<std::vector<std::uint8_t>> encode_frame(std::string_view text) {
  // Text longer than 0xFFFFFFFF bytes would not fit the 32-bit length, so it is refused rather
  // than truncated.
  if (text.size() > 0xFFFFFFFFu) return std::nullopt;
  ByteWriter writer(kFrameHeaderLen + text.size());
  writer.u32le(static_cast<std::uint32_t>(text.size()));
  writer.bytes(text);
  return std::move(writer).take();
}

}  // namespace ivek::control
