// Thread-local slots of the simulated process: a fixed number of indices, each a pointer
// per thread. The values live in this library, which outlives every module, so a thread
// that ends after a module unloaded runs none of the module's code.
#include <array>
#include <atomic>
#include <cstddef>

#include "platform/windows.h"

namespace {

constexpr std::size_t kSlots = 64;

std::array<std::atomic<bool>, kSlots> used{};
thread_local std::array<void*, kSlots> values{};

}  // namespace

extern "C" {

DWORD TlsAlloc() {
  for (std::size_t i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (used[i].compare_exchange_strong(expected, true)) {
      values[i] = nullptr;
      return static_cast<DWORD>(i);
    }
  }
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return TLS_OUT_OF_INDEXES;
}

BOOL TlsFree(DWORD index) {
  if (index >= kSlots || !used[index].exchange(false)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

LPVOID TlsGetValue(DWORD index) {
  if (index >= kSlots || !used[index].load()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return values[index];
}

BOOL TlsSetValue(DWORD index, LPVOID value) {
  if (index >= kSlots || !used[index].load()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  values[index] = value;
  return TRUE;
}

}  // extern "C"
