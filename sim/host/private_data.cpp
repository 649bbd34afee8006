#include "sim/host/private_data.h"

#include <cstring>
#include <thread>

namespace talvex::sim {

PrivateData::Key PrivateData::KeyOf(const uint8_t guid[16]) {
  Key k;
  std::memcpy(&k.lo, guid, 8);
  std::memcpy(&k.hi, guid + 8, 8);
  return k;
}

uint64_t PrivateData::Get(const uint8_t guid[16]) const {
  const Key k = KeyOf(guid);
  for (unsigned attempt = 0;; ++attempt) {
    const uint32_t before = version_.load(std::memory_order_acquire);
    if ((before & 1) != 0) {
      if (attempt > 64) std::this_thread::yield();
      continue;
    }
    const uint32_t n = count_.load(std::memory_order_acquire);
    uint64_t value = 0;
    bool found = false;
    for (uint32_t i = 0; i < n && i < kInline; ++i) {
      const Entry& e = entries_[i];
      if (e.lo.load(std::memory_order_acquire) == k.lo && e.hi.load(std::memory_order_acquire) == k.hi) {
        value = e.value.load(std::memory_order_acquire);
        found = true;
        break;
      }
    }
    const bool spilled = spilled_.load(std::memory_order_acquire);
    // The loads above are acquires, so the version is read again only after them.
    if (version_.load(std::memory_order_relaxed) != before) continue;
    if (found || !spilled) return value;
    std::lock_guard lock(mutex_);
    const auto it = more_.find({k.lo, k.hi});
    return it == more_.end() ? 0 : it->second;
  }
}

void PrivateData::BeginWrite() {
  // The entries are stored with release, which keeps this store before each of them.
  version_.store(version_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void PrivateData::EndWrite() {
  version_.store(version_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void PrivateData::Set(const uint8_t guid[16], uint64_t value) {
  const Key k = KeyOf(guid);
  std::lock_guard lock(mutex_);
  const uint32_t n = count_.load(std::memory_order_relaxed);
  uint32_t at = n;
  for (uint32_t i = 0; i < n; ++i)
    if (entries_[i].lo.load(std::memory_order_relaxed) == k.lo &&
        entries_[i].hi.load(std::memory_order_relaxed) == k.hi) {
      at = i;
      break;
    }
  if (at < n) {
    BeginWrite();
    if (value != 0) {
      entries_[at].value.store(value, std::memory_order_release);
    } else {
      // The last entry moves into the gap, so that the used entries stay the first ones.
      const Entry& last = entries_[n - 1];
      entries_[at].lo.store(last.lo.load(std::memory_order_relaxed), std::memory_order_release);
      entries_[at].hi.store(last.hi.load(std::memory_order_relaxed), std::memory_order_release);
      entries_[at].value.store(last.value.load(std::memory_order_relaxed), std::memory_order_release);
      count_.store(n - 1, std::memory_order_release);
    }
    EndWrite();
    return;
  }
  const std::array<uint64_t, 2> map_key{k.lo, k.hi};
  if (value == 0) {
    more_.erase(map_key);
  } else if (n < kInline && more_.empty()) {
    BeginWrite();
    entries_[n].lo.store(k.lo, std::memory_order_release);
    entries_[n].hi.store(k.hi, std::memory_order_release);
    entries_[n].value.store(value, std::memory_order_release);
    count_.store(n + 1, std::memory_order_release);
    EndWrite();
    return;
  } else {
    more_[map_key] = value;
  }
  BeginWrite();
  spilled_.store(!more_.empty(), std::memory_order_release);
  EndWrite();
}

size_t PrivateData::size() const {
  std::lock_guard lock(mutex_);
  return count_.load(std::memory_order_relaxed) + more_.size();
}

}  // namespace talvex::sim
