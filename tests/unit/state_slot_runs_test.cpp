// Runs of present slots, as re-apply walks them: every maximal run exactly once, in order,
// for one-word maps (whose runs are taken off a copy of the word) and for wider ones, at the
// word's edges too, with the count of present slots and a copy; and a growable map's runs
// across its inline and further blocks, and in a copy of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "utils/state/slot_map.h"

namespace {

using talvex::utils::state::GrowableSlotMap;
using talvex::utils::state::SlotMap;
using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The maximal runs of slots for which present(i) holds, one slot at a time.
template <class Present>
Runs Reference(std::uint64_t n, Present present) {
  Runs runs;
  for (std::uint64_t i = 0; i < n;) {
    if (!present(i)) {
      ++i;
      continue;
    }
    std::uint64_t j = i;
    while (j < n && present(j)) ++j;
    runs.emplace_back(i, j - i);
    i = j;
  }
  return runs;
}

template <std::size_t N>
void CheckRuns(const std::vector<std::uint64_t>& slots) {
  SCOPED_TRACE(N);
  auto map = std::make_unique<SlotMap<std::uint64_t, N>>();
  for (std::uint64_t s : slots)
    if (s < N) map->Set(s);
  Runs seen;
  map->ForEachRun([&](std::uint64_t a, std::uint64_t n) { seen.emplace_back(a, n); });
  EXPECT_EQ(seen, Reference(N, [&](std::uint64_t i) { return map->Test(i); }));
  std::uint64_t present = 0;
  for (std::uint64_t i = 0; i < N; ++i) present += map->Test(i) ? 1 : 0;
  EXPECT_EQ(map->Count(), present);
  // A copy (the library's block copy from 32 slots of eight bytes up) is the map's bytes.
  for (std::uint64_t i = 0; i < N; ++i) map->slots[i] = i * 3 + 1;
  const auto copy = std::make_unique<SlotMap<std::uint64_t, N>>(*map);
  EXPECT_EQ(std::memcmp(copy.get(), map.get(), sizeof *map), 0);
}

std::vector<std::uint64_t> Range(std::uint64_t first, std::uint64_t end) {
  std::vector<std::uint64_t> v;
  for (std::uint64_t i = first; i < end; ++i) v.push_back(i);
  return v;
}

TEST(StateSlotRuns, EveryMaximalRunOnceInOrder) {
  const std::vector<std::vector<std::uint64_t>> patterns = {
      {},
      {0},
      {13},
      {15},
      {63},
      {0, 1, 2, 5, 6, 9},
      Range(0, 14),
      Range(0, 16),
      Range(0, 64),            // the whole word: a run of 64
      Range(1, 64),            // a run that reaches the word's top bit
      Range(60, 70),           // across a word boundary
      Range(0, 128),
      {0, 2, 4, 6, 8, 10, 12, 62, 63, 64, 127},
  };
  for (const auto& p : patterns) {
    CheckRuns<14>(p);
    CheckRuns<16>(p);
    CheckRuns<64>(p);
    CheckRuns<128>(p);
  }
}

TEST(StateSlotRuns, GrowableRunsCoverInlineAndFurtherBlocksUpToMax) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> writes;  // first, count
    Runs want;
  };
  const Case cases[] = {
      {"inline only", {{0, 2}, {5, 1}}, {{0, 2}, {5, 1}}},
      {"inline top bit", {{62, 2}}, {{62, 2}}},
      // Runs never cross a block boundary.
      {"across blocks", {{60, 10}}, {{60, 4}, {64, 6}}},
      {"further block only", {{130, 3}}, {{130, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrowableSlotMap<std::uint64_t> map;
    for (auto [first, count] : c.writes) {
      std::vector<std::uint64_t> values(count, 7);
      map.Write(first, values.data(), count);
    }
    Runs seen;
    map.ForEachRun([&](std::uint64_t a, std::uint64_t n, const std::uint64_t* v) {
      EXPECT_EQ(v, &map.BlockOf(a).slots[a % 64]);
      seen.emplace_back(a, n);
    });
    EXPECT_EQ(seen, c.want);
  }
  // A copy holds the same runs and values in storage of its own, its `max` with them.
  {
    GrowableSlotMap<std::uint64_t> map;
    const std::uint64_t values[4] = {1, 2, 3, 4};
    map.Write(62, values, 4);
    map.Write(200, values, 1);
    const GrowableSlotMap<std::uint64_t> copy(map);
    EXPECT_EQ(copy.max, map.max);
    ASSERT_EQ(copy.blocks.size(), map.blocks.size());
    EXPECT_NE(copy.blocks.data(), map.blocks.data());
    Runs a, b;
    std::vector<std::uint64_t> va, vb;
    map.ForEachRun([&](std::uint64_t f, std::uint64_t n, const std::uint64_t* v) {
      a.emplace_back(f, n);
      va.insert(va.end(), v, v + n);
    });
    copy.ForEachRun([&](std::uint64_t f, std::uint64_t n, const std::uint64_t* v) {
      b.emplace_back(f, n);
      vb.insert(vb.end(), v, v + n);
    });
    EXPECT_EQ(b, a);
    EXPECT_EQ(vb, va);
    EXPECT_EQ(vb, (std::vector<std::uint64_t>{1, 2, 3, 4, 1}));
  }
  // Blocks at or past `max` are not visited, though they still hold their bits.
  GrowableSlotMap<std::uint64_t> map;
  const std::uint64_t v = 1;
  map.Write(70, &v, 1);
  map.max = 64;
  Runs seen;
  map.ForEachRun([&](std::uint64_t a, std::uint64_t n, const std::uint64_t*) { seen.emplace_back(a, n); });
  EXPECT_TRUE(seen.empty());
}

}  // namespace
