// Process heap and named kernel objects of the simulated process.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sim/process/heap_blocks.h"
#include "sim/process/process.h"

using talvex::sim::Process;

namespace {

// Blocks stay reachable from here, so leak checkers do not flag the shared records
// that the modules deliberately never free. The books are kept in stripes by address, so
// that threads allocating at once do not all queue on one lock; each stripe's critical
// section is a few table probes, so a spin lock serves it at a fraction of a mutex's cost.
struct Heap {
  class StripeLock {
   public:
    void lock() {
      while (busy_.exchange(true, std::memory_order_acquire))
        while (busy_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
    void unlock() { busy_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> busy_{false};
  };
  // Each stripe counts its own allocations under its lock: a shared atomic counter was a
  // second locked instruction on every allocation.
  struct alignas(64) Stripe {
    StripeLock lock;
    talvex::sim::HeapBlocks blocks;
    std::uint64_t allocations = 0;
  };
  static constexpr std::size_t kStripes = 64;
  Stripe stripes[kStripes];
  Stripe& For(const void* p) { return stripes[(reinterpret_cast<std::uintptr_t>(p) >> 4) % kStripes]; }
};
Heap& heap() {
  static Heap* h = new Heap();
  return *h;
}

// Below this, malloc's per-thread cache and a fill beat calloc, which bypasses that cache;
// above it calloc may take pages that are already zero.
constexpr SIZE_T kZeroFillLimit = 64 * 1024;

struct Object {
  virtual ~Object() = default;
  std::wstring name;
};

struct Mutex : Object {
  std::mutex m;
  std::condition_variable cv;
  std::thread::id owner;
  int count = 0;
  bool abandoned = false;  // its owner ended holding it; the next acquisition is told so
};

// The mutexes that the calling thread owns. A thread that ends holding one abandons it, as
// a Windows thread does: it is free again, and its next owner gets WAIT_ABANDONED. Done at
// the thread's very end, after its thread detach, and before another thread can be given
// its id.
class OwnedMutexes {
 public:
  OwnedMutexes() = default;
  OwnedMutexes(const OwnedMutexes&) = delete;
  OwnedMutexes& operator=(const OwnedMutexes&) = delete;
  ~OwnedMutexes() {
    const std::thread::id me = std::this_thread::get_id();
    for (auto& weak : mutexes_) {
      std::shared_ptr<Mutex> m = weak.lock();
      if (!m) continue;
      std::lock_guard lock(m->m);
      if (m->count == 0 || m->owner != me) continue;
      m->count = 0;
      m->owner = {};
      m->abandoned = true;
      m->cv.notify_one();
    }
  }

  // The caller holds m->m and has just become the owner.
  void Add(const std::shared_ptr<Mutex>& m) {
    std::erase_if(mutexes_, [](const std::weak_ptr<Mutex>& w) { return w.expired(); });
    mutexes_.push_back(m);
  }
  // The caller holds m->m and has just released its last count.
  void Remove(const Mutex* m) {
    std::erase_if(mutexes_, [m](const std::weak_ptr<Mutex>& w) {
      const std::shared_ptr<Mutex> held = w.lock();
      return !held || held.get() == m;
    });
  }

 private:
  std::vector<std::weak_ptr<Mutex>> mutexes_;
};

OwnedMutexes& Owned() {
  thread_local OwnedMutexes owned;
  return owned;
}

struct Mapping : Object {
  std::unique_ptr<unsigned char[]> memory;
  std::size_t size = 0;
};

struct Objects {
  std::mutex mutex;
  std::map<std::wstring, std::weak_ptr<Object>> names;
  std::unordered_map<HANDLE, std::shared_ptr<Object>> handles;
  std::unordered_map<const void*, std::pair<std::shared_ptr<Mapping>, int>> views;
  std::uintptr_t next_handle = 0x1000;

  HANDLE NewHandle(std::shared_ptr<Object> object) {
    HANDLE h = reinterpret_cast<HANDLE>(next_handle);
    next_handle += 4;
    handles.emplace(h, std::move(object));
    return h;
  }
  template <class T>
  std::shared_ptr<T> Find(HANDLE h) {
    auto it = handles.find(h);
    return it == handles.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
  }
  void ForgetDeadNames() {
    for (auto it = names.begin(); it != names.end();)
      it = it->second.expired() ? names.erase(it) : std::next(it);
  }
};
Objects& objects() {
  static Objects* o = new Objects();
  return *o;
}

// Opens the named object of type T, or creates it with `make`; sets ERROR_ALREADY_EXISTS.
template <class T, class Make>
HANDLE OpenOrCreate(LPCWSTR name, Make make) {
  auto& o = objects();
  std::lock_guard lock(o.mutex);
  std::shared_ptr<T> object;
  bool existed = false;
  if (name != nullptr) {
    auto it = o.names.find(name);
    if (it != o.names.end()) {
      auto found = it->second.lock();
      if (found) {
        object = std::dynamic_pointer_cast<T>(found);
        if (!object) {
          SetLastError(6);  // a different kind of object holds the name
          return nullptr;
        }
        existed = true;
      }
    }
  }
  if (!object) {
    object = make();
    if (!object) return nullptr;
    if (name != nullptr) {
      object->name = name;
      o.names[name] = object;
    }
  }
  HANDLE h = o.NewHandle(object);
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

}  // namespace

namespace talvex::sim {

std::size_t Process::LiveHeapBlocks() const {
  std::size_t n = 0;
  for (auto& stripe : heap().stripes) {
    std::lock_guard lock(stripe.lock);
    n += stripe.blocks.size();
  }
  return n;
}

std::uint64_t Process::HeapAllocations() const {
  std::uint64_t n = 0;
  for (auto& stripe : heap().stripes) {
    std::lock_guard lock(stripe.lock);
    n += stripe.allocations;
  }
  return n;
}

void ForgetKernelObjects() {
  auto& o = objects();
  std::lock_guard lock(o.mutex);
  o.names.clear();
  o.handles.clear();
  o.views.clear();
}

std::size_t Process::LiveNamedObjects() const {
  auto& o = objects();
  std::lock_guard lock(o.mutex);
  o.ForgetDeadNames();
  return o.names.size();
}

}  // namespace talvex::sim

extern "C" {

HANDLE GetProcessHeap() {
  return reinterpret_cast<HANDLE>(&heap());
}

LPVOID HeapAlloc(HANDLE h, DWORD flags, SIZE_T bytes) {
  Heap& books = heap();
  if (h != reinterpret_cast<HANDLE>(&books) || Process::Get().failures().heap_alloc.Hit()) return nullptr;
  const SIZE_T n = bytes == 0 ? 1 : bytes;
  void* p;
  if ((flags & HEAP_ZERO_MEMORY) == 0) {
    p = std::malloc(n);
  } else if (n <= kZeroFillLimit) {
    p = std::malloc(n);
    // Kept apart, or the compiler folds the pair back into calloc.
    __asm__ volatile("" : "+r"(p) : : "memory");
    if (p != nullptr) std::memset(p, 0, n);
  } else {
    p = std::calloc(1, n);
  }
  if (p == nullptr) return nullptr;
  auto& stripe = books.For(p);
  bool kept;
  {
    std::lock_guard lock(stripe.lock);
    kept = stripe.blocks.Insert(p);
    if (kept) ++stripe.allocations;
  }
  if (!kept) {  // the books could not grow: as a heap without room
    std::free(p);
    return nullptr;
  }
  return p;
}

BOOL HeapFree(HANDLE h, DWORD, LPVOID memory) {
  Heap& books = heap();
  if (h != reinterpret_cast<HANDLE>(&books)) return FALSE;
  if (memory == nullptr) return TRUE;
  {
    auto& stripe = books.For(memory);
    std::lock_guard lock(stripe.lock);
    if (!stripe.blocks.Erase(memory)) return FALSE;  // not a block of this heap, or freed already
  }
  std::free(memory);
  return TRUE;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initial_owner, LPCWSTR name) {
  if (Process::Get().failures().create_mutex.Hit()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Owned from birth: no other thread can open it between its creation and its first owner,
  // and it is looked at only while the object table's lock is held. An existing mutex that
  // is opened is not taken.
  return OpenOrCreate<Mutex>(name, [initial_owner] {
    auto m = std::make_shared<Mutex>();
    if (initial_owner) {
      std::lock_guard lock(m->m);
      m->owner = std::this_thread::get_id();
      m->count = 1;
      Owned().Add(m);
    }
    return m;
  });
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  std::shared_ptr<Mutex> m;
  {
    std::lock_guard lock(objects().mutex);
    m = objects().Find<Mutex>(handle);
  }
  if (!m || Process::Get().failures().wait.Hit()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  std::unique_lock lock(m->m);
  auto me = std::this_thread::get_id();
  auto free_or_mine = [&] { return m->count == 0 || m->owner == me; };
  if (milliseconds == INFINITE) {
    m->cv.wait(lock, free_or_mine);
  } else if (!m->cv.wait_for(lock, std::chrono::milliseconds(milliseconds), free_or_mine)) {
    return WAIT_TIMEOUT;
  }
  if (m->count++ == 0) {
    m->owner = me;
    Owned().Add(m);
  }
  const bool abandoned = std::exchange(m->abandoned, false);
  const bool fail_as_abandoned = Process::Get().failures().abandon.Hit();
  return abandoned || fail_as_abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
}

BOOL ReleaseMutex(HANDLE handle) {
  std::shared_ptr<Mutex> m;
  {
    std::lock_guard lock(objects().mutex);
    m = objects().Find<Mutex>(handle);
  }
  if (!m) return FALSE;
  std::lock_guard lock(m->m);
  if (m->count == 0 || m->owner != std::this_thread::get_id()) return FALSE;
  if (--m->count == 0) {
    m->owner = {};
    Owned().Remove(m.get());
    m->cv.notify_one();
  }
  return TRUE;
}

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD size_high, DWORD size_low,
                          LPCWSTR name) {
  std::size_t size = (static_cast<std::size_t>(size_high) << 32) | size_low;
  if (file != INVALID_HANDLE_VALUE || protect != PAGE_READWRITE || size == 0 ||
      Process::Get().failures().create_mapping.Hit()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return OpenOrCreate<Mapping>(name, [size] {
    auto m = std::make_shared<Mapping>();
    m->memory = std::make_unique<unsigned char[]>(size);  // zero-filled, as a new section is
    m->size = size;
    return m;
  });
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD, DWORD offset_high, DWORD offset_low, SIZE_T bytes) {
  auto& o = objects();
  std::lock_guard lock(o.mutex);
  auto m = o.Find<Mapping>(mapping);
  if (!m || offset_high != 0 || offset_low != 0 || bytes > m->size ||
      Process::Get().failures().map_view.Hit()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Every view of one mapping shows the same bytes; the simulation gives them one address.
  void* address = m->memory.get();
  auto& view = o.views[address];
  view.first = m;
  ++view.second;
  return address;
}

BOOL UnmapViewOfFile(LPCVOID address) {
  auto& o = objects();
  std::lock_guard lock(o.mutex);
  auto it = o.views.find(address);
  if (it == o.views.end()) return FALSE;
  if (--it->second.second == 0) o.views.erase(it);
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  auto& o = objects();
  std::lock_guard lock(o.mutex);
  if (o.handles.erase(handle) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
