/*
 * Open-addressing hash tables with linear probing over power-of-two slot arrays, where the slot
 * comes from the high bits of the hash times kMix. StringIndex copies each distinct string into
 * one byte buffer with start offsets and gives it a dense id. Its slots keep the low 32 bits of
 * the hash and the id plus one, with 0 meaning empty. StringRuleIndex::Builder collects (string,
 * rule) pairs and build packs them into per-string rule lists. U64Set is a fixed set of 64-bit
 * values built in one pass, with 0 marking an empty slot.
 */
#include "ivek-routing/hash_index.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <new>
#include <stdexcept>

#ifndef _WIN32
#include <sys/mman.h>
#endif

#include "ivek-routing/domain_name.h"

namespace ivek {
namespace {

// Fibonacci hashing: FNV-1a's low bits vary little between similar names, so the slot comes from
// the high bits of a multiplicative mix.
constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15ULL;

// Capacity for `n` entries at most 70 % full, at least 16 slots.
std::size_t capacity_for(std::size_t n) { return std::bit_ceil(std::max<std::size_t>(16, n + n * 3 / 7 + 1)); }

// One 2 MiB huge page; unused where _WIN32 compiles the branch out.
[[maybe_unused]] constexpr std::size_t kHugePageLen = 2 * 1024 * 1024;

}  // namespace

void* allocate_table(std::size_t len) {
#ifndef _WIN32
  // Large tables on huge pages where the kernel offers them: fewer TLB misses per lookup. Windows
  // gives large pages only to processes holding a privilege users rarely grant.
  if (len >= kHugePageLen) {
    // aligned_alloc wants a size that is a multiple of the alignment, so 3 MiB is rounded to 4
    // MiB.
    const std::size_t rounded = (len + kHugePageLen - 1) / kHugePageLen * kHugePageLen;
    void* p = std::aligned_alloc(kHugePageLen, rounded);
    if (!p) throw std::bad_alloc();
    ::madvise(p, rounded, MADV_HUGEPAGE);
    return p;
  }
#endif
  // Asking for at least one byte gives a zero-length table a real pointer.
  if (void* p = std::malloc(std::max<std::size_t>(len, 1))) return p;
  throw std::bad_alloc();
}

// Both allocation paths come from the malloc family, so free serves both and the length is not
// needed.
void free_table(void* p, std::size_t) noexcept { std::free(p); }

// shift_ is 64 minus log2 of the capacity: with 16 slots it is 60, so the top 4 bits of the mix
// pick slots 0 to 15.
std::size_t StringIndex::home(std::uint64_t hash) const noexcept { return static_cast<std::size_t>((hash * kMix) >> shift_); }

void StringIndex::prefetch(std::uint64_t hash) const noexcept {
  if (!slots_.empty()) __builtin_prefetch(&slots_[home(hash)]);
}

// Only a slot whose 32-bit tag equals the hash's low bits is compared by string. The probe always
// ends because insert keeps the table at most 70 % full, so an empty slot exists.
std::optional<std::uint32_t> StringIndex::find(std::string_view s, std::uint64_t hash) const noexcept {
  if (slots_.empty()) return std::nullopt;
  const std::size_t mask = slots_.size() - 1;
  const auto tag = static_cast<std::uint32_t>(hash);
  for (std::size_t i = home(hash);; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.id_plus_one == 0) return std::nullopt;
    if (slot.tag == tag && entry(slot.id_plus_one - 1) == s) return slot.id_plus_one - 1;
  }
}

// Growing here once avoids the repeated doublings that insert would do.
void StringIndex::reserve(std::size_t num_entries, std::size_t num_bytes) {
  bytes_.reserve(num_bytes);
  starts_.reserve(num_entries + 1);
  if (capacity_for(num_entries) > slots_.size()) grow(capacity_for(num_entries));
}

// Slots are rebuilt from the stored strings with fnv1a64, so the hash given to insert and find
// must be fnv1a64 of the same string.
void StringIndex::grow(std::size_t capacity) {
  slots_.assign(capacity, Slot{});
  shift_ = static_cast<unsigned>(64 - std::countr_zero(capacity));
  const std::size_t mask = capacity - 1;
  for (std::uint32_t id = 0; id < size(); ++id) {
    const std::uint64_t hash = fnv1a64(entry(id));
    std::size_t i = home(hash);
    while (slots_[i].id_plus_one != 0) i = (i + 1) & mask;
    slots_[i] = {static_cast<std::uint32_t>(hash), id + 1};
  }
}

std::uint32_t StringIndex::insert(std::string_view s, std::uint64_t hash) {
  if (auto id = find(s, hash)) return *id;
  // The id is stored plus one in 32 bits, and 0 must stay free to mark an empty slot.
  if (size() >= UINT32_MAX - 1) throw std::length_error("string index full");
  // starts_ begins with a 0, so entry id spans starts_[id] to starts_[id+1].
  if (starts_.empty()) starts_.push_back(0);
  // The table grows before it passes 70 %: 16 slots hold 11 entries, and the 12th gives 120 > 112,
  // which doubles it to 32.
  if ((size() + 1) * 10 > slots_.size() * 7) grow(slots_.empty() ? 16 : slots_.size() * 2);
  const auto id = static_cast<std::uint32_t>(size());
  bytes_.insert(bytes_.end(), s.begin(), s.end());
  starts_.push_back(bytes_.size());
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(hash);
  while (slots_[i].id_plus_one != 0) i = (i + 1) & mask;
  slots_[i] = {static_cast<std::uint32_t>(hash), id + 1};
  return id;
}

std::size_t StringIndex::memory_bytes() const noexcept {
  return bytes_.capacity() + starts_.capacity() * sizeof(std::uint64_t) + slots_.capacity() * sizeof(Slot);
}

// The same string added for several rules reuses one id, so its rules end up in one list.
void StringRuleIndex::Builder::add(std::string_view s, std::uint32_t rule) {
  pairs_.emplace_back(index_.insert(s, fnv1a64(s)), rule);
}

// Pairs are counted per id at id+1 and then summed into offsets. Pairs (0,1), (1,2), (0,3) give
// counts 0, 2, 1, starts 0, 2, 3, and rules 1, 3, 2.
StringRuleIndex StringRuleIndex::Builder::build() && {
  StringRuleIndex out;
  out.list_starts_.assign(index_.size() + 1, 0);
  for (const auto& [id, rule] : pairs_) ++out.list_starts_[id + 1];
  for (std::size_t i = 1; i < out.list_starts_.size(); ++i) out.list_starts_[i] += out.list_starts_[i - 1];
  // A counting sort keeps each list in addition order, which is ascending rule order.
  out.rules_.resize(pairs_.size());
  std::vector<std::uint32_t> fill(out.list_starts_.begin(), out.list_starts_.end() - 1);
  for (const auto& [id, rule] : pairs_) out.rules_[fill[id]++] = rule;
  // The pairs are released, since build consumes the builder.
  pairs_ = {};
  out.index_ = std::move(index_);
  return out;
}

std::span<const std::uint32_t> StringRuleIndex::find(std::string_view s, std::uint64_t hash) const noexcept {
  const auto id = index_.find(s, hash);
  if (!id) return {};
  return std::span(rules_).subspan(list_starts_[*id], list_starts_[*id + 1] - list_starts_[*id]);
}

bool StringRuleIndex::contains(std::string_view s, std::uint64_t hash, std::uint32_t rule) const noexcept {
  const auto list = find(s, hash);
  // binary_search relies on each list being ascending, which holds when rules were added in
  // ascending order.
  return std::binary_search(list.begin(), list.end(), rule);
}

std::size_t StringRuleIndex::memory_bytes() const noexcept {
  return index_.memory_bytes() + (list_starts_.capacity() + rules_.capacity()) * sizeof(std::uint32_t);
}

std::size_t U64Set::home(std::uint64_t v) const noexcept { return static_cast<std::size_t>((v * kMix) >> shift_); }

// The capacity is fixed here at no more than 70 % full. Zero cannot sit in a slot, so has_zero_
// records it, and repeated values count once in size_.
U64Set::U64Set(std::span<const std::uint64_t> values) {
  const std::size_t capacity = capacity_for(values.size());
  slots_.assign(capacity, 0);
  shift_ = static_cast<unsigned>(64 - std::countr_zero(capacity));
  const std::size_t mask = capacity - 1;
  for (const std::uint64_t v : values) {
    if (v == 0) {
      size_ += has_zero_ ? 0 : 1;
      has_zero_ = true;
      continue;
    }
    std::size_t i = home(v);
    while (slots_[i] != 0 && slots_[i] != v) i = (i + 1) & mask;
    if (slots_[i] == 0) {
      slots_[i] = v;
      ++size_;
    }
  }
}

bool U64Set::contains(std::uint64_t v) const noexcept {
  if (v == 0) return has_zero_;
  if (slots_.empty()) return false;
  const std::size_t mask = slots_.size() - 1;
  // Probing stops at the value or at the first empty slot, which the load limit guarantees exists.
  for (std::size_t i = home(v);; i = (i + 1) & mask) {
    if (slots_[i] == v) return true;
    if (slots_[i] == 0) return false;
  }
}

void U64Set::prefetch(std::uint64_t v) const noexcept {
  if (!slots_.empty()) __builtin_prefetch(&slots_[home(v)]);
}

}  // namespace ivek
