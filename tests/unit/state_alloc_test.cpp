// The state tracker's pass of binds allocates nothing once a list's record has grown to the
// pass: neither from the process heap (the shared records' storage) nor through operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "bench/state_pass.h"
#include "sim/host/devices.h"
#include "sim/process/process.h"
#include "utils/state/state.h"

namespace {
// Counts calls from the whole executable, gtest's included, so the test compares two readings and
// never looks at the absolute value.
std::atomic<std::uint64_t> new_calls{0};

// Returns null when the allocation fails and leaves the reaction to the caller: the plain forms of
// operator new throw, the nothrow forms pass the null on. An align of 0 means no special alignment
// was asked for.
void* Counted(std::size_t size, std::size_t align = 0) {
  new_calls.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which the throwing forms would take for a failure and turn into
  // bad_alloc.
  if (size == 0) size = 1;
  // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up: 100
  // bytes at 64 gives (100 + 63) / 64 * 64 = 128. Smaller alignments are met by malloc itself.
  if (align > alignof(std::max_align_t)) return std::aligned_alloc(align, (size + align - 1) / align * align);
  return std::malloc(size);
}
}  // namespace

// Every form forwards to malloc and free, which the sanitizers still see.
void* operator new(std::size_t n) {
  if (void* p = Counted(n)) return p;
  throw std::bad_alloc();
}
// Goes through the single-object form, so an array allocation is counted once.
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Counted(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Counted(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = Counted(n, static_cast<std::size_t>(a))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Counted(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Counted(n, static_cast<std::size_t>(a));
}
// free takes memory from both malloc and aligned_alloc, so the sized and aligned forms below need
// no bookkeeping of their own.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace talvex::utils::state {
namespace {

TEST(StateAllocationTest, AThousandPassesAfterAWarmUpAllocateNothing) {
  const std::uint8_t was = track_all_state;
  track_all_state = 1;
  for (auto api : {reshade::api::device_api::d3d11, reshade::api::device_api::d3d12,
                   reshade::api::device_api::vulkan}) {
    SCOPED_TRACE(static_cast<int>(api));
    sim::Device device(api, 0);
    bench::CountingList list(&device);
    const std::uint64_t before = sim::Process::Get().HeapAllocations();
    OnInitCommandList(&list);
    ASSERT_NE(GetRecord(&list), nullptr);
    // Shows that the heap counter moves at all; if it stood still, the zero difference expected
    // below would prove nothing.
    EXPECT_GT(sim::Process::Get().HeapAllocations(), before);  // the record is counted where it comes from
    for (int i = 0; i < 10; ++i) bench::StatePass(&list);
    // Both baselines are read after the ten warm-up passes, so the growth those cause is left out
    // of the differences.
    const std::uint64_t heap = sim::Process::Get().HeapAllocations();
    const std::uint64_t news = new_calls.load();
    for (int i = 0; i < 1000; ++i) bench::StatePass(&list);
    EXPECT_EQ(sim::Process::Get().HeapAllocations() - heap, 0u);
    EXPECT_EQ(new_calls.load() - news, 0u);
    OnDestroyCommandList(&list);
    EXPECT_EQ(GetRecord(&list), nullptr);
  }
  track_all_state = was;
}

}  // namespace
}  // namespace talvex::utils::state
