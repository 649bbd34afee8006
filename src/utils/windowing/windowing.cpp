#include "utils/windowing/windowing.h"

#include <vector>

#include "frame/log.h"
#include "frame/log_text.h"

namespace talvex::utils::windowing {

namespace {

std::uint64_t Key(HWND window) { return reinterpret_cast<std::uintptr_t>(window); }

// The entry as it is now, copied under the shard's shared lock.
bool CopyEntry(HWND window, HookEntry* out) {
  return hooked_windows().if_contains(Key(window), [&](const HookEntry& e) { *out = e; });
}

}  // namespace

HookMap& hooked_windows() {
  static HookMap map;
  return map;
}

bool HookSwapchainWindowProc(HWND window, WindowCallback callback, void* data) {
  if (window == nullptr) return false;
  HookMap& map = hooked_windows();
  if (map.contains(Key(window))) return true;
  const LONG_PTR previous =
      SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&WindowProc));
  if (previous == 0) {
    Log(LogLevel::warning) << "utils::windowing::HookSwapchainWindowProc(failed)";
    return false;
  }
  map.insert(Key(window), HookEntry{reinterpret_cast<WNDPROC>(previous), callback, data});
  return true;
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  HookEntry entry;
  const bool hooked = CopyEntry(window, &entry);
  if (hooked && entry.callback != nullptr) {
    LRESULT result = 0;
    if (entry.callback(window, message, wparam, lparam, &result, entry.data)) return result;
  }
  LRESULT result = 0;
  if (hooked && entry.previous != nullptr)
    result = CallWindowProcA(entry.previous, window, message, wparam, lparam);
  else
    result = DefWindowProcA(window, message, wparam, lparam);
  // The window is gone once this message has been passed on; a later window that Windows
  // gives the same handle must get a hook of its own.
  if (message == WM_NCDESTROY && hooked) hooked_windows().erase(Key(window));
  return result;
}

UnhookResult UnhookWindow(HWND window) {
  HookEntry entry;
  if (window == nullptr || !CopyEntry(window, &entry) || entry.previous == nullptr) return UnhookResult::not_hooked;
  const auto current = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(window, GWLP_WNDPROC));
  if (current != &WindowProc) {
    Log(LogLevel::warning) << "utils::windowing::UnhookWindow(another procedure is over ours on "
                           << PrintHandle(Key(window)) << "; it keeps forwarding)";
    return UnhookResult::kept;
  }
  if (SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(entry.previous)) == 0)
    return UnhookResult::failed;
  hooked_windows().erase(Key(window));
  return UnhookResult::unhooked;
}

void UnhookAll() {
  std::vector<std::uint64_t> windows;
  hooked_windows().for_each([&](const std::uint64_t& key, const HookEntry&) { windows.push_back(key); });
  for (std::uint64_t w : windows) {
    const HWND window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(w));
    if (UnhookWindow(window) != UnhookResult::unhooked) {
      // Whatever still calls into this module after it is gone cannot be helped from here.
      Log(LogLevel::warning) << "utils::windowing::UnhookAll(could not restore " << PrintHandle(w) << ")";
      hooked_windows().erase(w);
    }
  }
}

}  // namespace talvex::utils::windowing
