// The browser-like ClientHello: a profile record that fixes which suites, extensions, groups, ALPN
// protocols and signature algorithms appear and in what order, and the builder that turns a profile
// plus the per-handshake values into one complete TLS record.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ivek-base/byte_reader.h"
#include "ivek-cloak/tls/tls_wire.h"

namespace ivek {

// Fills the whole span with random bytes. Production passes the operating-system generator; tests
// pass a seeded one so every byte of a hello is reproducible.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;

// Placeholders in `FingerprintProfile::extension_order` for the two GREASE extensions; each is
// replaced by a freshly drawn GREASE type when the hello is built.
inline constexpr std::uint16_t kGreaseSlotA = 0x0a0a;
inline constexpr std::uint16_t kGreaseSlotB = 0x1a1a;

// What a ClientHello looks like. A plain value: copying it is the deep copy the handshake keeps.
struct FingerprintProfile {
  // Offered suites in order; with `grease` a GREASE suite goes first, with `renegotiation_scsv`
  // TLS_EMPTY_RENEGOTIATION_INFO_SCSV goes last.
  std::vector<std::uint16_t> cipher_suites;
  // Extension types in wire order, with kGreaseSlotA / kGreaseSlotB where the GREASE extensions
  // go. Types the builder has no encoding for are left out, and so are pre_shared_key (no
  // resumption), padding and cookie (placed by the builder when an HRR cookie is given).
  std::vector<std::uint16_t> extension_order;
  // supported_groups after the GREASE group.
  std::vector<std::uint16_t> supported_groups;
  std::vector<std::string> alpn_protocols;
  std::vector<std::uint16_t> signature_algorithms;
  bool grease = true;
  bool renegotiation_scsv = false;
};

// The profile every cloak connection uses: the hello of a current desktop browser with a
// post-quantum hybrid share. Built once; thread-safe to read.
const FingerprintProfile& browser_profile();

// The per-handshake values. Views only: the caller keeps them alive for the call.
struct ClientHelloInputs {
  std::span<const std::uint8_t, tls::kRandomLen> client_random;
  std::span<const std::uint8_t, tls::kMaxSessionIdLen> session_id;
  std::span<const std::uint8_t, tls::kX25519KeyLen> x25519_public_key;
  // ML-KEM-768 encapsulation key followed by the X25519 public key; offered as a 0x11ec key share
  // between the GREASE share and the X25519 share when present.
  std::optional<std::span<const std::uint8_t, tls::kX25519MlKem768ShareLen>> hybrid_share = std::nullopt;
  // host_name for server_name; absent or empty leaves the extension out (RFC 6066 §3 forbids an
  // empty HostName).
  std::optional<std::string_view> server_name = std::nullopt;
  // The cookie extension data of a HelloRetryRequest, echoed as it was received (RFC 8446 §4.2.2);
  // only in the second ClientHello.
  std::optional<Bytes> cookie_extension = std::nullopt;
};

enum class ClientHelloBuildError : std::uint8_t {
  kServerNameTooLong,
  kInvalidAlpnProtocol,
  kTooLarge,
};

std::string_view to_string(ClientHelloBuildError e) noexcept;
std::string_view debug_name(ClientHelloBuildError e) noexcept;

// Builds the ClientHello as one plaintext record: content type 22, record version 0x0301, then the
// handshake message (the record bytes after the first 5 are what goes into the transcript). Draws
// four GREASE values and the ECH GREASE bytes from `random` on every call, so two calls never give
// the same bytes. Fails only on inputs that cannot be encoded: a server name longer than a DNS name
// can be (255 bytes), an ALPN protocol name outside 1..255 bytes, or a hello that does not fit one
// record (2^14 bytes, RFC 8446 §5.1), as an outsized cookie would make it. Thread-safe if `random`
// is.
std::expected<std::vector<std::uint8_t>, ClientHelloBuildError> build_client_hello(
    const FingerprintProfile& profile, const ClientHelloInputs& inputs, const RandomSource& random);

}  // namespace ivek
