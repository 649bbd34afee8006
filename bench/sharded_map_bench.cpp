// The sharded map against std::unordered_map behind one std::shared_mutex, on the mix that
// the shared tables see: 95 % finds, 5 % inserts or erases of 64-bit handles, at 1, 4 and
// 16 threads. Then finds on one thread against the same map and a bare std::unordered_map.
// The sharded map sits in a store payload, where the shared tables live. Prints the
// throughput ratios (sharded / single lock; above 1 is faster) and the find-time ratios
// (sharded / other; below 1 is faster).
#include <benchmark/benchmark.h>

#include "ratio_reporter.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/sharded_map.h"
#include "frame/cross_addon.h"

namespace {

// 65,536 handles. Each table starts with the even-numbered half, 32,768 of them.
constexpr std::uint64_t kKeys = 1 << 16;  // handles in play; about half are in a map at a time
constexpr int kBatch = 64;
constexpr int kThreadCounts[] = {1, 4, 16};

std::uint64_t Handle(std::uint64_t i) {
  // Handles lie 0x40 apart, so their low six bits are all zero, which a hash that used those bits
  // directly would handle badly. Handle(3) is 0x00007ff6000000c0.
  return 0x00007ff600000000ull + i * 0x40;  // heap-object-like addresses
}

// A xorshift generator, cheap enough not to hide the cost of a lookup. The state must not start at
// 0, or it would stay there.
struct Rng {
  std::uint64_t s;
  std::uint64_t Next() {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    return s;
  }
};

using Table = talvex::base::ShardedMap<std::uint64_t, std::uint64_t>;
constexpr GUID kBenchStore = {0x6E0D6A51, 0x2B7C, 0x4F1E, {0x9A, 0x44, 0x0C, 0x5B, 0x7E, 0x31, 0xD2, 0x88}};

struct Sharded {
  // Refers to the table inside the store's payload; it is bound before the constructor body fills
  // the table.
  Table& map =
      *static_cast<Table*>((*talvex::utils::cross_addon::AcquireStore<Table>(kBenchStore).slot)->payload);
  Sharded() {
    map.reserve(kKeys / 2);
    for (std::uint64_t i = 0; i < kKeys; i += 2) map.insert(Handle(i), i);
  }
  bool Find(std::uint64_t key) { return map.find(key) != nullptr; }
  // Flips whether the key is present, which keeps the table about half full however long it runs.
  // Erase and insert are separate calls, so another thread can act on the key between them.
  void Toggle(std::uint64_t key) {
    if (!map.erase(key)) map.insert(key, key);
  }
};

struct SingleLock {
  std::shared_mutex mutex;
  std::unordered_map<std::uint64_t, std::uint64_t> map;
  SingleLock() {
    map.reserve(kKeys / 2);
    for (std::uint64_t i = 0; i < kKeys; i += 2) map.emplace(Handle(i), i);
  }
  bool Find(std::uint64_t key) {
    std::shared_lock lock(mutex);
    return map.find(key) != map.end();
  }
  void Toggle(std::uint64_t key) {
    // One exclusive lock covers both the erase and the insert, whereas finds share the mutex.
    std::unique_lock lock(mutex);
    if (map.erase(key) == 0) map.emplace(key, key);
  }
};

// Has no lock, so it is used only by FindOnly, on one thread.
struct Unlocked {
  std::unordered_map<std::uint64_t, std::uint64_t> map;
  Unlocked() {
    map.reserve(kKeys / 2);
    for (std::uint64_t i = 0; i < kKeys; i += 2) map.emplace(Handle(i), i);
  }
  bool Find(std::uint64_t key) { return map.find(key) != map.end(); }
};

template <class Impl>
Impl& Instance() {
  // Built once, before the timed loop, and shared by all threads and later runs, so each run
  // starts from the contents the last one left.
  static Impl impl;
  return impl;
}

template <class Impl>
void Mixed(benchmark::State& state) {
  Impl& impl = Instance<Impl>();
  // Each thread gets its own non-zero seed and so its own sequence of keys.
  Rng rng{0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(state.thread_index() + 1)};
  std::uint64_t found = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      const std::uint64_t r = rng.Next();
      // The key comes from the bits above the low eight, which choose the operation, so the two
      // choices don't overlap.
      const std::uint64_t key = Handle((r >> 8) % kKeys);
      // 243 of 256 values is 94.9 %; the other 13 toggle a key.
      if ((r & 0xff) < 243)  // 95 %
        found += impl.Find(key);
      else
        impl.Toggle(key);
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

template <class Impl>
void FindOnly(benchmark::State& state) {
  Impl& impl = Instance<Impl>();
  // The fixed seed asks each map for the same sequence of keys.
  Rng rng{0x2545F4914F6CDD1Dull};
  std::uint64_t found = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) found += impl.Find(Handle((rng.Next() >> 8) % kKeys));
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

std::string MixedName(const char* impl, int threads) {
  // Must match the suffixes the library adds for UseRealTime and Threads, as in
  // "mixed/sharded/real_time/threads:4".
  return std::string("mixed/") + impl + "/real_time/threads:" + std::to_string(threads);
}

}  // namespace

int main(int argc, char** argv) {
  for (int t : kThreadCounts) {
    // Wall-clock time is used because a thread blocked on a lock uses no CPU time, and the wait
    // would not show.
    benchmark::RegisterBenchmark("mixed/sharded", Mixed<Sharded>)->Threads(t)->UseRealTime();
    benchmark::RegisterBenchmark("mixed/single_lock", Mixed<SingleLock>)->Threads(t)->UseRealTime();
  }
  benchmark::RegisterBenchmark("find/sharded", FindOnly<Sharded>);
  benchmark::RegisterBenchmark("find/single_lock", FindOnly<SingleLock>);
  benchmark::RegisterBenchmark("find/unordered_map", FindOnly<Unlocked>);
  talvex::bench::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  talvex::bench::RatioReporter reporter("items_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  for (int t : kThreadCounts) {
    const double sharded = reporter.Rate(MixedName("sharded", t));
    const double locked = reporter.Rate(MixedName("single_lock", t));
    if (sharded > 0 && locked > 0) std::printf("ratio mixed threads:%d %.2f\n", t, sharded / locked);
  }
  const double sharded = reporter.Rate("find/sharded");
  for (const char* other : {"single_lock", "unordered_map"}) {
    const double rate = reporter.Rate(std::string("find/") + other);
    // Divides the other way round from the mixed ratio, because this one compares times: 50
    // million finds per second against the other's 100 million gives 2.00, twice as long.
    if (sharded > 0 && rate > 0) std::printf("ratio find-time vs %s threads:1 %.2f\n", other, rate / sharded);
  }
  return 0;
}
