/*
 * Allocates from and frees to the heap GetProcessHeap returns, which is one and the same
 * throughout the process.
 */
#include "base/heap.h"

#include "platform/windows.h"

namespace talvex::base {

void* TryHeapAllocate(std::size_t bytes) noexcept {
  return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes);
}

void HeapRelease(void* block) noexcept {
  if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
}

}  // namespace talvex::base
