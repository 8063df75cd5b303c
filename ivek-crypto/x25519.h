// X25519 key agreement (RFC 7748).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

namespace ivek {

inline constexpr std::size_t kX25519KeyLen = 32;
using X25519Key = std::array<std::uint8_t, kX25519KeyLen>;

// A private scalar and its public u-coordinate. The private half is wiped when destroyed.
struct X25519KeyPair {
  X25519Key private_key{};
  X25519Key public_key{};
  ~X25519KeyPair();
};

// A fresh key pair from the operating system's random generator.
[[nodiscard]] X25519KeyPair x25519_generate() noexcept;
// The pair for a given private key (clamped as RFC 7748 §5 says); for tests and known answers.
[[nodiscard]] X25519KeyPair x25519_from_private(const X25519Key& private_key) noexcept;

enum class X25519Error : std::uint8_t {
  // The result is all zeros: the peer sent a small-order point (RFC 7748 §6.1; RFC 8446 §7.4.2
  // requires aborting).
  kZeroSharedSecret,
};
// "X25519 shared secret is zero".
[[nodiscard]] std::string_view to_string(X25519Error e) noexcept;
[[nodiscard]] std::string_view debug_name(X25519Error e) noexcept;

// X25519(private_key, peer_public): the 32-byte shared secret.
[[nodiscard]] std::expected<X25519Key, X25519Error> x25519_agree(const X25519Key& private_key,
                                                                 const X25519Key& peer_public) noexcept;

}  // namespace ivek
