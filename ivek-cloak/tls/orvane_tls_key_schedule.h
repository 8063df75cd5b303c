// The TLS 1.3 key schedule without PSK (RFC 8446 §7.1), the Finished MAC (§4.4.4), the exporter
// (§7.5) and the REALITY signal that a server places in its ServerHello session_id. Shared by the
// client and the server handshake so both sides derive every value through the same code.
// Pure functions of their inputs; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ivek-crypto/hash.h"

namespace ivek {

inline constexpr std::size_t kRealitySignalLen = 16;
inline constexpr std::size_t kRealityBindingLen = 16;
inline constexpr std::size_t kTlsExporterLen = 32;

// Secrets of the handshake stage: the Handshake Secret and both handshake traffic secrets.
struct HandshakeSecrets {
  SecretBytes handshake_secret;
  SecretBytes client_traffic;  // "c hs traffic"
  SecretBytes server_traffic;  // "s hs traffic"
};

// early = HKDF-Extract(0, 0); handshake = HKDF-Extract(Derive-Secret(early, "derived", ""),
// shared); both traffic secrets over `hello_hash` = Hash(ClientHello..ServerHello).
[[nodiscard]] HandshakeSecrets derive_handshake_secrets(HashKind kind, std::span<const std::uint8_t> shared_secret,
                                                        std::span<const std::uint8_t> hello_hash);

// Secrets of the application stage.
struct ApplicationSecrets {
  SecretBytes client_traffic;   // "c ap traffic"
  SecretBytes server_traffic;   // "s ap traffic"
  SecretBytes exporter_master;  // "exp master"
};

// master = HKDF-Extract(Derive-Secret(handshake, "derived", ""), 0); the three secrets over
// `finished_hash` = Hash(ClientHello..server Finished).
[[nodiscard]] ApplicationSecrets derive_application_secrets(HashKind kind, std::span<const std::uint8_t> handshake_secret,
                                                            std::span<const std::uint8_t> finished_hash);

// verify_data = HMAC(HKDF-Expand-Label(traffic_secret, "finished", "", Hash.length), transcript_hash).
[[nodiscard]] SecretBytes finished_verify_data(HashKind kind, std::span<const std::uint8_t> traffic_secret,
                                               std::span<const std::uint8_t> transcript_hash);

// TLS-Exporter(label, context, 32) = HKDF-Expand-Label(Derive-Secret(exporter_master, label, ""),
// "exporter", Hash(context), 32). `label` is at most 249 bytes (HkdfLabel limit); longer aborts.
[[nodiscard]] std::array<std::uint8_t, kTlsExporterLen> tls_exporter(HashKind kind,
                                                                    std::span<const std::uint8_t> exporter_master,
                                                                    std::string_view label,
                                                                    std::span<const std::uint8_t> context);

// The key of the REALITY signal: K = HKDF-SHA256(salt = client_random, IKM = the X25519 secret
// between the client's key share and the server's long-term key, info = kRealityLabel, 32 bytes).
[[nodiscard]] SecretBytes reality_signal_key(std::span<const std::uint8_t> client_random,
                                             std::span<const std::uint8_t> x25519_shared);

// The 16-byte REALITY signal for a ServerHello session_id: the first 16 bytes of HMAC-SHA256(K,
// session_id with its first 16 bytes set to zero), K as above. `session_id` must be at least 16
// bytes long (callers check).
[[nodiscard]] std::array<std::uint8_t, kRealitySignalLen> reality_signal(std::span<const std::uint8_t> client_random,
                                                                        std::span<const std::uint8_t> x25519_shared,
                                                                        std::span<const std::uint8_t> session_id);

// What a "reality" server writes into session_id bytes 16 to 31 before it computes the signal, so
// the signal vouches for this ServerHello's own random and key share: the first 16 bytes of
// SHA-256(kRealityKeyShareLabel || server_random || group (u16) || key length (u16) || key). A
// relay that reuses a real server's signal with a key share of its own fails this check.
[[nodiscard]] std::array<std::uint8_t, kRealityBindingLen> reality_key_share_binding(
    std::span<const std::uint8_t> server_random, std::uint16_t group, std::span<const std::uint8_t> key_exchange);

}  // namespace ivek
