// Memory that another module may read or free: blocks of the process heap, zero-filled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

namespace talvex::base {

// The heap hands out blocks aligned for any of these.
inline constexpr std::size_t kHeapAlignment = 16;

// A zero-filled block of the process heap, or null when the heap has none.
void* TryHeapAllocate(std::size_t bytes) noexcept;
// Gives a block back to the process heap; null is ignored.
void HeapRelease(void* block) noexcept;

// A zero-filled T on the process heap, constructed from `args`; null when the heap has no
// room. For the store records, whose failures are reported by a null result.
template <class T, class... Args>
T* TryHeapNew(Args&&... args) noexcept {
  static_assert(alignof(T) <= kHeapAlignment);
  static_assert(std::is_nothrow_constructible_v<T, Args...>);
  void* block = TryHeapAllocate(sizeof(T));
  return block == nullptr ? nullptr : ::new (block) T(std::forward<Args>(args)...);
}

// The standard allocator over the process heap: throws std::bad_alloc when the heap has no
// room and std::bad_array_new_length for a request that no block could hold.
template <class T>
struct HeapAllocator {
  using value_type = T;
  static_assert(alignof(T) <= kHeapAlignment);

  constexpr HeapAllocator() noexcept = default;
  template <class U>
  constexpr HeapAllocator(const HeapAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    void* block = TryHeapAllocate(n * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* p, std::size_t) noexcept { HeapRelease(p); }

  template <class U>
  bool operator==(const HeapAllocator<U>&) const noexcept {
    return true;
  }
};

// A T on the process heap built from `args`; throws as HeapAllocator does.
template <class T, class... Args>
T* HeapNew(Args&&... args) {
  T* p = HeapAllocator<T>().allocate(1);
  try {
    return ::new (static_cast<void*>(p)) T(std::forward<Args>(args)...);
  } catch (...) {
    HeapRelease(p);
    throw;
  }
}

// Destroys a T made by HeapNew and frees its block; null is ignored.
template <class T>
void HeapDelete(T* p) noexcept {
  if (p == nullptr) return;
  p->~T();
  HeapRelease(p);
}

}  // namespace talvex::base
