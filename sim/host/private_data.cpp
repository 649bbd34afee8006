/*
 * Stores 64-bit values under 16-byte keys, a few inline and the rest in a map. Set changes both
 * under the mutex and brackets each change to the inline entries or the spill flag with the
 * version. Get scans the inline entries inside a versioned read, and takes the mutex only when the
 * key is not there and the flag says that the map holds keys. A key sits in one of the two places,
 * not both.
 */
#include "sim/host/private_data.h"

#include <cstring>

namespace talvex::sim {

PrivateData::Key PrivateData::KeyOf(const uint8_t guid[16]) {
  Key k;
  std::memcpy(&k.lo, guid, 8);
  std::memcpy(&k.hi, guid + 8, 8);
  return k;
}

uint64_t PrivateData::Get(const uint8_t guid[16]) const {
  const Key k = KeyOf(guid);
  // One consistent answer of the scan: the value, and whether a map lookup is still needed.
  struct Found {
    uint64_t value = 0;
    bool found = false;
    bool spilled = false;
  };
  const Found f = version_.Read([&] {
    Found r;
    const uint32_t n = count_.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < n && i < kInline; ++i) {
      const Entry& e = entries_[i];
      if (e.lo.load(std::memory_order_acquire) == k.lo && e.hi.load(std::memory_order_acquire) == k.hi) {
        r.value = e.value.load(std::memory_order_acquire);
        r.found = true;
        break;
      }
    }
    r.spilled = spilled_.load(std::memory_order_acquire);
    return r;
  });
  if (f.found || !f.spilled) return f.value;
  std::lock_guard lock(mutex_);
  const auto it = more_.find({k.lo, k.hi});
  return it == more_.end() ? 0 : it->second;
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
    version_.BeginWrite();
    if (value != 0) {
      entries_[at].value.store(value, std::memory_order_release);
    } else {
      // The last entry moves into the gap, so that the used entries stay the first ones.
      const Entry& last = entries_[n - 1];
      // When the removed entry is itself the last one, it is copied onto itself and only the count
      // drops.
      entries_[at].lo.store(last.lo.load(std::memory_order_relaxed), std::memory_order_release);
      entries_[at].hi.store(last.hi.load(std::memory_order_relaxed), std::memory_order_release);
      entries_[at].value.store(last.value.load(std::memory_order_relaxed), std::memory_order_release);
      count_.store(n - 1, std::memory_order_release);
    }
    version_.EndWrite();
    return;
  }
  // A new key goes inline only while the map is empty, since otherwise the map might hold it
  // already. With eight inline keys and one in the map, removing an inline key leaves seven, yet
  // the next new key still goes to the map.
  const std::array<uint64_t, 2> map_key{k.lo, k.hi};
  if (value == 0) {
    more_.erase(map_key);
  } else if (n < kInline && more_.empty()) {
    version_.BeginWrite();
    entries_[n].lo.store(k.lo, std::memory_order_release);
    entries_[n].hi.store(k.hi, std::memory_order_release);
    entries_[n].value.store(value, std::memory_order_release);
    count_.store(n + 1, std::memory_order_release);
    version_.EndWrite();
    return;
  } else {
    more_[map_key] = value;
  }
  version_.BeginWrite();
  spilled_.store(!more_.empty(), std::memory_order_release);
  version_.EndWrite();
}

size_t PrivateData::size() const {
  std::lock_guard lock(mutex_);
  return count_.load(std::memory_order_relaxed) + more_.size();
}

}  // namespace talvex::sim
