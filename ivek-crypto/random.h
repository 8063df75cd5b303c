// Cryptographically secure random bytes from the operating system's generator.
#pragma once

#include <cstdint>
#include <span>

namespace ivek {

// Fills `out` with random bytes. Thread-safe. A generator that cannot deliver (an unseeded or broken
// system source) aborts the process: nothing this program does is safe without randomness, and no
// caller could recover from it.
void random_bytes(std::span<std::uint8_t> out) noexcept;

}  // namespace ivek
