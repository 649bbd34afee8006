// Slim reader-writer locks of the simulated process: the 8-byte word is an atomic with
// std::atomic wait and notify. They live here, in the one library that every copy of the
// module shares, because the standard library's table of waiters is private to each
// module built with hidden symbols: a module waiting on a lock word could otherwise miss
// the wake of another module releasing it.
//
// Word: bit 63 held exclusively, bit 62 someone waits, bits 0-61 the count of shared
// holders. Zero is a free lock. A waiter sets the wait bit in the value it sleeps on, and
// every release that clears the bit wakes all waiters, who then try again.
#include <atomic>
#include <cstdint>

#include "platform/windows.h"

namespace {

constexpr std::uint64_t kExclusive = 1ull << 63;
constexpr std::uint64_t kWaiting = 1ull << 62;
constexpr std::uint64_t kShared = kWaiting - 1;

std::atomic_ref<std::uint64_t> Word(PSRWLOCK lock) {
  return std::atomic_ref<std::uint64_t>(lock->word);
}

// Marks the word as waited on (unless it changed meanwhile) and sleeps while it holds `seen`.
void Wait(std::atomic_ref<std::uint64_t> word, std::uint64_t seen) {
  if ((seen & kWaiting) == 0 &&
      !word.compare_exchange_strong(seen, seen | kWaiting, std::memory_order_relaxed))
    return;
  word.wait(seen | kWaiting, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

void InitializeSRWLock(PSRWLOCK lock) {
  lock->word = 0;
}

BOOLEAN TryAcquireSRWLockShared(PSRWLOCK lock) {
  auto word = Word(lock);
  std::uint64_t s = word.load(std::memory_order_relaxed);
  // Waiting writers go first, so new readers do not starve them.
  while ((s & (kExclusive | kWaiting)) == 0) {
    if (word.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return 1;
  }
  return 0;
}

void AcquireSRWLockShared(PSRWLOCK lock) {
  auto word = Word(lock);
  for (;;) {
    std::uint64_t s = word.load(std::memory_order_relaxed);
    if ((s & (kExclusive | kWaiting)) == 0) {
      if (word.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
      continue;
    }
    Wait(word, s);
  }
}

void ReleaseSRWLockShared(PSRWLOCK lock) {
  auto word = Word(lock);
  std::uint64_t old = word.fetch_sub(1, std::memory_order_release);
  if ((old & kShared) == 1 && (old & kWaiting) != 0) {
    // The last reader out clears the wait bit, unless a writer took the lock meanwhile (its
    // release then wakes the waiters).
    std::uint64_t expected = kWaiting;
    if (word.compare_exchange_strong(expected, 0, std::memory_order_relaxed)) word.notify_all();
  }
}

BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK lock) {
  auto word = Word(lock);
  std::uint64_t s = word.load(std::memory_order_relaxed);
  while ((s & (kExclusive | kShared)) == 0) {
    if (word.compare_exchange_weak(s, s | kExclusive, std::memory_order_acquire, std::memory_order_relaxed))
      return 1;
  }
  return 0;
}

void AcquireSRWLockExclusive(PSRWLOCK lock) {
  auto word = Word(lock);
  for (;;) {
    std::uint64_t s = word.load(std::memory_order_relaxed);
    if ((s & (kExclusive | kShared)) == 0) {
      if (word.compare_exchange_weak(s, s | kExclusive, std::memory_order_acquire, std::memory_order_relaxed))
        return;
      continue;
    }
    Wait(word, s);
  }
}

void ReleaseSRWLockExclusive(PSRWLOCK lock) {
  auto word = Word(lock);
  if ((word.exchange(0, std::memory_order_release) & kWaiting) != 0) word.notify_all();
}

}  // extern "C"
