// Fixed ASCII strings that client and server both put into their key derivations, so each side
// can tell that the other speaks this protocol version. Changing any of them breaks every deployed
// peer at once; the lengths are part of the wire contract and are checked at compile time.
#pragma once

#include <string_view>

namespace ivek {

// TLS exporter label and context (RFC 8446 §7.5) from which the cloak authentication record takes
// its 32 bytes of keying material.
inline constexpr std::string_view kTlsExporterLabel = "EXPORTER-ivek-cloak-auth-v1.0";
inline constexpr std::string_view kTlsExporterContext = "ivek-v1";

// HKDF info of the key behind the server's ServerHello session_id signal.
inline constexpr std::string_view kRealityLabel = "ivek-reality-signal-1";

// Prefix of the hash that binds the server's random and key share into ServerHello session_id
// bytes 16 to 31, under the signal's HMAC: SHA-256(label || server random || key_share entry).
inline constexpr std::string_view kRealityKeyShareLabel = "ivek-reality-server-key-share-v1";

// Prefix of the native UDP side channel's key: SHA-256(label || uuid).
inline constexpr std::string_view kNativeUdpKeyLabel = "ivek native UDP channel v1.0";

static_assert(kTlsExporterLabel.size() == 29);
static_assert(kTlsExporterContext.size() == 7);
static_assert(kRealityLabel.size() == 21);
static_assert(kRealityKeyShareLabel.size() == 32);
static_assert(kNativeUdpKeyLabel.size() == 28);

}  // namespace ivek
