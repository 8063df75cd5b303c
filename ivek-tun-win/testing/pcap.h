// Test-only: raw IP packets written as a classic pcap file (link type RAW, no link-layer header),
// for tshark to dissect what we built or what the kernel wrote to the device.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace ivek::tun::testing {

// Writes `packets` to `path`; false when the file cannot be written.
bool write_pcap(const std::filesystem::path& path, const std::vector<std::vector<std::uint8_t>>& packets);

}  // namespace ivek::tun::testing
