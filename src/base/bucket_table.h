// The unordered set and map of shared records: 64 bytes, the same layout in every module.
// A bucket array of node chains with nodes on the process heap; 8 buckets at the first
// insert, doubled whenever an insert would pass the maximum load factor of 1.0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

#include "base/hash.h"
#include "base/heap.h"

namespace talvex::base {

namespace detail {

// One link of a bucket's chain. With no extra arguments the value is value-initialised, so an
// integer starts at 0.
template <class Key, class Value>
struct BucketNode {
  template <class... Args>
  explicit BucketNode(const Key& k, Args&&... args) : key(k), value(std::forward<Args>(args)...) {}
  BucketNode* next = nullptr;
  Key key;
  Value value;
};

// The set's node needs its own form, because a member of type void cannot be declared.
template <class Key>
struct BucketNode<Key, void> {
  explicit BucketNode(const Key& k) : key(k) {}
  BucketNode* next = nullptr;
  Key key;
};

template <class Key, class Value, class KeyHash, class KeyEqual>
class BucketTable {
 public:
  using node_type = BucketNode<Key, Value>;
  using size_type = std::size_t;
  // The functors are built afresh at each use, so one with state would lose it, and the record has
  // no field to keep it in.
  static_assert(std::is_empty_v<KeyHash> && std::is_empty_v<KeyEqual>, "no state outside the fixed layout");

  static constexpr std::uint64_t kInitialBuckets = 8;

  constexpr BucketTable() noexcept = default;
  // Inserts the other table's nodes one by one, so the copy grows from its own first buckets and
  // may end with a different bucket count and chain order.
  BucketTable(const BucketTable& other) : max_load_factor_(other.max_load_factor_) {
    try {
      other.ForEachNode([this](const node_type& n) { CopyNode(n); });
    } catch (...) {
      // A constructor that throws gets no destructor call, so the nodes copied so far must be
      // freed here.
      Release();
      throw;
    }
  }
  BucketTable(BucketTable&& other) noexcept { Steal(other); }
  ~BucketTable() { Release(); }
  BucketTable& operator=(const BucketTable& other) {
    if (this != &other) {
      // The copy is finished before anything here changes, so a failed allocation leaves this
      // table as it was; after the swap the copy's destructor frees the old nodes.
      BucketTable copy(other);
      swap(copy);
    }
    return *this;
  }
  BucketTable& operator=(BucketTable&& other) noexcept {
    if (this != &other) {
      Release();
      Steal(other);
    }
    return *this;
  }

  size_type size() const noexcept { return static_cast<size_type>(size_); }
  bool empty() const noexcept { return size_ == 0; }
  size_type bucket_count() const noexcept { return static_cast<size_type>(bucket_count_); }
  float max_load_factor() const noexcept { return max_load_factor_; }

  bool contains(const Key& key) const { return FindNode(key) != nullptr; }

  bool erase(const Key& key) {
    if (bucket_count_ == 0) return false;
    // Points at the pointer that leads to the node, be it the bucket head or a previous node's
    // next, so unlinking the first node needs no separate case.
    node_type** link = &buckets_[Bucket(KeyHash()(key))];
    for (; *link != nullptr; link = &(*link)->next) {
      if (KeyEqual()((*link)->key, key)) {
        node_type* node = *link;
        *link = node->next;
        HeapDelete(node);
        --size_;
        return true;
      }
    }
    return false;
  }

  // Destroys the nodes but keeps the bucket array, so refilling up to the same size needs no new
  // array.
  void clear() noexcept {
    for (std::uint64_t b = 0; b < bucket_count_; ++b) {
      // The exchange moves n on to the next node before the current one is destroyed, so freed
      // memory is not read.
      for (node_type* n = buckets_[b]; n != nullptr;) HeapDelete(std::exchange(n, n->next));
      buckets_[b] = nullptr;
    }
    size_ = 0;
  }

  void swap(BucketTable& other) noexcept {
    std::swap(buckets_, other.buckets_);
    std::swap(bucket_count_, other.bucket_count_);
    std::swap(size_, other.size_);
    std::swap(max_load_factor_, other.max_load_factor_);
  }

  // The callback must not erase the node it is given, since its next pointer is read after the
  // call. It must not insert either: growth relinks the chains, and nodes could be skipped or
  // visited twice.
  template <class Fn>
  void ForEachNode(Fn fn) const {
    for (std::uint64_t b = 0; b < bucket_count_; ++b)
      for (node_type* n = buckets_[b]; n != nullptr; n = n->next) fn(static_cast<const node_type&>(*n));
  }
  template <class Fn>
  void ForEachNode(Fn fn) {
    for (std::uint64_t b = 0; b < bucket_count_; ++b)
      for (node_type* n = buckets_[b]; n != nullptr; n = n->next) fn(*n);
  }

 protected:
  node_type* FindNode(const Key& key) const {
    // With no buckets the mask would be 0 - 1, all bits set, and the index would go through a null
    // array.
    if (bucket_count_ == 0) return nullptr;
    for (node_type* n = buckets_[Bucket(KeyHash()(key))]; n != nullptr; n = n->next)
      if (KeyEqual()(n->key, key)) return n;
    return nullptr;
  }

  // The key's node, made from (key, args) when missing; the flag tells whether it was made.
  template <class... Args>
  std::pair<node_type*, bool> Emplace(const Key& key, Args&&... args) {
    // The lookup comes before any growth, so an existing key costs no allocation and its value
    // stays as it is, with the arguments unused.
    if (node_type* n = FindNode(key)) return {n, false};
    // At the default load factor, 8 buckets take 8 nodes; the ninth insert finds 9 > 8 * 1.0 and
    // doubles the array to 16 first.
    if (bucket_count_ == 0)
      Rebucket(kInitialBuckets);
    else if (static_cast<float>(size_ + 1) > static_cast<float>(bucket_count_) * max_load_factor_)
      Rebucket(bucket_count_ * 2);
    // If this throws, nothing has been linked or counted yet, so the contents are unchanged,
    // though the bucket array may already have grown.
    node_type* node = HeapNew<node_type>(key, std::forward<Args>(args)...);
    // The bucket must be worked out after a possible Rebucket, because the mask changes with the
    // count.
    node_type*& head = buckets_[Bucket(KeyHash()(key))];
    node->next = head;
    head = node;
    ++size_;
    return {node, true};
  }

 private:
  // The mask equals a modulo only while the count is a power of two, which starting at 8 and
  // doubling ensures. Hash 29 falls in bucket 5 of 8 and in bucket 13 of 16.
  std::uint64_t Bucket(std::uint64_t h) const { return h & (bucket_count_ - 1); }

  void CopyNode(const node_type& n) {
    if constexpr (std::is_void_v<Value>)
      Emplace(n.key);
    else
      Emplace(n.key, n.value);
  }

  // Relinks the existing nodes into a new array without moving them, so pointers to their values
  // survive growth.
  void Rebucket(std::uint64_t count) {
    // Allocated before any field changes, so a throw leaves the table intact. The block comes
    // zero-filled, which makes each new bucket an empty chain.
    auto** buckets = HeapAllocator<node_type*>().allocate(static_cast<std::size_t>(count));
    node_type** old = buckets_;
    const std::uint64_t old_count = bucket_count_;
    buckets_ = buckets;
    bucket_count_ = count;
    for (std::uint64_t b = 0; b < old_count; ++b) {
      for (node_type* n = old[b]; n != nullptr;) {
        // Saved first, because n->next is about to be overwritten with the new chain's head.
        node_type* next = n->next;
        node_type*& head = buckets_[Bucket(KeyHash()(n->key))];
        n->next = head;
        head = n;
        n = next;
      }
    }
    HeapRelease(old);
  }

  // Overwrites the fields without freeing them, so the caller must be a new table or have called
  // Release. The other table is left empty and can be filled again.
  void Steal(BucketTable& other) noexcept {
    buckets_ = std::exchange(other.buckets_, nullptr);
    bucket_count_ = std::exchange(other.bucket_count_, 0);
    size_ = std::exchange(other.size_, 0);
    max_load_factor_ = other.max_load_factor_;
  }

  void Release() noexcept {
    // Must run while the array and its count are still set, as it walks them to find the nodes; it
    // also zeroes the size.
    clear();
    HeapRelease(buckets_);
    buckets_ = nullptr;
    bucket_count_ = 0;
  }

  // Null exactly while bucket_count_ is 0; the first insert allocates it.
  node_type** buckets_ = nullptr;
  std::uint64_t bucket_count_ = 0;
  std::uint64_t size_ = 0;
  float max_load_factor_ = 1.0f;
  // The reserved fields fill the record up to its fixed 64 bytes: 24 for the pointer and counts, 8
  // for the factor and this field, 32 for the array.
  std::uint32_t reserved0_ = 0;
  std::uint64_t reserved_[4] = {};
};

}  // namespace detail

// Set of keys.
template <class Key, class KeyHash = Hash<Key>, class KeyEqual = std::equal_to<Key>>
class BucketSet : public detail::BucketTable<Key, void, KeyHash, KeyEqual> {
  using Base = detail::BucketTable<Key, void, KeyHash, KeyEqual>;

 public:
  // True when the key was not there before.
  bool insert(const Key& key) { return Base::Emplace(key).second; }

  // Keys are passed as const, since a changed key would sit in the wrong bucket.
  template <class Fn>
  void for_each(Fn fn) const {
    Base::ForEachNode([&](const typename Base::node_type& n) { fn(n.key); });
  }
};

// Map from key to value.
template <class Key, class Value, class KeyHash = Hash<Key>, class KeyEqual = std::equal_to<Key>>
class BucketMap : public detail::BucketTable<Key, Value, KeyHash, KeyEqual> {
  using Base = detail::BucketTable<Key, Value, KeyHash, KeyEqual>;

 public:
  // The pointer stays valid until the key is erased or the table is cleared, replaced or
  // destroyed.
  Value* find(const Key& key) {
    auto* n = Base::FindNode(key);
    return n == nullptr ? nullptr : &n->value;
  }
  const Value* find(const Key& key) const { return const_cast<BucketMap*>(this)->find(key); }

  template <class... Args>
  std::pair<Value*, bool> try_emplace(const Key& key, Args&&... args) {
    auto [n, made] = Base::Emplace(key, std::forward<Args>(args)...);
    return {&n->value, made};
  }
  // A missing key is inserted with a value-initialised value, so even a read through this operator
  // can allocate and throw.
  Value& operator[](const Key& key) { return *try_emplace(key).first; }

  template <class Fn>
  void for_each(Fn fn) {
    Base::ForEachNode([&](typename Base::node_type& n) { fn(static_cast<const Key&>(n.key), n.value); });
  }
  template <class Fn>
  void for_each(Fn fn) const {
    Base::ForEachNode([&](const typename Base::node_type& n) { fn(n.key, n.value); });
  }
};

}  // namespace talvex::base
