// The swap-chain mod's operations behind its lifecycle handlers (declared in swapchain.h).
#pragma once

#include <cstdint>

#include "host/api.h"
#include "mods/swapchain/device_data.h"
#include "platform/windows.h"

namespace talvex::mods::swapchain {

// Strips the window's borders and, where the monitor has the back buffer's size, fits the
// window to it; asks DXGI to leave the window alone.
void CheckSwapchainSize(reshade::api::swapchain* swapchain, const reshade::api::resource_desc& desc);
// Makes the window a borderless one of the given size, centred on its monitor. False when
// it cannot be done now (the next present tries again).
bool ApplyFakeFullscreen(HWND hwnd, uint32_t width, uint32_t height);
void StripWindowBorder(HWND hwnd);
// False for a null window or one whose rectangle cannot be read; else SetWindowPos's result.
bool SetWindowPosition(HWND hwnd, int x, int y, int width, int height, UINT flags, HWND insert_after);
// Resizes a DXGI swap chain's buffers to `format` (their size and flags kept) and then, unless
// `color_space` is unknown, sets that colour space. Other APIs: nothing.
void ResizeBuffer(reshade::api::swapchain* swapchain, reshade::api::format format,
                  reshade::api::color_space color_space);
// Takes back OnPresentOnce when it is still waiting for its present.
void UnregisterPresentOnce();
void DestroyDeviceProxyPasses(reshade::api::device* device, DeviceData* data);
void FreeDeviceData(reshade::api::device* device, DeviceData* data);
// The window hook's callback: a minimised window comes back when the application is
// activated. The message still goes on to the game.
bool OnFakeFullscreenWindowMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result,
                                   void* data);

}  // namespace talvex::mods::swapchain
