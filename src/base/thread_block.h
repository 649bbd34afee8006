// Per-thread scratch of the hot handlers: one block of T per thread, and buffers in it that
// only grow, so that a warm thread allocates nothing.
//
// The block sits behind a thread slot of the platform, which runs nothing when its thread
// ends: the module may be unloaded while game threads live on, and code run at thread exit
// would then be gone. Blocks come from the C heap and are never freed; every block stays
// listed from `All()`, so none is lost when its thread ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/windows.h"

namespace talvex::base {

// A C-heap array that only grows. Plain data: a zero-filled one is empty.
template <class T>
struct GrowBuffer {
  T* items;
  std::size_t capacity;

  // Room for `n` items; new room is zero-filled (null for pointers).
  void Reserve(std::size_t n) {
    if (n <= capacity) return;
    std::size_t grown = capacity == 0 ? 8 : capacity * 2;
    if (grown < n) grown = n;
    if (grown > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* block = std::realloc(static_cast<void*>(items), grown * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    items = static_cast<T*>(block);
    std::memset(static_cast<void*>(items + capacity), 0, (grown - capacity) * sizeof(T));
    capacity = grown;
  }
};

// This thread's T, value-initialised over zeroed memory at the thread's first call. Each
// user names its own T, which gives it its own slot.
template <class T>
class ThreadBlock {
 public:
  static T& Get() {
#ifndef _WIN32
    if (T* block = cached_) return *block;
#endif
    return Make();
  }

  // Every thread's block, newest first.
  template <class Fn>
  static void ForEach(Fn&& fn) {
    for (Node* n = all_.load(std::memory_order_acquire); n != nullptr; n = n->next) fn(n->value);
  }

 private:
  struct Node {
    T value;
    Node* next;
  };

  static DWORD Slot() {
    static const DWORD slot = TlsAlloc();
    return slot;
  }

  static T& Make() {
    const DWORD slot = Slot();
    if (slot == TLS_OUT_OF_INDEXES) throw std::bad_alloc();
    auto* node = static_cast<Node*>(TlsGetValue(slot));
    if (node == nullptr) {
      void* memory = std::calloc(1, sizeof(Node));
      if (memory == nullptr) throw std::bad_alloc();
      node = ::new (memory) Node{};
      if (!TlsSetValue(slot, node)) {
        node->~Node();
        std::free(memory);
        throw std::bad_alloc();
      }
      node->next = all_.load(std::memory_order_relaxed);
      while (!all_.compare_exchange_weak(node->next, node, std::memory_order_release,
                                         std::memory_order_relaxed)) {
      }
    }
#ifndef _WIN32
    cached_ = &node->value;
#endif
    return node->value;
  }

  static inline std::atomic<Node*> all_{nullptr};
#ifndef _WIN32
  // A copy of the slot's value, cheaper to reach than the slot. ELF thread storage of a
  // trivial type runs nothing when its thread ends; a Windows build keeps no such copy, as
  // its thread storage would run the module's code then.
  static inline thread_local T* cached_ = nullptr;
#endif
};

}  // namespace talvex::base
