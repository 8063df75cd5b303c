// SipHash-2-4 (Aumasson and Bernstein, 2012): a fast keyed hash whose outputs an outsider who does
// not know the 128-bit key cannot predict or steer. The engine keys its flow maps with it, so a
// local program cannot pick four-tuples that pile up in one bucket, and derives its TCP initial
// sequence numbers from it (RFC 6528). Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>

#include "ivek-base/byte_reader.h"

namespace ivek::tun {

using SipKey = std::array<std::uint64_t, 2>;

[[nodiscard]] std::uint64_t siphash24(const SipKey& key, Bytes message) noexcept;

// A key from the operating system's random generator, drawn once per process.
[[nodiscard]] const SipKey& process_hash_key() noexcept;

}  // namespace ivek::tun
