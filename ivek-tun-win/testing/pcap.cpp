#include "ivek-tun-win/testing/pcap.h"

#include <fstream>

#include "ivek-base/byte_writer.h"

namespace ivek::tun::testing {
namespace {

// The classic pcap format, written little-endian (its magic number tells readers the order).
constexpr std::uint32_t kPcapMagic = 0xA1B2C3D4;
constexpr std::uint16_t kPcapVersionMajor = 2;
constexpr std::uint16_t kPcapVersionMinor = 4;
constexpr std::uint32_t kSnapLen = 65535;
constexpr std::uint32_t kLinkTypeRaw = 101;  // the packet starts with its IP header

}  // namespace

bool write_pcap(const std::filesystem::path& path, const std::vector<std::vector<std::uint8_t>>& packets) {
  ByteWriter w;
  w.u32le(kPcapMagic);
  w.u16le(kPcapVersionMajor);
  w.u16le(kPcapVersionMinor);
  w.u32le(0);  // time zone offset
  w.u32le(0);  // timestamp accuracy
  w.u32le(kSnapLen);
  w.u32le(kLinkTypeRaw);
  std::uint32_t second = 0;
  for (const auto& p : packets) {
    w.u32le(++second);
    w.u32le(0);
    w.u32le(static_cast<std::uint32_t>(p.size()));
    w.u32le(static_cast<std::uint32_t>(p.size()));
    w.bytes(p);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(w.view().data()), static_cast<std::streamsize>(w.size()));
  return static_cast<bool>(out);
}

}  // namespace ivek::tun::testing
