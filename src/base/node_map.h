// The node hash map of shared records: 48 bytes, the same layout in every module. Its slots
// hold pointers to nodes (the key, then the value) on the process heap; a node never moves
// while it is in the map, so a value's address stays valid until its key is erased.
//
// Open addressing with linear probing. Beside the slots runs one control byte per slot:
// 0 empty, or 0x80 with seven bits of the hash, which rules out most other keys without
// touching their nodes. At most 3/4 of the slots are in use. An erase shifts the rest of
// its probe run back, so no erased markers pile up and lengthen the probes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "base/hash.h"
#include "base/heap.h"

namespace talvex::base {

// A node: the key, then the value at its natural offset, or at `ValueOffset` bytes into
// the node when a record asks for one.
template <class Key, class Value, std::size_t ValueOffset = 0>
struct MapNode {
  static_assert(ValueOffset > sizeof(Key) && ValueOffset % alignof(Value) == 0);
  template <class... Args>
  explicit MapNode(const Key& k, Args&&... args) : key(k), value(std::forward<Args>(args)...) {}
  Key key;
  unsigned char padding[ValueOffset - sizeof(Key)] = {};
  Value value;
};

template <class Key, class Value>
struct MapNode<Key, Value, 0> {
  template <class... Args>
  explicit MapNode(const Key& k, Args&&... args) : key(k), value(std::forward<Args>(args)...) {}
  Key key;
  Value value;
};

template <class Key, class Value, class KeyHash = Hash<Key>, class KeyEqual = std::equal_to<Key>,
          std::size_t ValueOffset = 0>
class NodeMap {
 public:
  using key_type = Key;
  using mapped_type = Value;
  using node_type = MapNode<Key, Value, ValueOffset>;
  using size_type = std::size_t;
  static_assert(std::is_empty_v<KeyHash> && std::is_empty_v<KeyEqual>, "no state outside the fixed layout");

  constexpr NodeMap() noexcept = default;
  NodeMap(const NodeMap& other) {
    try {
      CopyFrom(other);
    } catch (...) {
      Release();
      throw;
    }
  }
  NodeMap(NodeMap&& other) noexcept { Steal(other); }
  ~NodeMap() { Release(); }
  NodeMap& operator=(const NodeMap& other) {
    if (this != &other) {
      NodeMap copy(other);
      swap(copy);
    }
    return *this;
  }
  NodeMap& operator=(NodeMap&& other) noexcept {
    if (this != &other) {
      Release();
      Steal(other);
    }
    return *this;
  }

  size_type size() const noexcept { return static_cast<size_type>(size_); }
  bool empty() const noexcept { return size_ == 0; }
  size_type capacity() const noexcept { return static_cast<size_type>(capacity_); }

  static std::uint64_t HashOf(const Key& key) { return KeyHash()(key); }

  Value* find(const Key& key) { return FindHashed(key, HashOf(key)); }
  const Value* find(const Key& key) const { return const_cast<NodeMap*>(this)->find(key); }
  bool contains(const Key& key) const { return find(key) != nullptr; }

  // The same, for a caller that has the key's hash already.
  Value* FindHashed(const Key& key, std::uint64_t h) {
    node_type* node = FindNode(key, h);
    return node == nullptr ? nullptr : &node->value;
  }

  // Makes a node from (key, args) unless the key is there; returns the value and whether
  // it was made. Throws std::bad_alloc when the heap has no room, leaving the map as it was.
  template <class... Args>
  std::pair<Value*, bool> try_emplace(const Key& key, Args&&... args) {
    return EmplaceHashed(key, HashOf(key), std::forward<Args>(args)...);
  }
  template <class... Args>
  std::pair<Value*, bool> emplace(const Key& key, Args&&... args) {
    return try_emplace(key, std::forward<Args>(args)...);
  }
  std::pair<Value*, bool> insert(const Key& key, const Value& value) { return try_emplace(key, value); }
  std::pair<Value*, bool> insert(const Key& key, Value&& value) { return try_emplace(key, std::move(value)); }
  Value& operator[](const Key& key) { return *try_emplace(key).first; }

  template <class... Args>
  std::pair<Value*, bool> EmplaceHashed(const Key& key, std::uint64_t h, Args&&... args) {
    std::size_t i = 0;
    if (FindOrPrepare(key, h, &i)) return {&slots_[i]->value, false};
    node_type* node = HeapNew<node_type>(key, std::forward<Args>(args)...);
    --growth_left_;
    ctrl_[i] = Tag(h);
    slots_[i] = node;
    ++size_;
    return {&node->value, true};
  }

  // A node made ahead of time, for a caller that links it under a lock with LinkHashed.
  template <class... Args>
  static node_type* MakeNode(const Key& key, Args&&... args) {
    return HeapNew<node_type>(key, std::forward<Args>(args)...);
  }
  static void DestroyNode(node_type* node) noexcept { HeapDelete(node); }

  // Links `node` unless its key is there already; returns the value in the map and whether
  // the node went in (if not, it stays the caller's). Throws std::bad_alloc, with the node
  // not linked, when the slots cannot grow.
  std::pair<Value*, bool> LinkHashed(node_type* node, std::uint64_t h) {
    std::size_t i = 0;
    if (FindOrPrepare(node->key, h, &i)) return {&slots_[i]->value, false};
    --growth_left_;
    ctrl_[i] = Tag(h);
    slots_[i] = node;
    ++size_;
    return {&node->value, true};
  }

  // Destroys the key's node; false when the key is not there.
  bool erase(const Key& key) { return EraseHashed(key, HashOf(key)); }
  bool EraseHashed(const Key& key, std::uint64_t h) {
    node_type* node = ExtractHashed(key, h);
    HeapDelete(node);
    return node != nullptr;
  }

  // Takes the key's node out of the map and hands it over, or null when the key is not
  // there: for a caller that destroys it after releasing a lock.
  node_type* ExtractHashed(const Key& key, std::uint64_t h) {
    std::size_t i = 0;
    if (!Locate(key, h, &i)) return nullptr;
    node_type* node = slots_[i];
    Unlink(i);
    return node;
  }

  // Destroys every node for which pred(key, value) holds; returns how many went.
  template <class Pred>
  size_type erase_if(Pred pred) {
    size_type erased = 0;
    if (size_ == 0) return 0;
    // Walk the ring once, starting after an empty slot: an erase shifts back only nodes of
    // the run that follows it, which are still ahead, so no node is looked at twice.
    std::size_t start = 0;
    while (start < capacity_ && IsFull(ctrl_[start])) ++start;  // the table is never full
    for (std::size_t step = 0; step < capacity_;) {
      const std::size_t i = (start + 1 + step) % capacity_;
      if (IsFull(ctrl_[i]) && pred(static_cast<const Key&>(slots_[i]->key), slots_[i]->value)) {
        // The slot may now hold a node shifted back from further on: look at it again.
        EraseAt(i);
        ++erased;
      } else {
        ++step;
      }
    }
    return erased;
  }

  // Calls fn(key, value) for every node, in slot order.
  template <class Fn>
  void for_each(Fn fn) {
    for (std::size_t i = 0; i < capacity_; ++i)
      if (IsFull(ctrl_[i])) fn(static_cast<const Key&>(slots_[i]->key), slots_[i]->value);
  }
  template <class Fn>
  void for_each(Fn fn) const {
    for (std::size_t i = 0; i < capacity_; ++i)
      if (IsFull(ctrl_[i]))
        fn(static_cast<const Key&>(slots_[i]->key), static_cast<const Value&>(slots_[i]->value));
  }

  // Destroys every node and keeps the slots.
  void clear() noexcept {
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (IsFull(ctrl_[i])) HeapDelete(slots_[i]);
      slots_[i] = nullptr;
      ctrl_[i] = kEmpty;
    }
    size_ = 0;
    growth_left_ = Usable(capacity_);
  }

  // Room for `n` keys without growing again. Throws std::bad_alloc, leaving the map as it
  // was, when no slot table could hold them.
  void reserve(size_type n) {
    if (n > Usable(MaxCapacity())) throw std::bad_alloc();
    std::uint64_t capacity = kMinCapacity;
    while (Usable(capacity) < n) capacity *= 2;
    if (capacity > capacity_) Rehash(capacity);
  }

  void swap(NodeMap& other) noexcept {
    std::swap(ctrl_, other.ctrl_);
    std::swap(slots_, other.slots_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(growth_left_, other.growth_left_);
  }

  // Iteration over the nodes (key, value), in slot order.
  template <class Node>
  class Iterator {
   public:
    Iterator(const NodeMap* map, std::size_t i) : map_(map), i_(i) { Skip(); }
    Node& operator*() const { return *map_->slots_[i_]; }
    Node* operator->() const { return map_->slots_[i_]; }
    Iterator& operator++() {
      ++i_;
      Skip();
      return *this;
    }
    bool operator==(const Iterator& other) const { return i_ == other.i_; }

   private:
    void Skip() {
      while (i_ < map_->capacity_ && !IsFull(map_->ctrl_[i_])) ++i_;
    }
    const NodeMap* map_;
    std::size_t i_;
  };
  Iterator<node_type> begin() { return {this, 0}; }
  Iterator<node_type> end() { return {this, static_cast<std::size_t>(capacity_)}; }
  Iterator<const node_type> begin() const { return {this, 0}; }
  Iterator<const node_type> end() const { return {this, static_cast<std::size_t>(capacity_)}; }

 private:
  static constexpr std::uint8_t kEmpty = 0;
  static constexpr std::uint64_t kMinCapacity = 8;
  static constexpr std::size_t kSlotBytes = sizeof(node_type*) + 1;
  // The largest slot count whose table's size in bytes fits a size_t; doubling past it
  // would wrap the count or the size.
  static constexpr std::uint64_t MaxCapacity() {
    std::uint64_t capacity = kMinCapacity;
    while (capacity <= std::numeric_limits<std::size_t>::max() / kSlotBytes / 2) capacity *= 2;
    return capacity;
  }

  static constexpr bool IsFull(std::uint8_t c) { return (c & 0x80) != 0; }
  static constexpr std::uint8_t Tag(std::uint64_t h) { return static_cast<std::uint8_t>(0x80 | (h >> 57)); }
  static constexpr std::uint64_t Usable(std::uint64_t capacity) { return capacity - capacity / 4; }

  node_type* FindNode(const Key& key, std::uint64_t h) const {
    if (capacity_ == 0) return nullptr;
    const std::uint64_t mask = capacity_ - 1;
    const std::uint8_t tag = Tag(h);
    for (std::uint64_t i = h & mask;; i = (i + 1) & mask) {
      const std::uint8_t c = ctrl_[i];
      if (c == tag && KeyEqual()(slots_[i]->key, key)) return slots_[i];
      if (c == kEmpty) return nullptr;
    }
  }

  bool Locate(const Key& key, std::uint64_t h, std::size_t* index) const {
    if (capacity_ == 0) return false;
    const std::uint64_t mask = capacity_ - 1;
    const std::uint8_t tag = Tag(h);
    for (std::uint64_t i = h & mask;; i = (i + 1) & mask) {
      const std::uint8_t c = ctrl_[i];
      if (c == tag && KeyEqual()(slots_[i]->key, key)) {
        *index = static_cast<std::size_t>(i);
        return true;
      }
      if (c == kEmpty) return false;
    }
  }

  // True with the key's slot in *index, or false with the slot a new node of it goes to.
  bool FindOrPrepare(const Key& key, std::uint64_t h, std::size_t* index) {
    if (capacity_ == 0) Rehash(kMinCapacity);
    const std::uint64_t mask = capacity_ - 1;
    const std::uint8_t tag = Tag(h);
    std::uint64_t i = h & mask;
    for (;; i = (i + 1) & mask) {
      const std::uint8_t c = ctrl_[i];
      if (c == tag && KeyEqual()(slots_[i]->key, key)) {
        *index = static_cast<std::size_t>(i);
        return true;
      }
      if (c == kEmpty) break;
    }
    if (growth_left_ == 0) {
      Rehash(capacity_ * 2);
      i = FirstFree(h);
    }
    *index = static_cast<std::size_t>(i);
    return false;
  }

  std::uint64_t FirstFree(std::uint64_t h) const {
    const std::uint64_t mask = capacity_ - 1;
    std::uint64_t i = h & mask;
    while (IsFull(ctrl_[i])) i = (i + 1) & mask;
    return i;
  }

  // Destroys the node of slot i. Unlink frees the slot and moves back each later node of the
  // run that may take it, so that every node stays reachable from its home slot.
  void EraseAt(std::size_t i) noexcept {
    HeapDelete(slots_[i]);
    Unlink(i);
  }

  void Unlink(std::size_t i) noexcept {
    const std::uint64_t mask = capacity_ - 1;
    std::uint64_t hole = i;
    for (std::uint64_t j = (hole + 1) & mask; IsFull(ctrl_[j]); j = (j + 1) & mask) {
      const std::uint64_t home = HashOf(slots_[j]->key) & mask;
      // The node at j may fill the hole when its home is not in the cyclic range (hole, j].
      if (((j - home) & mask) >= ((j - hole) & mask)) {
        ctrl_[hole] = ctrl_[j];
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    ctrl_[hole] = kEmpty;
    slots_[hole] = nullptr;
    ++growth_left_;
    --size_;
  }

  // Moves the node pointers into `capacity` new slots; the nodes stay where they are.
  void Rehash(std::uint64_t capacity) {
    if (capacity > MaxCapacity()) throw std::bad_alloc();
    void* block = TryHeapAllocate(static_cast<std::size_t>(capacity * kSlotBytes));
    if (block == nullptr) throw std::bad_alloc();
    node_type** old_slots = slots_;
    std::uint8_t* old_ctrl = ctrl_;
    const std::uint64_t old_capacity = capacity_;
    slots_ = static_cast<node_type**>(block);
    ctrl_ = reinterpret_cast<std::uint8_t*>(slots_ + capacity);
    capacity_ = capacity;
    for (std::uint64_t j = 0; j < old_capacity; ++j) {
      if (!IsFull(old_ctrl[j])) continue;
      const std::uint64_t h = HashOf(old_slots[j]->key);
      const std::uint64_t i = FirstFree(h);
      ctrl_[i] = Tag(h);
      slots_[i] = old_slots[j];
    }
    growth_left_ = Usable(capacity_) - size_;
    HeapRelease(old_slots);
  }

  void CopyFrom(const NodeMap& other) {
    reserve(other.size());
    other.for_each([this](const Key& k, const Value& v) { try_emplace(k, v); });
  }

  void Steal(NodeMap& other) noexcept {
    ctrl_ = std::exchange(other.ctrl_, nullptr);
    slots_ = std::exchange(other.slots_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    growth_left_ = std::exchange(other.growth_left_, 0);
  }

  void Release() noexcept {
    for (std::size_t i = 0; i < capacity_; ++i)
      if (IsFull(ctrl_[i])) HeapDelete(slots_[i]);
    HeapRelease(slots_);
    ctrl_ = nullptr;
    slots_ = nullptr;
    size_ = capacity_ = growth_left_ = 0;
  }

  std::uint8_t* ctrl_ = nullptr;
  node_type** slots_ = nullptr;
  std::uint64_t size_ = 0;
  std::uint64_t capacity_ = 0;
  std::uint64_t growth_left_ = 0;
  std::uint64_t reserved_ = 0;
};

}  // namespace talvex::base
