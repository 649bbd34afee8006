// Counts every global operator new of a benchmark, so that its timed loops can show they
// allocate nothing. Include it in exactly one source file of a benchmark: it replaces the
// program's operator new and delete.
//
// The blocks come from malloc and the deletes beside them give them back to free: a
// sanitizer's own delete would take them for its blocks.
#pragma once

// GCC sees the malloc behind new and the free behind delete and reports every delete that
// pairs them, though they pair as they should.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace talvex::bench {

inline std::atomic<std::uint64_t> news_total{0};
inline thread_local std::uint64_t news_here = 0;

// Every operator new so far, on all threads.
inline std::uint64_t News() { return news_total.load(std::memory_order_relaxed); }
// Those made on the calling thread.
inline std::uint64_t NewsOnThisThread() { return news_here; }

}  // namespace talvex::bench

void* operator new(std::size_t size) {
  talvex::bench::news_total.fetch_add(1, std::memory_order_relaxed);
  ++talvex::bench::news_here;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
