// The key of the native UDP side channel: SHA-256(label || uuid), where the label is a fixed
// 28-byte ASCII string naming the channel's protocol version. Client and relay must use the same
// label; changing it is a protocol version change.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "ivek-base/protocol_labels.h"
#include "ivek-crypto/uuid.h"

namespace ivek {


// SHA-256(kNativeUdpKeyLabel || uuid): 32 bytes.
[[nodiscard]] std::array<std::uint8_t, 32> native_udp_key(const Uuid& uuid) noexcept;

}  // namespace ivek
