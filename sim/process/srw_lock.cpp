// Slim reader-writer locks of the simulated process: the 8-byte word is an atomic with
// std::atomic wait and notify. They live here, in the one library that every copy of the
// module shares, because the standard library's table of waiters is private to each
// module built with hidden symbols: a module waiting on a lock word could otherwise miss
// the wake of another module releasing it.
//
// Word: bit 63 held exclusively, bit 62 someone waits, bits 0-61 the count of shared
// holders. Zero is a free lock. A reader adds itself with one atomic add and takes itself
// out again when it finds the lock held or waited for, so readers never retry against each
// other to get in. A waiter sets the wait bit in the value it sleeps on, and every release that
// clears the bit wakes all waiters, who then try again.
#include <atomic>
#include <cstdint>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "platform/windows.h"

namespace {

constexpr std::uint64_t kExclusive = 1ull << 63;
constexpr std::uint64_t kWaiting = 1ull << 62;
constexpr std::uint64_t kShared = kWaiting - 1;

// Holders keep these locks for a few table operations: a short spin usually sees the lock
// free again, far sooner than a sleep and a wake would.
constexpr int kSpins = 128;

std::atomic_ref<std::uint64_t> Word(PSRWLOCK lock) {
  return std::atomic_ref<std::uint64_t>(lock->word);
}

// Waiting writers go first, so new readers do not starve them.
bool SharedBlocked(std::uint64_t s) {
  return (s & (kExclusive | kWaiting)) != 0;
}
bool ExclusiveBlocked(std::uint64_t s) {
  return (s & (kExclusive | kShared)) != 0;
}

template <class Blocked>
std::uint64_t Spin(std::atomic_ref<std::uint64_t> word, Blocked blocked) {
  std::uint64_t s = word.load(std::memory_order_relaxed);
  for (int i = 0; i < kSpins && blocked(s); ++i) {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
    s = word.load(std::memory_order_relaxed);
  }
  return s;
}

// Marks the word as waited on (unless it changed meanwhile) and sleeps while it holds `seen`.
void Wait(std::atomic_ref<std::uint64_t> word, std::uint64_t seen) {
  if ((seen & kWaiting) == 0 &&
      !word.compare_exchange_strong(seen, seen | kWaiting, std::memory_order_relaxed))
    return;
  word.wait(seen | kWaiting, std::memory_order_relaxed);
}

// Takes one reader out. The last one out of a lock that only waiters are left on frees it
// and clears the wait bit in the same step, then wakes them; with a writer in (a reader
// that looked in while it held the lock), the writer's release wakes them. The word is
// never written after the step that frees the lock: a writer may take the lock at once
// and free the memory that holds it. The wake only names the address.
void RemoveReader(std::atomic_ref<std::uint64_t> word) {
  std::uint64_t s = word.load(std::memory_order_relaxed);
  for (;;) {
    const bool last_before_waiters = s == (kWaiting | 1);
    if (word.compare_exchange_weak(s, last_before_waiters ? 0 : s - 1, std::memory_order_release,
                                   std::memory_order_relaxed)) {
      if (last_before_waiters) word.notify_all();
      return;
    }
  }
}

bool TryAddReader(std::atomic_ref<std::uint64_t> word) {
  if (!SharedBlocked(word.fetch_add(1, std::memory_order_acquire))) return true;
  RemoveReader(word);
  return false;
}

}  // namespace

extern "C" {

void InitializeSRWLock(PSRWLOCK lock) {
  lock->word = 0;
}

BOOLEAN TryAcquireSRWLockShared(PSRWLOCK lock) {
  auto word = Word(lock);
  return !SharedBlocked(word.load(std::memory_order_relaxed)) && TryAddReader(word) ? 1 : 0;
}

void AcquireSRWLockShared(PSRWLOCK lock) {
  auto word = Word(lock);
  if (TryAddReader(word)) return;
  for (;;) {
    const std::uint64_t s = Spin(word, SharedBlocked);
    if (!SharedBlocked(s)) {
      if (TryAddReader(word)) return;
      continue;
    }
    Wait(word, s);
  }
}

void ReleaseSRWLockShared(PSRWLOCK lock) {
  RemoveReader(Word(lock));
}

BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK lock) {
  auto word = Word(lock);
  std::uint64_t s = word.load(std::memory_order_relaxed);
  while (!ExclusiveBlocked(s)) {
    if (word.compare_exchange_weak(s, s | kExclusive, std::memory_order_acquire, std::memory_order_relaxed))
      return 1;
  }
  return 0;
}

void AcquireSRWLockExclusive(PSRWLOCK lock) {
  auto word = Word(lock);
  for (;;) {
    std::uint64_t s = Spin(word, ExclusiveBlocked);
    if (!ExclusiveBlocked(s)) {
      if (word.compare_exchange_weak(s, s | kExclusive, std::memory_order_acquire, std::memory_order_relaxed))
        return;
      continue;
    }
    Wait(word, s);
  }
}

void ReleaseSRWLockExclusive(PSRWLOCK lock) {
  auto word = Word(lock);
  // Readers that looked in meanwhile keep their count until they take it out again.
  if ((word.fetch_and(kShared, std::memory_order_release) & kWaiting) != 0) word.notify_all();
}

}  // extern "C"
