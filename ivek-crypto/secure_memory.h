// Memory helpers for key material: wiping that the optimiser cannot drop, and comparison whose
// time does not depend on where two byte strings differ.
#pragma once

#include <cstdint>
#include <span>

namespace ivek {

// Overwrites `bytes` with zeros; never elided, even when the memory is about to be freed.
void secure_zero(std::span<std::uint8_t> bytes) noexcept;

// True when `a` and `b` have the same length and the same contents. The time taken depends only on
// the lengths, so MACs and signals can be compared without leaking the first differing byte.
[[nodiscard]] bool constant_time_equal(std::span<const std::uint8_t> a,
                                       std::span<const std::uint8_t> b) noexcept;

}  // namespace ivek
