// The 8-byte reader-writer lock that shared records embed: a slim reader-writer lock of the
// platform, so every module of the process agrees on it. Zero-filled memory is a free lock.
#pragma once

#include <cstdint>

#include "platform/windows.h"

namespace talvex::base {

class RwLock {
 public:
  constexpr RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock() { AcquireSRWLockExclusive(&lock_); }
  bool try_lock() { return TryAcquireSRWLockExclusive(&lock_) != 0; }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }
  void lock_shared() { AcquireSRWLockShared(&lock_); }
  bool try_lock_shared() { return TryAcquireSRWLockShared(&lock_) != 0; }
  void unlock_shared() { ReleaseSRWLockShared(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

static_assert(sizeof(RwLock) == 8 && alignof(RwLock) == 8);

// Holds the lock exclusively for its scope.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(RwLock& lock) : lock_(lock) { lock_.lock(); }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;
  ~ExclusiveLock() { lock_.unlock(); }

 private:
  RwLock& lock_;
};

// Holds the lock shared for its scope.
class SharedLock {
 public:
  explicit SharedLock(RwLock& lock) : lock_(lock) { lock_.lock_shared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;
  ~SharedLock() { lock_.unlock_shared(); }

 private:
  RwLock& lock_;
};

}  // namespace talvex::base
