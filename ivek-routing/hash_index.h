// Compact, immutable-after-build hash tables sized for lists of millions of names: a string
// index (name -> dense id), a string index with a list of rule numbers per name, and a set of
// 64-bit values. Open addressing with linear probing; names live in one byte arena, so an entry
// costs its bytes plus about 20 bytes of table instead of a node allocation per name.
//
// Lookups take the FNV-1a 64 hash of the key (see domain_name.h), which callers compute once per
// label-suffix and reuse across every table they probe. Built on one thread; afterwards const
// lookups are safe from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ivek {

// Tables of many megabytes are probed at random, one cache line per probe; on 4 KiB pages nearly
// every probe also misses the TLB. Allocations of 2 MiB and more are therefore aligned to 2 MiB
// and offered to the kernel as huge pages (a hint; without transparent huge pages nothing changes).
template <typename T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n);
  void deallocate(T* p, std::size_t n) noexcept;
  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const noexcept { return true; }
};

template <typename T>
using TableVector = std::vector<T, HugePageAllocator<T>>;

void* allocate_table(std::size_t len);
void free_table(void* p, std::size_t len) noexcept;

template <typename T>
T* HugePageAllocator<T>::allocate(std::size_t n) {
  return static_cast<T*>(allocate_table(n * sizeof(T)));
}
template <typename T>
void HugePageAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
  free_table(p, n * sizeof(T));
}

class StringIndex {
 public:
  // Room for `num_entries` names of `num_bytes` in all without rehashing.
  void reserve(std::size_t num_entries, std::size_t num_bytes);
  // The id of `s`, a new one (size() before the call) when it was not present.
  std::uint32_t insert(std::string_view s, std::uint64_t hash);
  [[nodiscard]] std::optional<std::uint32_t> find(std::string_view s, std::uint64_t hash) const noexcept;
  // Hints the cache line a lookup of `hash` will touch, so several probes can wait on memory at once.
  void prefetch(std::uint64_t hash) const noexcept;

  [[nodiscard]] std::size_t size() const noexcept { return starts_.empty() ? 0 : starts_.size() - 1; }
  [[nodiscard]] std::string_view entry(std::uint32_t id) const noexcept {
    return {bytes_.data() + starts_[id], starts_[id + 1] - starts_[id]};
  }
  // Heap bytes held, for memory reports.
  [[nodiscard]] std::size_t memory_bytes() const noexcept;

 private:
  struct Slot {
    std::uint32_t tag = 0;  // low half of the hash, so most mismatches never touch the arena
    std::uint32_t id_plus_one = 0;  // 0: empty
  };
  [[nodiscard]] std::size_t home(std::uint64_t hash) const noexcept;
  void grow(std::size_t capacity);

  TableVector<char> bytes_;
  TableVector<std::uint64_t> starts_;  // size() + 1 offsets into bytes_
  TableVector<Slot> slots_;            // power-of-two size, at most 70 % full
  unsigned shift_ = 64;
};

// A StringIndex whose entries each carry an ascending list of rule numbers.
class StringRuleIndex {
 public:
  class Builder {
   public:
    void reserve(std::size_t num_entries, std::size_t num_bytes) {
      index_.reserve(num_entries, num_bytes);
      pairs_.reserve(num_entries);
    }
    // Rule numbers must be added in ascending order overall.
    void add(std::string_view s, std::uint32_t rule);
    StringRuleIndex build() &&;

   private:
    StringIndex index_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_;  // (id, rule) in addition order
  };

  // The rule list of `s`, empty when absent.
  [[nodiscard]] std::span<const std::uint32_t> find(std::string_view s, std::uint64_t hash) const noexcept;
  [[nodiscard]] bool contains(std::string_view s, std::uint64_t hash, std::uint32_t rule) const noexcept;
  void prefetch(std::uint64_t hash) const noexcept { index_.prefetch(hash); }
  [[nodiscard]] std::size_t size() const noexcept { return index_.size(); }
  [[nodiscard]] std::size_t memory_bytes() const noexcept;

 private:
  StringIndex index_;
  TableVector<std::uint32_t> list_starts_;  // size() + 1
  TableVector<std::uint32_t> rules_;
};

// A set of 64-bit values.
class U64Set {
 public:
  U64Set() = default;
  explicit U64Set(std::span<const std::uint64_t> values);
  [[nodiscard]] bool contains(std::uint64_t v) const noexcept;
  void prefetch(std::uint64_t v) const noexcept;
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::size_t memory_bytes() const noexcept { return slots_.capacity() * sizeof(std::uint64_t); }

 private:
  [[nodiscard]] std::size_t home(std::uint64_t v) const noexcept;
  TableVector<std::uint64_t> slots_;  // 0 marks an empty slot; the value 0 itself is has_zero_
  bool has_zero_ = false;
  std::size_t size_ = 0;
  unsigned shift_ = 64;
};

}  // namespace ivek
