// The simulated host's per-object private data: keys told apart by every byte, removals
// that keep the other keys wherever they are kept, and reads that race writes.
#include "sim/host/private_data.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace talvex {
namespace {

using Guid = std::array<uint8_t, 16>;

Guid GuidOf(uint32_t n, size_t byte = 0) {
  Guid g{};
  g[byte] = static_cast<uint8_t>(n);
  g[(byte + 7) % 16] = static_cast<uint8_t>(n >> 8);
  return g;
}

uint64_t Get(const sim::PrivateData& d, const Guid& g) {
  return d.Get(g.data());
}

TEST(SimPrivateDataTest, KeysThatDifferInOneByteAreDistinct) {
  // For each byte position, two keys kept in the object itself that differ only there: a
  // compare that looks at part of the key mixes them up. Then the same with every key in
  // one object, so that some of them live in the overflow.
  Guid base;
  base.fill(0x11);
  for (size_t byte = 0; byte < 16; ++byte) {
    Guid other = base;
    other[byte] = 0x22;
    sim::PrivateData d;
    d.Set(base.data(), 1);
    d.Set(other.data(), 2);
    EXPECT_EQ(Get(d, base), 1u) << "byte " << byte;
    EXPECT_EQ(Get(d, other), 2u) << "byte " << byte;
    d.Set(base.data(), 0);
    EXPECT_EQ(Get(d, base), 0u) << "byte " << byte;
    EXPECT_EQ(Get(d, other), 2u) << "byte " << byte;
  }
  sim::PrivateData d;
  std::vector<Guid> keys;
  for (size_t byte = 0; byte < 16; ++byte) {
    Guid g{};
    g[byte] = 0x5a;
    keys.push_back(g);
    d.Set(g.data(), 1000 + byte);
  }
  const Guid zero{};
  EXPECT_EQ(Get(d, zero), 0u);
  for (size_t byte = 0; byte < 16; ++byte) EXPECT_EQ(Get(d, keys[byte]), 1000 + byte) << "byte " << byte;
  EXPECT_EQ(d.size(), 16u);
}

TEST(SimPrivateDataTest, RemovalsAndUpdatesKeepEveryOtherKey) {
  // More keys than the object keeps in itself, so that some live in the overflow; removed in
  // an order that takes from the middle, the end and the overflow, updated and set again.
  constexpr uint32_t kKeys = 2 * sim::PrivateData::kInline + 3;
  struct Step {
    uint32_t key;
    uint64_t value;  // 0 removes
  };
  const Step steps[] = {
      {3, 0},         {kKeys - 1, 0},  {0, 0},          {sim::PrivateData::kInline - 1, 0},
      {kKeys / 2, 0}, {5, 77},         {kKeys - 2, 78}, {3, 79},
      {0, 80},        {kKeys - 1, 81}, {kKeys + 4, 82}, {6, 0},
      {6, 0},         {kKeys + 9, 0},
  };
  sim::PrivateData d;
  std::vector<uint64_t> expected(kKeys + 10, 0);
  for (uint32_t i = 0; i < kKeys; ++i) {
    d.Set(GuidOf(i + 1).data(), 500 + i);
    expected[i] = 500 + i;
  }
  auto check = [&](const char* when) {
    size_t live = 0;
    for (uint32_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(Get(d, GuidOf(i + 1)), expected[i]) << when << ", key " << i;
      live += expected[i] != 0;
    }
    EXPECT_EQ(d.size(), live) << when;
  };
  check("after the sets");
  for (const Step& s : steps) {
    d.Set(GuidOf(s.key + 1).data(), s.value);
    expected[s.key] = s.value;
    check(("after key " + std::to_string(s.key) + " = " + std::to_string(s.value)).c_str());
  }
  for (uint32_t i = 0; i < expected.size(); ++i) d.Set(GuidOf(i + 1).data(), 0);
  EXPECT_EQ(d.size(), 0u);
  d.Set(GuidOf(1).data(), 9);
  EXPECT_EQ(Get(d, GuidOf(1)), 9u);
}

TEST(SimPrivateDataTest, ReadsThatRaceWritesSeeWhatIsThere) {
  // Two keys that stay, one kept in the object and one in the overflow, read on threads
  // while another thread sets and removes other keys: a torn read shows as a wrong value.
  sim::PrivateData d;
  const Guid first = GuidOf(1, 3);
  d.Set(first.data(), 0x1111);
  for (uint32_t i = 0; i < sim::PrivateData::kInline; ++i) d.Set(GuidOf(100 + i, 9).data(), 1 + i);
  const Guid spilled = GuidOf(2, 3);
  d.Set(spilled.data(), 0x2222);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (Get(d, first) != 0x1111 || Get(d, spilled) != 0x2222) wrong.fetch_add(1);
        if (Get(d, GuidOf(3, 3)) != 0) wrong.fetch_add(1);
      }
    });
  for (int round = 0; round < 2000; ++round) {
    const uint32_t k = 100 + static_cast<uint32_t>(round) % sim::PrivateData::kInline;
    d.Set(GuidOf(k, 9).data(), 0);
    d.Set(GuidOf(k, 9).data(), 1 + static_cast<uint64_t>(round));
  }
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(d.size(), sim::PrivateData::kInline + 2);
}

}  // namespace
}  // namespace talvex
