#include "ivek-cloak/tls/orvane_tls_key_schedule.h"

#include <algorithm>
#include <vector>

#include "ivek-base/byte_reader.h"
#include "ivek-base/byte_writer.h"
#include "ivek-base/protocol_labels.h"
#include "ivek-crypto/hkdf.h"
#include "ivek-crypto/secure_memory.h"

namespace ivek {

HandshakeSecrets derive_handshake_secrets(HashKind kind, std::span<const std::uint8_t> shared_secret,
                                          std::span<const std::uint8_t> hello_hash) {
  const SecretBytes zeros(hash_len(kind));
  const SecretBytes empty_hash = hash(kind, {});
  // Without a PSK the early secret is HKDF-Extract over zeros (RFC 8446 §7.1).
  const SecretBytes early = hkdf_extract(kind, zeros, zeros);
  const SecretBytes derived = derive_secret(kind, early, "derived", empty_hash);
  HandshakeSecrets s;
  s.handshake_secret = hkdf_extract(kind, derived, shared_secret);
  s.client_traffic = derive_secret(kind, s.handshake_secret, "c hs traffic", hello_hash);
  s.server_traffic = derive_secret(kind, s.handshake_secret, "s hs traffic", hello_hash);
  return s;
}

ApplicationSecrets derive_application_secrets(HashKind kind, std::span<const std::uint8_t> handshake_secret,
                                              std::span<const std::uint8_t> finished_hash) {
  const SecretBytes zeros(hash_len(kind));
  const SecretBytes derived = derive_secret(kind, handshake_secret, "derived", hash(kind, {}));
  const SecretBytes master = hkdf_extract(kind, derived, zeros);
  ApplicationSecrets s;
  s.client_traffic = derive_secret(kind, master, "c ap traffic", finished_hash);
  s.server_traffic = derive_secret(kind, master, "s ap traffic", finished_hash);
  s.exporter_master = derive_secret(kind, master, "exp master", finished_hash);
  return s;
}

SecretBytes finished_verify_data(HashKind kind, std::span<const std::uint8_t> traffic_secret,
                                 std::span<const std::uint8_t> transcript_hash) {
  const SecretBytes key = hkdf_expand_label(kind, traffic_secret, "finished", {}, hash_len(kind));
  return hmac(kind, key, transcript_hash);
}

std::array<std::uint8_t, kTlsExporterLen> tls_exporter(HashKind kind, std::span<const std::uint8_t> exporter_master,
                                                       std::string_view label,
                                                       std::span<const std::uint8_t> context) {
  const SecretBytes secret = derive_secret(kind, exporter_master, label, hash(kind, {}));
  const SecretBytes out = hkdf_expand_label(kind, secret, "exporter", hash(kind, context), kTlsExporterLen);
  std::array<std::uint8_t, kTlsExporterLen> result{};
  std::copy_n(out.data(), kTlsExporterLen, result.begin());
  return result;
}

SecretBytes reality_signal_key(std::span<const std::uint8_t> client_random, std::span<const std::uint8_t> x25519_shared) {
  return hkdf(HashKind::kSha256, client_random, x25519_shared, as_bytes(kRealityLabel), 32);
}

std::array<std::uint8_t, kRealitySignalLen> reality_signal(std::span<const std::uint8_t> client_random,
                                                           std::span<const std::uint8_t> x25519_shared,
                                                           std::span<const std::uint8_t> session_id) {
  const SecretBytes key = reality_signal_key(client_random, x25519_shared);
  std::vector<std::uint8_t> message(session_id.begin(), session_id.end());
  std::fill_n(message.begin(), std::min(message.size(), kRealitySignalLen), std::uint8_t{0});
  const SecretBytes mac = hmac(HashKind::kSha256, key, message);
  std::array<std::uint8_t, kRealitySignalLen> signal{};
  std::copy_n(mac.data(), kRealitySignalLen, signal.begin());
  return signal;
}

std::array<std::uint8_t, kRealityBindingLen> reality_key_share_binding(std::span<const std::uint8_t> server_random,
                                                                    std::uint16_t group,
                                                                    std::span<const std::uint8_t> key_exchange) {
  ByteWriter w(kRealityKeyShareLabel.size() + server_random.size() + 4 + key_exchange.size());
  w.bytes(kRealityKeyShareLabel);
  w.bytes(server_random);
  w.u16be(group);
  w.u16be(static_cast<std::uint16_t>(key_exchange.size()));
  w.bytes(key_exchange);
  const auto digest = sha256(w.view());
  std::array<std::uint8_t, kRealityBindingLen> binding{};
  std::copy_n(digest.begin(), kRealityBindingLen, binding.begin());
  return binding;
}

}  // namespace ivek
