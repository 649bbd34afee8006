// Slot arrays with presence bitmaps: the storage of most command-list state. A fixed map is
// N slots followed by one presence bit per slot in 64-bit words (and, past 64 slots, a
// summary word whose bit k is set while word k is not zero). A growable map is an inline
// block of 64 slots with its presence word, a vector of further such blocks, and `max`.
// Both lie inside records that other modules read: their bytes are fixed.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/vector.h"
#include "host/structs.h"

namespace talvex::utils::state {

// The most slots a growable map takes: a game index past it is a fault, not a slot to make.
inline constexpr std::uint64_t kMaxGrowableSlots = 65536;

// The value a slot holds before anything was written into it.
template <class T>
struct SlotDefault {
  static constexpr T value() { return T{}; }
};
template <>
struct SlotDefault<reshade::api::viewport> {
  static constexpr reshade::api::viewport value() { return {0, 0, 0, 0, 0, 1.0f}; }
};
template <>
struct SlotDefault<reshade::api::buffer_range> {
  static constexpr reshade::api::buffer_range value() { return {{0}, 0, UINT64_MAX}; }
};

template <class T, std::size_t N>
struct SlotMap {
  static constexpr std::size_t kCapacity = N;
  static constexpr std::size_t kWords = (N + 63) / 64;
  static constexpr bool kSummary = N > 64;

  T slots[N];
  std::uint64_t words[kWords + (kSummary ? 1 : 0)];

  SlotMap() {
    for (T& s : slots) s = SlotDefault<T>::value();
    for (std::uint64_t& w : words) w = 0;
  }
  // Plain slots of some size are copied through the library's block copy: every capture
  // copies several such maps, and the compiler's own copy of a known size (a string
  // instruction) has a start-up cost above the whole copy's. Other maps copy as they are.
  static constexpr bool kBlockCopy = std::is_trivially_default_constructible_v<T> &&
                                     std::is_trivially_copyable_v<T> && sizeof(T) * N >= 256;
  SlotMap(const SlotMap& o) requires kBlockCopy {
    std::size_t n = sizeof(SlotMap);
    __asm__("" : "+r"(n));  // a size the compiler does not see, so that the library copies
    std::memcpy(static_cast<void*>(this), &o, n);
  }
  SlotMap(const SlotMap&) requires(!kBlockCopy) = default;
  SlotMap& operator=(const SlotMap&) = default;

  bool Test(std::uint64_t i) const { return i < N && ((words[i / 64] >> (i % 64)) & 1) != 0; }

  void Set(std::uint64_t i) {
    std::uint64_t& w = words[i / 64];
    if constexpr (kSummary) {
      if (w == 0) words[kWords] |= std::uint64_t{1} << (i / 64);
    }
    w |= std::uint64_t{1} << (i % 64);
  }

  void Reset(std::uint64_t i) {
    std::uint64_t& w = words[i / 64];
    const std::uint64_t before = w;
    w &= ~(std::uint64_t{1} << (i % 64));
    if constexpr (kSummary) {
      if (w == 0 && before != 0) words[kWords] &= ~(std::uint64_t{1} << (i / 64));
    }
  }

  // Copies `count` values to slots first.. and marks them; the caller checked the bounds.
  // Most binds are of one slot: that is done here, inline in the caller, without a copy
  // loop to set up; a run goes out of line.
  [[gnu::always_inline]] void Write(std::uint64_t first, const T* values, std::uint64_t count) {
    if (count == 1) {
      slots[first] = values[0];
      Set(first);
      return;
    }
    WriteRun(first, values, count);
  }
  [[gnu::noinline]] void WriteRun(std::uint64_t first, const T* values, std::uint64_t count) {
    for (std::uint64_t k = 0; k < count; ++k) slots[first + k] = values[k];
    SetRun(first, count);
  }

  // Slots 0..count-1 take `values` and every other slot is absent (count <= N).
  void Assign(const T* values, std::uint64_t count) {
    for (std::uint64_t k = 0; k < count; ++k) slots[k] = values[k];
    if constexpr (kWords == 1) {
      words[0] = count == 0 ? 0 : RunMask(0, count);  // one word: no summary to keep
    } else {
      SetRun(0, count);
      ClearRun(count, N - count);
    }
  }

  // Runs change a presence word at a time, with the summary as Set and Reset keep it.
  void SetRun(std::uint64_t first, std::uint64_t count) {
    while (count > 0) {
      const std::uint64_t bit = first % 64;
      const std::uint64_t n = count < 64 - bit ? count : 64 - bit;
      std::uint64_t& w = words[first / 64];
      if constexpr (kSummary) {
        if (w == 0) words[kWords] |= std::uint64_t{1} << (first / 64);
      }
      w |= RunMask(bit, n);
      first += n;
      count -= n;
    }
  }
  void ClearRun(std::uint64_t first, std::uint64_t count) {
    while (count > 0) {
      const std::uint64_t bit = first % 64;
      const std::uint64_t n = count < 64 - bit ? count : 64 - bit;
      std::uint64_t& w = words[first / 64];
      const std::uint64_t before = w;
      w &= ~RunMask(bit, n);
      if constexpr (kSummary) {
        if (w == 0 && before != 0) words[kWords] &= ~(std::uint64_t{1} << (first / 64));
      }
      first += n;
      count -= n;
    }
  }
  // Bits bit..bit+n-1 of a word (0 < n, bit + n <= 64).
  static constexpr std::uint64_t RunMask(std::uint64_t bit, std::uint64_t n) {
    return (n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1) << bit;
  }

  // The first present slot at or after `from`, or the capacity when there is none.
  std::uint64_t FindNext(std::uint64_t from) const {
    while (from < N) {
      const std::uint64_t w = words[from / 64] >> (from % 64);
      if (w != 0) {
        const std::uint64_t i = from + static_cast<std::uint64_t>(std::countr_zero(w));
        return i < N ? i : N;
      }
      from = (from / 64 + 1) * 64;
    }
    return N;
  }

  // The end of the run of present slots that starts at `from`.
  std::uint64_t RunEnd(std::uint64_t from) const {
    // A word at a time: the first absent slot is the first zero bit.
    while (from < N) {
      const std::uint64_t absent = ~words[from / 64] >> (from % 64);
      if (absent != 0) {
        const std::uint64_t i = from + static_cast<std::uint64_t>(std::countr_zero(absent));
        return i < N ? i : N;
      }
      from = (from / 64 + 1) * 64;
    }
    return N;
  }

  struct Run {
    std::uint64_t first;
    std::uint64_t end;
  };
  Run FirstRun() const {
    const std::uint64_t a = FindNext(0);
    return {a, RunEnd(a)};
  }

  std::uint64_t Count() const {
    if constexpr (kWords == 1) {
      // Fixed viewports and scissors are assigned from slot 0: a low run is counted by its
      // end, without the library's bit count (the build targets no popcnt instruction).
      const std::uint64_t w = words[0];
      if ((w & (w + 1)) == 0) return w == ~std::uint64_t{0} ? 64 : static_cast<std::uint64_t>(std::countr_zero(~w));
    }
    std::uint64_t n = 0;
    for (std::size_t k = 0; k < kWords; ++k) n += static_cast<std::uint64_t>(std::popcount(words[k]));
    return n;
  }
  bool Any() const {
    for (std::size_t k = 0; k < kWords; ++k)
      if (words[k] != 0) return true;
    return false;
  }

  void Clear() {
    for (std::uint64_t& w : words) w = 0;
  }

  // Calls fn(slot) for each present slot, in ascending order.
  template <class Fn>
  void ForEachSet(Fn fn) const {
    for (std::size_t k = 0; k < kWords; ++k) {
      std::uint64_t w = words[k];
      if constexpr (N % 64 != 0) {
        if (k == kWords - 1) w &= (std::uint64_t{1} << (N % 64)) - 1;
      }
      for (; w != 0; w &= w - 1) fn(64 * k + static_cast<std::uint64_t>(std::countr_zero(w)));
    }
  }

  // Calls fn(first, count) for each maximal run of the present slots among those of `mask`
  // (one-word maps only).
  template <class Fn>
  void ForEachRunIn(std::uint64_t mask, Fn fn) const requires(kWords == 1) {
    std::uint64_t w = words[0] & mask;
    if constexpr (N < 64) w &= (std::uint64_t{1} << N) - 1;
    while (w != 0) {
      const auto a = static_cast<std::uint64_t>(std::countr_zero(w));
      const std::uint64_t absent = ~(w >> a);
      const std::uint64_t n = absent == 0 ? 64 - a : static_cast<std::uint64_t>(std::countr_zero(absent));
      fn(a, n);
      w &= ~RunMask(a, n);
    }
  }

  // Calls fn(first, count) for each maximal run of present slots, in ascending order.
  template <class Fn>
  void ForEachRun(Fn fn) const {
    if constexpr (kWords == 1) {
      // One word: each run is found and taken off a copy of it.
      ForEachRunIn(~std::uint64_t{0}, fn);
      return;
    }
    for (std::uint64_t a = FindNext(0); a < N;) {
      const std::uint64_t b = RunEnd(a);
      fn(a, b - a);
      a = FindNext(b);
    }
  }
};

// The growable form: slot s lies in the inline block for s < 64, else in further block
// s / 64 - 1.
template <class T>
struct GrowableSlotMap {
  using Block = SlotMap<T, 64>;

  Block inline_block;
  base::Vector<Block> blocks;
  std::uint64_t max = 0;

  Block& BlockOf(std::uint64_t slot) { return slot < 64 ? inline_block : blocks[slot / 64 - 1]; }
  const Block& BlockOf(std::uint64_t slot) const { return slot < 64 ? inline_block : blocks[slot / 64 - 1]; }

  // Appends blocks until slot first+count-1 has one and writes block by block. The caller
  // bounds first + count (kMaxGrowableSlots). Inline: its usual case is a store and a bit.
  [[gnu::always_inline]] void Write(std::uint64_t first, const T* values, std::uint64_t count) {
    if (count == 0) return;
    if (first + count <= 64) {
      // The end first, so that a run's write is the last call (a jump, with nothing to keep).
      if (max < first + count) max = first + count;
      inline_block.Write(first, values, count);
      return;
    }
    WriteBlocks(first, values, count);
  }

  // Write past the inline block; out of line, as few maps ever grow past it.
  [[gnu::noinline]] void WriteBlocks(std::uint64_t first, const T* values, std::uint64_t count) {
    const std::uint64_t needed = (first + count - 1) / 64;
    while (blocks.size() < needed) blocks.emplace_back();
    std::uint64_t t = first;
    std::uint64_t m = count;
    const T* v = values;
    while (m > 0) {
      Block& b = BlockOf(t);
      const std::uint64_t k = std::min<std::uint64_t>(64 - t % 64, m);
      b.Write(t % 64, v, k);
      t += k;
      m -= k;
      v += k;
    }
    if (max < first + count) max = first + count;
  }

  bool Test(std::uint64_t slot) const {
    if (slot >= 64 && slot / 64 - 1 >= blocks.size()) return false;
    return BlockOf(slot).Test(slot % 64);
  }

  // True when the inline word and every block word that `max` covers are zero.
  bool Empty() const {
    if (inline_block.words[0] != 0) return false;
    const std::uint64_t covered = max <= 64 ? 0 : (max - 1) / 64;
    for (std::uint64_t k = 0; k < covered && k < blocks.size(); ++k)
      if (blocks[k].words[0] != 0) return false;
    return true;
  }

  void Clear() {
    inline_block.Clear();
    for (Block& b : blocks) b.Clear();
    max = 0;
  }

  // Calls fn(first slot, count, address of the first value) for each run of present slots;
  // runs never cross a block boundary. Blocks at or past `max` are not visited.
  template <class Fn>
  void ForEachRun(Fn fn) const {
    // The inline block first, and the further blocks only when `max` reaches them: most maps
    // never grow past the inline block.
    if (inline_block.words[0] != 0)
      inline_block.ForEachRun([&](std::uint64_t a, std::uint64_t n) { fn(a, n, &inline_block.slots[a]); });
    if (max <= 64) return;
    for (std::uint64_t k = 1;; ++k) {
      const std::uint64_t base = 64 * k;
      if (base >= max || k - 1 >= blocks.size()) break;
      const Block& b = blocks[k - 1];
      if (b.words[0] == 0) continue;
      b.ForEachRun([&](std::uint64_t a, std::uint64_t n) { fn(base + a, n, &b.slots[a]); });
    }
  }
};

}  // namespace talvex::utils::state
