// The simulated process heap's books: what HeapFree refuses, what is counted live, and the
// open-addressed table behind them, whose removals must never hide a later entry.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "platform/windows.h"
#include "sim/process/heap_blocks.h"
#include "sim/process/process.h"

namespace {

using talvex::sim::HeapBlocks;
using talvex::sim::Process;

// Addresses as the heap hands them out (16-byte aligned), never dereferenced.
void* Address(std::uintptr_t k) { return reinterpret_cast<void*>(0x10000 + k * 16); }

// Inserts and erases in a seeded random order against a reference set, through several
// growths, with every address checked after each step: a removal that breaks a probe run
// shows as an entry no longer found (or an erase that finds nothing).
TEST(SimHeapBooks, KeepEveryEntryFindableThroughInsertsErasesAndGrowth) {
  struct Case {
    const char* name;
    std::uintptr_t spread;  // block numbers drawn from [0, spread): small spreads collide often
    std::uintptr_t stride;  // in 16-byte units between neighbouring block numbers
    int steps;
  };
  const Case cases[] = {{"dense", 64, 1, 4000}, {"sparse", 1u << 20, 1, 4000}, {"page-strided", 4096, 256, 3000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(12345);
    HeapBlocks books;
    std::set<void*> reference;
    for (int step = 0; step < c.steps; ++step) {
      void* p = Address((random() % c.spread) * c.stride);
      // Grow first, then churn: two inserts for each erase over the first half.
      const bool insert = step < c.steps / 2 ? random() % 3 != 0 : random() % 2 == 0;
      if (insert) {
        ASSERT_EQ(books.Insert(p), reference.insert(p).second);
      } else {
        ASSERT_EQ(books.Erase(p), reference.erase(p) == 1);
      }
      ASSERT_EQ(books.size(), reference.size());
      if (step % 97 == 0) {
        for (void* q : reference) ASSERT_TRUE(books.Contains(q));
      }
    }
    for (void* q : reference) ASSERT_TRUE(books.Erase(q));
    EXPECT_EQ(books.size(), 0u);
    EXPECT_FALSE(books.Contains(Address(0)));
  }
}

TEST(SimHeapBooks, RefuseNullDuplicatesAndStrangers) {
  HeapBlocks books;
  EXPECT_FALSE(books.Erase(Address(1)));  // empty table
  EXPECT_FALSE(books.Insert(nullptr));
  EXPECT_TRUE(books.Insert(Address(1)));
  EXPECT_FALSE(books.Insert(Address(1)));
  EXPECT_FALSE(books.Erase(Address(2)));
  EXPECT_FALSE(books.Erase(nullptr));
  EXPECT_TRUE(books.Erase(Address(1)));
  EXPECT_FALSE(books.Erase(Address(1)));
  EXPECT_EQ(books.size(), 0u);
}

// HeapFree gives back only what this heap handed out, once; the live count follows.
TEST(SimHeap, FreeRefusesWrongHeapForeignAndDoubleFrees) {
  HANDLE heap = GetProcessHeap();
  const std::size_t before = Process::Get().LiveHeapBlocks();
  std::vector<void*> blocks;
  for (SIZE_T size : {SIZE_T{0}, SIZE_T{1}, SIZE_T{24}, SIZE_T{4096}, SIZE_T{200000}}) {
    auto* p = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, size));
    ASSERT_NE(p, nullptr);
    for (SIZE_T i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << "byte " << i << " of " << size;
    blocks.push_back(p);
  }
  EXPECT_EQ(Process::Get().LiveHeapBlocks(), before + blocks.size());

  int local = 0;
  EXPECT_FALSE(HeapFree(heap, 0, &local));  // never handed out
  EXPECT_FALSE(HeapFree(reinterpret_cast<HANDLE>(&local), 0, blocks[0]));  // another heap
  EXPECT_TRUE(HeapFree(heap, 0, nullptr));
  EXPECT_EQ(Process::Get().LiveHeapBlocks(), before + blocks.size());

  for (void* p : blocks) EXPECT_TRUE(HeapFree(heap, 0, p));
  EXPECT_EQ(Process::Get().LiveHeapBlocks(), before);
  // A second free of a block is refused (its address is not handed out again meanwhile:
  // nothing is allocated between the two).
  void* p = HeapAlloc(heap, 0, 32);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(HeapFree(heap, 0, p));
  EXPECT_FALSE(HeapFree(heap, 0, p));
  EXPECT_EQ(Process::Get().LiveHeapBlocks(), before);
}

}  // namespace
