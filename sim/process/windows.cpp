// The windows of the simulated process and the user32 functions that read and change them.
#include <algorithm>
#include <cstring>

#include "sim/process/process.h"

namespace talvex::sim {

void Process::AddWindow(HWND window, WindowInfo info) {
  std::lock_guard lock(windows_mutex_);
  windows_[window] = std::move(info);
}

std::optional<WindowInfo> Process::Window(HWND window) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::optional<LONG_PTR> Process::SetWindowLong(HWND window, int index, LONG_PTR value) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return std::nullopt;
  LONG_PTR* field = index == GWL_STYLE ? &it->second.style : index == GWL_EXSTYLE ? &it->second.ex_style : nullptr;
  if (field == nullptr) return std::nullopt;
  const LONG_PTR old = *field;
  *field = value;
  return old;
}

}  // namespace talvex::sim

using talvex::sim::Process;

namespace {
constexpr DWORD kInvalidWindowHandle = 1400;  // ERROR_INVALID_WINDOW_HANDLE
constexpr DWORD kInvalidIndex = 1413;         // ERROR_INVALID_INDEX
}  // namespace

// As Windows: the name cut to size - 1 characters and terminated; 0 on failure.
extern "C" int GetClassNameA(HWND window, LPSTR name, int size) {
  if (Process::Get().failures().get_class_name.Hit()) {
    SetLastError(kInvalidWindowHandle);
    return 0;
  }
  auto info = Process::Get().Window(window);
  if (!info) {
    SetLastError(kInvalidWindowHandle);
    return 0;
  }
  if (name == nullptr || size <= 0) return 0;
  const std::size_t n = std::min(info->class_name.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(name, info->class_name.data(), n);
  name[n] = '\0';
  return static_cast<int>(n);
}

extern "C" LONG_PTR GetWindowLongPtrA(HWND window, int index) {
  auto info = Process::Get().Window(window);
  if (!info) {
    SetLastError(kInvalidWindowHandle);
    return 0;
  }
  if (index == GWL_STYLE) return info->style;
  if (index == GWL_EXSTYLE) return info->ex_style;
  SetLastError(kInvalidIndex);
  return 0;
}

extern "C" LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value) {
  if (!Process::Get().Window(window)) {
    SetLastError(kInvalidWindowHandle);
    return 0;
  }
  auto old = Process::Get().SetWindowLong(window, index, value);
  if (!old) {
    SetLastError(kInvalidIndex);
    return 0;
  }
  return *old;
}

extern "C" BOOL GetWindowRect(HWND window, RECT* rect) {
  auto info = Process::Get().Window(window);
  if (!info || rect == nullptr) {
    SetLastError(kInvalidWindowHandle);
    return FALSE;
  }
  *rect = info->rect;
  return TRUE;
}
