// The window-procedure hook of the swap-chain mod: a window's procedure is replaced by
// WindowProc, which offers each message to a callback before passing it on to the procedure
// it replaced. The map of hooked windows is this module's own.
#pragma once

#include <cstdint>

#include "base/sharded_map.h"
#include "platform/windows.h"

namespace talvex::utils::windowing {

// True when it handled the message; `result` is then what the window procedure returns.
using WindowCallback = bool (*)(HWND window, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result,
                                void* data);

struct HookEntry {
  WNDPROC previous = nullptr;
  WindowCallback callback = nullptr;
  void* data = nullptr;
};

using HookMap = base::ShardedMap<std::uint64_t, HookEntry>;
HookMap& hooked_windows();

// Replaces the window's procedure with WindowProc; true when it is hooked (already, or now).
// A window hooked before keeps its callback and data.
bool HookSwapchainWindowProc(HWND window, WindowCallback callback, void* data);

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

enum class UnhookResult {
  unhooked,    // the previous procedure is back and the entry gone
  not_hooked,  // no entry, or one without a previous procedure
  kept,        // another procedure went over WindowProc: the entry stays and forwards
  failed,      // SetWindowLongPtrA refused; the entry stays
};
// Puts the previous procedure back, but only while WindowProc is still the window's: a
// procedure that the game put over it afterwards keeps forwarding to WindowProc, which keeps
// forwarding to the previous one.
UnhookResult UnhookWindow(HWND window);
// Every hooked window, as the module goes: each is unhooked as above.
void UnhookAll();

}  // namespace talvex::utils::windowing
