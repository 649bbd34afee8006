// The sharded map that holds the shared tables: 16 shards of 64 bytes, each its 8-byte
// reader-writer lock followed by a node map. A key's shard comes from bits 8-31 of its
// mixed hash, the slot within the shard from the low bits, so one hash serves both.
// Lookups take the shard's lock shared; inserts, updates and erases take it exclusively.
// Nodes live on the process heap and never move.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "base/hash.h"
#include "base/node_map.h"
#include "base/rw_lock.h"

namespace talvex::base {

template <class Key, class Value, class KeyHash = Hash<Key>, class KeyEqual = std::equal_to<Key>,
          std::size_t ValueOffset = 0>
class ShardedMap {
 public:
  using Table = NodeMap<Key, Value, KeyHash, KeyEqual, ValueOffset>;
  static constexpr std::size_t kShards = 16;

  struct Shard {
    RwLock lock;
    Table table;
    std::uint64_t reserved = 0;
  };
  static_assert(sizeof(Shard) == 64);

  constexpr ShardedMap() noexcept = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;
  // A move takes the other map's tables and leaves it empty; the locks are not moved, each
  // map keeps its own, free in a new map. Neither map may be in use by another thread: a
  // map that is the value of an outer record moves under that record's lock.
  ShardedMap(ShardedMap&& other) noexcept {
    for (std::size_t i = 0; i < kShards; ++i) shards_[i].table = std::move(other.shards_[i].table);
  }
  ShardedMap& operator=(ShardedMap&& other) noexcept {
    if (this != &other)
      for (std::size_t i = 0; i < kShards; ++i) shards_[i].table = std::move(other.shards_[i].table);
    return *this;
  }

  static std::uint64_t HashOf(const Key& key) { return KeyHash()(key); }
  Shard& shard(std::size_t i) { return shards_[i]; }
  Shard& ShardOf(const Key& key) { return shards_[ShardIndex(HashOf(key))]; }

  // The value's address, looked up under the shared lock. It stays valid until the key is
  // erased; reading or changing the value afterwards is the caller's to guard.
  Value* find(const Key& key) {
    const std::uint64_t h = HashOf(key);
    Shard& s = shards_[ShardIndex(h)];
    SharedLock lock(s.lock);
    return s.table.FindHashed(key, h);
  }
  bool contains(const Key& key) { return find(key) != nullptr; }

  // Lookups and changes without the shard's lock, for a map that its users guard as a
  // whole (an outer lock, or changes made only while nothing reads it).
  Value* FindUnlocked(const Key& key) {
    const std::uint64_t h = HashOf(key);
    return shards_[ShardIndex(h)].table.FindHashed(key, h);
  }
  template <class... Args>
  std::pair<Value*, bool> TryEmplaceUnlocked(const Key& key, Args&&... args) {
    const std::uint64_t h = HashOf(key);
    return shards_[ShardIndex(h)].table.EmplaceHashed(key, h, std::forward<Args>(args)...);
  }
  bool EraseUnlocked(const Key& key) {
    const std::uint64_t h = HashOf(key);
    return shards_[ShardIndex(h)].table.EraseHashed(key, h);
  }
  template <class Fn>
  void ForEachUnlocked(Fn fn) {
    for (Shard& s : shards_) s.table.for_each(fn);
  }
  template <class Pred>
  std::size_t EraseIfUnlocked(Pred pred) {
    std::size_t erased = 0;
    for (Shard& s : shards_) erased += s.table.erase_if(pred);
    return erased;
  }

  template <class... Args>
  std::pair<Value*, bool> try_emplace(const Key& key, Args&&... args) {
    const std::uint64_t h = HashOf(key);
    Shard& s = shards_[ShardIndex(h)];
    ExclusiveLock lock(s.lock);
    return s.table.EmplaceHashed(key, h, std::forward<Args>(args)...);
  }
  // Builds the node before taking the lock, so that the shard is held only to link it; a
  // node whose key is there already is destroyed again after the lock is released.
  template <class... Args>
  std::pair<Value*, bool> emplace(const Key& key, Args&&... args) {
    const std::uint64_t h = HashOf(key);
    Shard& s = shards_[ShardIndex(h)];
    typename Table::node_type* node = Table::MakeNode(key, std::forward<Args>(args)...);
    std::pair<Value*, bool> result{nullptr, false};
    try {
      ExclusiveLock lock(s.lock);
      result = s.table.LinkHashed(node, h);
    } catch (...) {
      Table::DestroyNode(node);
      throw;
    }
    if (!result.second) Table::DestroyNode(node);
    return result;
  }
  std::pair<Value*, bool> insert(const Key& key, const Value& value) { return emplace(key, value); }
  std::pair<Value*, bool> insert(const Key& key, Value&& value) { return emplace(key, std::move(value)); }

  bool erase(const Key& key) {
    const std::uint64_t h = HashOf(key);
    Shard& s = shards_[ShardIndex(h)];
    typename Table::node_type* node = nullptr;
    {
      ExclusiveLock lock(s.lock);
      node = s.table.ExtractHashed(key, h);
    }
    // Destroyed after the lock is released, so readers of the shard do not wait for the heap.
    Table::DestroyNode(node);
    return node != nullptr;
  }

  // Runs fn(value) on the key's record while its shard stays locked shared; false when
  // the key is not there.
  template <class Fn>
  bool if_contains(const Key& key, Fn&& fn) {
    const std::uint64_t h = HashOf(key);
    Shard& s = shards_[ShardIndex(h)];
    SharedLock lock(s.lock);
    const Value* v = s.table.FindHashed(key, h);
    if (v == nullptr) return false;
    fn(*v);
    return true;
  }

  // Runs fn(value) on the key's record while its shard stays locked exclusively.
  template <class Fn>
  bool modify_if(const Key& key, Fn&& fn) {
    const std::uint64_t h = HashOf(key);
    Shard& s = shards_[ShardIndex(h)];
    ExclusiveLock lock(s.lock);
    Value* v = s.table.FindHashed(key, h);
    if (v == nullptr) return false;
    fn(*v);
    return true;
  }

  // Runs fn(table) on the key's shard under its lock, shared or exclusive, and returns
  // what fn returns: for a lookup and a change that must see one state of the shard.
  template <class Fn>
  decltype(auto) WithShardShared(const Key& key, Fn&& fn) {
    Shard& s = ShardOf(key);
    SharedLock lock(s.lock);
    return fn(static_cast<const Table&>(s.table));
  }
  template <class Fn>
  decltype(auto) WithShardExclusive(const Key& key, Fn&& fn) {
    Shard& s = ShardOf(key);
    ExclusiveLock lock(s.lock);
    return fn(s.table);
  }

  // Calls fn(key, value) for every record, one shard at a time under its shared lock.
  template <class Fn>
  void for_each(Fn fn) {
    for (Shard& s : shards_) {
      SharedLock lock(s.lock);
      static_cast<const Table&>(s.table).for_each(fn);
    }
  }
  // The same with each shard locked exclusively, so that fn may change the values.
  template <class Fn>
  void for_each_exclusive(Fn fn) {
    for (Shard& s : shards_) {
      ExclusiveLock lock(s.lock);
      s.table.for_each(fn);
    }
  }
  // Erases every record for which pred(key, value) holds; returns how many went.
  template <class Pred>
  std::size_t erase_if(Pred pred) {
    std::size_t erased = 0;
    for (Shard& s : shards_) {
      ExclusiveLock lock(s.lock);
      erased += s.table.erase_if(pred);
    }
    return erased;
  }

  std::size_t size() {
    std::size_t n = 0;
    for (Shard& s : shards_) {
      SharedLock lock(s.lock);
      n += s.table.size();
    }
    return n;
  }

  void clear() {
    for (Shard& s : shards_) {
      ExclusiveLock lock(s.lock);
      s.table.clear();
    }
  }

  // Room for `n` records in all, spread over the shards.
  void reserve(std::size_t n) {
    for (Shard& s : shards_) {
      ExclusiveLock lock(s.lock);
      s.table.reserve((n + kShards - 1) / kShards);
    }
  }

 private:
  std::array<Shard, kShards> shards_{};
};

}  // namespace talvex::base
