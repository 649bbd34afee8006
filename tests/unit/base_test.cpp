// The building blocks of the shared records: lock, process-heap allocation, the
// fixed-layout containers and the sharded map.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/bucket_table.h"
#include "base/hash.h"
#include "base/heap.h"
#include "base/node_map.h"
#include "base/rw_lock.h"
#include "base/sharded_map.h"
#include "base/vector.h"
#include "sim/process/process.h"

namespace talvex::base {
namespace {

using sim::Process;

class BaseTest : public ::testing::Test {
 protected:
  void TearDown() override { Process::Get().failures().ClearAll(); }
};

// An object of T placed in zero-filled memory without running its constructor, as a record
// of a payload that another module allocated looks before anything touches it.
template <class T>
T* FromZeroedMemory() {
  void* block = TryHeapAllocate(sizeof(T));
  return std::launder(static_cast<T*>(block));
}

template <class T>
std::uint64_t Word(const T& object, std::size_t i) {
  std::uint64_t w = 0;
  std::memcpy(&w, reinterpret_cast<const unsigned char*>(&object) + 8 * i, 8);
  return w;
}

TEST_F(BaseTest, LockInZeroedMemoryIsFree) {
  auto* lock = FromZeroedMemory<RwLock>();
  ASSERT_TRUE(lock->try_lock());
  EXPECT_FALSE(lock->try_lock());
  EXPECT_FALSE(lock->try_lock_shared());
  lock->unlock();
  ASSERT_TRUE(lock->try_lock_shared());
  EXPECT_TRUE(lock->try_lock_shared());
  EXPECT_FALSE(lock->try_lock());
  lock->unlock_shared();
  lock->unlock_shared();
  EXPECT_EQ(Word(*lock, 0), 0u);  // free again is all zero
  HeapRelease(lock);
}

// Writers keep two counters equal under the exclusive lock; readers must never see them
// differ, and everyone must get through (a lost wake-up hangs the test).
TEST_F(BaseTest, LockExcludesWritersFromReadersAndWakesWaiters) {
  RwLock lock;
  std::uint64_t a = 0, b = 0;
  std::atomic<int> torn{0};
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        ExclusiveLock hold(lock);
        ++a;
        ++b;
      }
    });
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        SharedLock hold(lock);
        if (a != b) torn.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, 4u * kRounds);
}

// A writer waits on a record's lock while a reader holds it; as soon as the writer has the
// lock it frees the record. The reader's release must be done with the lock word by then.
TEST_F(BaseTest, WriterMayFreeTheLockOnceTheLastReaderIsOut) {
  struct Record {
    RwLock lock;
  };
  struct Pair {
    std::atomic<Record*> record{nullptr};
    std::atomic<bool> read{false};
    std::atomic<bool> done{false};
  };
  constexpr std::uint64_t kWaitBit = 1ull << 62;
  constexpr int kPairs = 4;
  constexpr int kRounds = 4000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  Pair pairs[kPairs];
  std::vector<std::thread> threads;
  for (Pair& pair : pairs) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds && std::chrono::steady_clock::now() < deadline; ++i) {
        auto* r = new Record();
        pair.read.store(false);
        pair.record.store(r);
        while (!pair.read.load()) std::this_thread::yield();
        r->lock.lock();  // waits for the reader
        r->lock.unlock();
        delete r;
      }
      pair.done.store(true);
    });
    threads.emplace_back([&] {
      while (!pair.done.load()) {
        Record* r = pair.record.exchange(nullptr);
        if (r == nullptr) {
          std::this_thread::yield();
          continue;
        }
        r->lock.lock_shared();
        pair.read.store(true);
        // Out again once the writer waits.
        std::atomic_ref<std::uint64_t> word(*reinterpret_cast<std::uint64_t*>(&r->lock));
        while ((word.load() & kWaitBit) == 0) {
        }
        r->lock.unlock_shared();
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST_F(BaseTest, HeapAllocatorFailures) {
  HeapAllocator<std::uint64_t> alloc;
  EXPECT_THROW(alloc.allocate(SIZE_MAX / 4), std::bad_array_new_length);
  Process::Get().failures().heap_alloc.Arm(1);
  EXPECT_THROW(alloc.allocate(4), std::bad_alloc);
  Process::Get().failures().heap_alloc.Arm(1);
  EXPECT_EQ(TryHeapNew<std::uint64_t>(), nullptr);

  const std::size_t before = Process::Get().LiveHeapBlocks();
  std::uint64_t* p = alloc.allocate(16);
  EXPECT_EQ(Process::Get().LiveHeapBlocks(), before + 1);  // from the process heap
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], 0u);        // zero-filled
  alloc.deallocate(p, 16);
  EXPECT_EQ(Process::Get().LiveHeapBlocks(), before);
}

// Threads allocating at once: an armed failure fails exactly as many calls as it was armed
// for, never more, and never turns into a failure of every call.
TEST_F(BaseTest, ArmedHeapFailuresFailExactlyThatManyCallsAcrossThreads) {
  struct Case {
    int times, skip;
  };
  constexpr Case kCases[] = {{1, 0}, {2, 0}, {1, 3}, {3, 5}};
  constexpr int kThreads = 8;
  constexpr int kCalls = 16;
  for (int round = 0; round < 40; ++round) {
    const Case& c = kCases[round % std::size(kCases)];
    Process::Get().failures().heap_alloc.Arm(c.times, c.skip);
    std::atomic<int> ready{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        for (int i = 0; i < kCalls; ++i) {
          void* block = TryHeapAllocate(8);
          if (block == nullptr)
            failed.fetch_add(1);
          else
            HeapRelease(block);
        }
      });
    for (auto& t : threads) t.join();
    ASSERT_EQ(failed.load(), c.times) << "round " << round << ": armed " << c.times << " after " << c.skip;
  }
}

TEST_F(BaseTest, VectorIsThreePointersOverTheProcessHeap) {
  Vector<std::uint32_t> v;
  for (std::uint32_t i = 0; i < 5; ++i) v.push_back(i);
  EXPECT_EQ(Word(v, 0), reinterpret_cast<std::uintptr_t>(v.data()));
  EXPECT_EQ(Word(v, 1), reinterpret_cast<std::uintptr_t>(v.data() + v.size()));
  EXPECT_EQ(Word(v, 2), reinterpret_cast<std::uintptr_t>(v.data() + v.capacity()));
  EXPECT_GE(v.capacity(), 5u);

  Vector<std::uint32_t> copy = v;
  v.push_back(3);
  v.push_back(3);
  EXPECT_EQ(EraseValue(v, 3u), 3u);
  EXPECT_EQ(v, (Vector<std::uint32_t>{0, 1, 2, 4}));
  EXPECT_EQ(copy, (Vector<std::uint32_t>{0, 1, 2, 3, 4}));  // a deep copy

  Vector<std::uint32_t> moved = std::move(copy);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(moved.size(), 5u);
  moved.resize(2);
  EXPECT_EQ(moved, (Vector<std::uint32_t>{0, 1}));

  // A failed growth throws and leaves the vector as it was.
  Vector<std::uint32_t> full{1, 2, 3, 4};
  ASSERT_EQ(full.size(), full.capacity());
  Process::Get().failures().heap_alloc.Arm(1);
  EXPECT_THROW(full.push_back(5), std::bad_alloc);
  EXPECT_EQ(full, (Vector<std::uint32_t>{1, 2, 3, 4}));

  // An argument that lives in the vector survives the growth.
  Vector<Vector<std::uint32_t>> nested;
  nested.push_back(Vector<std::uint32_t>{7});
  for (int i = 0; i < 8; ++i) nested.push_back(nested[0]);
  EXPECT_EQ(nested.back(), (Vector<std::uint32_t>{7}));
}

// The key of the pipeline-layout descriptor map: 12 bytes, a 20-byte node with its value.
struct LocationKey {
  std::uint32_t type, reg, space;
  bool operator==(const LocationKey&) const = default;
};
struct LocationHash {
  std::uint64_t operator()(const LocationKey& k) const {
    return Mix(k.type * 0x32348C9Dull + k.reg * 0x37DA1FB9ull + k.space * 0xC54622FDull);
  }
};
struct Location {
  std::uint32_t param, binding;
};

static_assert(sizeof(NodeMap<std::uint64_t, std::uint64_t>) == 48);
static_assert(sizeof(NodeMap<LocationKey, Location, LocationHash>::node_type) == 20);
static_assert(sizeof(BucketSet<std::uint64_t>) == 64);
static_assert(sizeof(BucketMap<std::uint64_t, Vector<int>>) == 64);
static_assert(sizeof(ShardedMap<std::uint64_t, std::uint64_t>) == 1024);
static_assert(sizeof(ShardedMap<std::uint64_t, std::uint64_t>::Shard) == 64);
using U64Shard = ShardedMap<std::uint64_t, std::uint64_t>::Shard;
static_assert(offsetof(U64Shard, lock) == 0);
// A layout's descriptor tables: the device and a vector, 8 bytes into a 40-byte node.
struct LayoutTables {
  void* device;
  Vector<std::uint64_t> tables;
};
using LayoutTablesNode = ShardedMap<std::uint64_t, LayoutTables>::Table::node_type;
static_assert(sizeof(LayoutTablesNode) == 40 && offsetof(LayoutTablesNode, value) == 8);
// A sharded map held 64 bytes into its node, after an 8-byte key.
struct Bindings {
  ShardedMap<std::uint32_t, Vector<int>> by_action;
  std::uint64_t generation;
};
using BindingsNode = NodeMap<std::uint64_t, Bindings, Hash<std::uint64_t>, std::equal_to<>, 64>::node_type;
static_assert(offsetof(BindingsNode, value) == 64 && sizeof(BindingsNode) == 64 + 1032);

// Random finds, inserts and erases against std::unordered_map, through growth, erased
// slots and rebuilds; the nodes keep their addresses all along.
TEST_F(BaseTest, NodeMapAgreesWithAReferenceMapAndNodesNeverMove) {
  NodeMap<std::uint64_t, std::uint64_t> map;
  std::unordered_map<std::uint64_t, std::uint64_t> reference;
  std::map<std::uint64_t, const std::uint64_t*> addresses;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t key = rng() % 600;
    switch (rng() % 3) {
      case 0: {
        auto [v, made] = map.try_emplace(key, key * 3);
        EXPECT_EQ(made, reference.emplace(key, key * 3).second);
        if (made) addresses[key] = v;
        EXPECT_EQ(v, addresses[key]);
        break;
      }
      case 1:
        EXPECT_EQ(map.erase(key), reference.erase(key) == 1);
        addresses.erase(key);
        break;
      default: {
        const std::uint64_t* v = map.find(key);
        ASSERT_EQ(v != nullptr, reference.count(key) == 1);
        if (v != nullptr) {
          EXPECT_EQ(v, addresses[key]);
        }
      }
    }
  }
  EXPECT_EQ(map.size(), reference.size());
  std::size_t seen = 0;
  for (auto& node : map) {
    EXPECT_EQ(node.value, reference.at(node.key));
    ++seen;
  }
  EXPECT_EQ(seen, reference.size());

  NodeMap<std::uint64_t, std::uint64_t> copy = map;
  map.clear();
  EXPECT_EQ(copy.size(), reference.size());
  for (auto& [k, v] : reference) EXPECT_EQ(*copy.find(k), v);
  EXPECT_EQ(copy.erase_if([](std::uint64_t k, std::uint64_t) { return k % 2 == 0; }),
            static_cast<std::size_t>(std::count_if(reference.begin(), reference.end(),
                                                   [](auto& kv) { return kv.first % 2 == 0; })));
}

// Growing a vector with one of its own elements, and a predicate erase that may queue work
// per record: each must see what it was given exactly once.
TEST_F(BaseTest, ContainersTolerateAliasingAndVisitEachNodeOnce) {
  Vector<Vector<int>> rows;
  rows.push_back(Vector<int>{7, 8});
  rows.resize(40, rows[0]);  // the element is moved away by the growth it causes
  ASSERT_EQ(rows.size(), 40u);
  EXPECT_EQ(rows[39], (Vector<int>{7, 8}));

  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    NodeMap<std::uint64_t, std::uint64_t> map;
    std::mt19937_64 rng(seed);
    std::map<std::uint64_t, int> seen;
    for (int i = 0; i < 300; ++i) map.try_emplace(rng() % 5000, 0);
    const std::size_t before = map.size();
    std::size_t expected_erased = 0;
    map.for_each([&](std::uint64_t key, std::uint64_t&) { expected_erased += key % 2; });
    const std::size_t erased = map.erase_if([&](std::uint64_t key, std::uint64_t&) {
      ++seen[key];
      return key % 2 == 1;
    });
    EXPECT_EQ(erased, expected_erased);
    EXPECT_EQ(map.size(), before - erased);
    EXPECT_EQ(seen.size(), before);
    for (auto& [key, count] : seen) EXPECT_EQ(count, 1) << "key " << key << " seed " << seed;
  }
}

TEST_F(BaseTest, NodeMapInZeroedMemoryIsEmptyAndFailedGrowthChangesNothing) {
  auto* map = FromZeroedMemory<NodeMap<LocationKey, Location, LocationHash>>();
  EXPECT_TRUE(map->empty());
  EXPECT_EQ(map->find({1, 2, 3}), nullptr);
  for (std::uint32_t r = 0; r < 6; ++r) map->try_emplace({2, r, 50}, Location{r, r});
  ASSERT_EQ(map->capacity(), 8u);  // full: the next new key needs more slots
  Process::Get().failures().heap_alloc.Arm(1);
  EXPECT_THROW(map->try_emplace({2, 99, 50}, Location{}), std::bad_alloc);
  EXPECT_EQ(map->size(), 6u);
  EXPECT_EQ(map->find({2, 5, 50})->binding, 5u);
  EXPECT_EQ(map->find({2, 99, 50}), nullptr);
  map->~NodeMap();
  HeapRelease(map);
}

// An element whose copy throws part-way through a copy or a list: the elements built so far
// are destroyed and the storage goes back to the heap.
struct CopyLimited {
  static inline int live = 0;
  static inline int copies_left = 0;
  explicit CopyLimited(int v) : value(v) { ++live; }
  CopyLimited(const CopyLimited& other) : value(other.value) {
    if (copies_left-- == 0) throw std::runtime_error("copy refused");
    ++live;
  }
  ~CopyLimited() { --live; }
  int value;
};

TEST_F(BaseTest, VectorCopyThatThrowsLeavesNothingBehind) {
  Vector<CopyLimited> source;
  source.reserve(5);
  for (int i = 0; i < 5; ++i) source.emplace_back(i);
  struct Case {
    const char* how;
    int copies_before_throw;
  };
  for (const Case& c : {Case{"copy", 0}, Case{"copy", 3}, Case{"list", 0}, Case{"list", 2}}) {
    SCOPED_TRACE(std::string(c.how) + " after " + std::to_string(c.copies_before_throw));
    const int live = CopyLimited::live;
    const std::size_t blocks = Process::Get().LiveHeapBlocks();
    CopyLimited::copies_left = c.copies_before_throw;
    if (std::string(c.how) == "copy")
      EXPECT_THROW({ Vector<CopyLimited> copy(source); }, std::runtime_error);
    else
      EXPECT_THROW((Vector<CopyLimited>({CopyLimited(1), CopyLimited(2), CopyLimited(3)})),
                   std::runtime_error);
    EXPECT_EQ(CopyLimited::live, live);
    EXPECT_EQ(Process::Get().LiveHeapBlocks(), blocks);
  }
  // The source is untouched and a copy with room to finish still works.
  CopyLimited::copies_left = 5;
  Vector<CopyLimited> copy(source);
  ASSERT_EQ(copy.size(), 5u);
  EXPECT_EQ(copy[4].value, 4);
}

// A reserve no slot table could hold is refused as a failed growth is, and changes nothing.
TEST_F(BaseTest, NodeMapRefusesAReserveBeyondAnySlotTable) {
  NodeMap<std::uint64_t, std::uint64_t> map;
  map.try_emplace(1, 2);
  // Past 0.375 * 2^64 keys the doubled slot count wraps to zero; from 2^62 keys on, the
  // table's size in bytes wraps.
  const std::size_t kThreeEighths = (SIZE_MAX / 8 + 1) * 3;
  for (std::size_t n : {kThreeEighths + 1, std::size_t{1} << 62, SIZE_MAX}) {
    SCOPED_TRACE(n);
    EXPECT_THROW(map.reserve(n), std::bad_alloc);
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.capacity(), 8u);
    EXPECT_EQ(*map.find(1), 2u);
  }
}

TEST_F(BaseTest, BucketTablesStartAtEightBucketsAndKeepLoadAtMostOne) {
  BucketSet<std::uint64_t> views;
  EXPECT_EQ(views.max_load_factor(), 1.0f);
  EXPECT_EQ(views.bucket_count(), 0u);
  for (std::uint64_t h = 1; h <= 8; ++h) EXPECT_TRUE(views.insert(h << 20));
  EXPECT_FALSE(views.insert(1 << 20));
  EXPECT_EQ(views.bucket_count(), 8u);
  EXPECT_TRUE(views.insert(9 << 20));
  EXPECT_EQ(views.bucket_count(), 16u);
  EXPECT_TRUE(views.erase(3 << 20));
  EXPECT_FALSE(views.contains(3 << 20));
  EXPECT_EQ(views.size(), 8u);

  BucketMap<std::uint64_t, Vector<int>> heaps;
  heaps[0x100].push_back(1);
  heaps[0x100].push_back(2);
  heaps.try_emplace(0x200);
  BucketMap<std::uint64_t, Vector<int>> copy = heaps;
  heaps.clear();
  ASSERT_NE(copy.find(0x100), nullptr);
  EXPECT_EQ(*copy.find(0x100), (Vector<int>{1, 2}));
  EXPECT_EQ(copy.size(), 2u);
}

TEST(BaseHash, MixAndShardAreFixed) {
  // Every module of the process must agree on these; a change moves keys between shards.
  EXPECT_EQ(Mix(0), 0u);
  EXPECT_EQ(Mix(1), 0xde5fb9d2630458e9ull);
  EXPECT_EQ(ShardIndex(0x0000000012345600ull), static_cast<std::size_t>((0x56 ^ 0x34 ^ 0x12) & 15));
  int x = 0;
  EXPECT_EQ(Hash<int*>()(&x), Mix(std::hash<int*>()(&x)));
  EXPECT_EQ(Hash<std::uint32_t>()(5u), Mix(5));
  EXPECT_NE((Hash<std::pair<int*, std::uint32_t>>()({&x, 1})),
            (Hash<std::pair<int*, std::uint32_t>>()({&x, 2})));
}

TEST_F(BaseTest, ShardedMapPlacesKeysByTheirHashAndLocksOneShard) {
  ShardedMap<std::uint64_t, std::uint64_t> map;
  map.reserve(1600);
  for (std::uint64_t k = 1; k <= 1000; ++k) ASSERT_TRUE(map.insert(k, k + 1).second);
  for (std::uint64_t k = 1; k <= 1000; ++k) {
    const std::size_t shard = ShardIndex(Mix(k));
    ASSERT_TRUE(map.shard(shard).table.contains(k));
    ASSERT_EQ(*map.find(k), k + 1);
  }
  // The shards are 64 bytes apart, each beginning with its lock.
  auto* base = reinterpret_cast<unsigned char*>(&map);
  for (std::size_t i = 0; i < 16; ++i)
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&map.shard(i).lock), base + 64 * i);

  // A function run on a record keeps its shard locked, and only its shard.
  const std::size_t mine = ShardIndex(Mix(7));
  const std::size_t other = (mine + 1) % 16;
  EXPECT_TRUE(map.modify_if(7, [&](std::uint64_t& v) {
    v = 70;
    EXPECT_FALSE(map.shard(mine).lock.try_lock_shared());
    ASSERT_TRUE(map.shard(other).lock.try_lock());
    map.shard(other).lock.unlock();
  }));
  EXPECT_TRUE(map.if_contains(7, [&](std::uint64_t v) {
    EXPECT_EQ(v, 70u);
    EXPECT_FALSE(map.shard(mine).lock.try_lock());
    EXPECT_TRUE(map.shard(mine).lock.try_lock_shared());
    map.shard(mine).lock.unlock_shared();
  }));
  EXPECT_FALSE(map.modify_if(5000, [](std::uint64_t&) { ADD_FAILURE(); }));

  EXPECT_EQ(map.erase_if([](std::uint64_t k, std::uint64_t) { return k > 500; }), 500u);
  std::uint64_t sum = 0;
  map.for_each([&](std::uint64_t k, std::uint64_t) { sum += k; });
  EXPECT_EQ(sum, 500u * 501u / 2u);
  EXPECT_EQ(map.size(), 500u);
}

// A map that is a record's value moves with the record: the tables go, every node where it
// was, and the locks stay behind, so the new map starts with free locks of its own.
TEST_F(BaseTest, ShardedMapMovesItsTablesButNotItsLocks) {
  ShardedMap<std::uint32_t, Vector<int>> from;
  std::map<std::uint32_t, const Vector<int>*> addresses;
  for (std::uint32_t k = 1; k <= 64; ++k) addresses[k] = from.try_emplace(k, Vector<int>{int(k)}).first;
  const std::size_t held = ShardIndex(Mix(5));
  from.shard(held).lock.lock_shared();  // a reader of the old map holds its shard

  ShardedMap<std::uint32_t, Vector<int>> to(std::move(from));
  EXPECT_TRUE(to.shard(held).lock.try_lock());
  to.shard(held).lock.unlock();
  EXPECT_FALSE(from.shard(held).lock.try_lock());
  from.shard(held).lock.unlock_shared();
  EXPECT_EQ(from.size(), 0u);
  for (auto [k, v] : addresses) {
    ASSERT_EQ(to.FindUnlocked(k), v);
    EXPECT_EQ((*v)[0], int(k));
  }

  // Assignment replaces what the target held and leaves the source usable.
  ShardedMap<std::uint32_t, Vector<int>> other;
  other.try_emplace(1000, Vector<int>{7});
  to = std::move(other);
  EXPECT_EQ(to.size(), 1u);
  EXPECT_EQ((*to.find(1000))[0], 7);
  EXPECT_TRUE(other.try_emplace(3, Vector<int>{3}).second);
  EXPECT_EQ(other.size(), 1u);
}

// Threads insert, find and erase their own keys at once; the map ends with what each left.
TEST_F(BaseTest, ShardedMapUnderConcurrentUse) {
  ShardedMap<std::uint64_t, std::uint64_t> map;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (std::uint64_t t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < 4000; ++i) {
        const std::uint64_t key = (t << 32) | i;
        map.emplace(key, i);
        const std::uint64_t* v = map.find(key);
        if (v == nullptr || *v != i) wrong.fetch_add(1);
        if (i % 2 == 1) map.erase(key);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(map.size(), 8u * 2000u);
  EXPECT_FALSE(map.contains((3ull << 32) | 1));
  EXPECT_TRUE(map.contains((3ull << 32) | 2));
}

}  // namespace
}  // namespace talvex::base
