// The simulated process heap's books: the set of live block addresses, so that HeapFree can
// refuse a block it never handed out or one already given back, and a test can count what is
// still live. An open-addressed table of pointers (linear probing, no tombstones): every
// allocation and release goes through it, and a node-based set made each of them cost a
// block of its own. Not locked; the heap locks a table per stripe of addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace talvex::sim {

class HeapBlocks {
 public:
  HeapBlocks() = default;
  HeapBlocks(const HeapBlocks&) = delete;
  HeapBlocks& operator=(const HeapBlocks&) = delete;
  ~HeapBlocks() { std::free(slots_); }

  // False when `p` is null, already in, or the table could not grow.
  bool Insert(void* p) {
    if (p == nullptr) return false;
    if ((count_ + 1) * 2 > capacity_ && !Grow()) return false;
    std::size_t i = Home(p);
    for (; slots_[i] != nullptr; i = (i + 1) & (capacity_ - 1))
      if (slots_[i] == p) return false;
    slots_[i] = p;
    ++count_;
    return true;
  }

  // False when `p` is not in.
  bool Erase(void* p) {
    if (p == nullptr || count_ == 0) return false;
    const std::size_t mask = capacity_ - 1;
    std::size_t i = Home(p);
    for (; slots_[i] != p; i = (i + 1) & mask)
      if (slots_[i] == nullptr) return false;
    // Backward shift: each later entry of the run that may sit in the hole moves into it, so
    // that no lookup stops early at a slot emptied here.
    for (std::size_t j = (i + 1) & mask; slots_[j] != nullptr; j = (j + 1) & mask) {
      const std::size_t home = Home(slots_[j]);
      // The entry at j may move to i when its home is not within (i, j] (cyclically).
      const bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = nullptr;
    --count_;
    return true;
  }

  bool Contains(const void* p) const {
    if (p == nullptr || count_ == 0) return false;
    for (std::size_t i = Home(p); slots_[i] != nullptr; i = (i + 1) & (capacity_ - 1))
      if (slots_[i] == p) return true;
    return false;
  }

  std::size_t size() const { return count_; }

 private:
  std::size_t Home(const void* p) const {
    // Blocks are 16-byte aligned: the low bits carry nothing; the product's high bits mix
    // all the others.
    const std::uint64_t h = (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)) >> 4) *
                            0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> shift_);
  }

  bool Grow() {
    const std::size_t capacity = capacity_ == 0 ? 16 : capacity_ * 2;
    auto** slots = static_cast<void**>(std::calloc(capacity, sizeof(void*)));
    if (slots == nullptr) return false;
    void** old = slots_;
    const std::size_t old_capacity = capacity_;
    slots_ = slots;
    capacity_ = capacity;
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(capacity));
    count_ = 0;
    for (std::size_t k = 0; k < old_capacity; ++k)
      if (old[k] != nullptr) {
        std::size_t i = Home(old[k]);
        while (slots_[i] != nullptr) i = (i + 1) & (capacity_ - 1);
        slots_[i] = old[k];
        ++count_;
      }
    std::free(old);
    return true;
  }

  void** slots_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t count_ = 0;
  unsigned shift_ = 64;
};

}  // namespace talvex::sim
