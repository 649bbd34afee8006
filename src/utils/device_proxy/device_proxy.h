// Presenting the game's frames through a second, Direct3D 11 device of the framework's own.
// Switched off in this add-on: it starts only when `mods::swapchain::use_device_proxy` is set
// or the module already holds an enabled store, and neither happens here.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vector>

#include "host/api.h"
#include "platform/windows.h"
#include "utils/resource/resource.h"

namespace talvex::utils::device_proxy {

// Shared by every module of the framework in the process: its layout is fixed to the byte,
// and every write is an atomic exchange.
struct DeviceProxyPayload {
  std::uint8_t enabled = 0;   // some module asked for the proxy
  std::uint8_t fallback = 0;  // a clone or shared texture failed: presents are deferred
  std::uint8_t reserved0[2] = {};
  std::uint32_t target_format = 10;       // r16g16b16a16_float
  std::uint32_t target_color_space = 2;   // extended_srgb_linear
  std::uint32_t intermediate_format = 10;  // r16g16b16a16_float
  std::uint8_t dirty = 0;                  // rebuild the proxy at the next present
  std::uint8_t creating_device = 0;
  std::uint8_t creating_swapchain = 0;
  std::uint8_t reserved1[5] = {};
  std::uint64_t native_device = 0;  // the proxy's ID3D11Device
  std::uint64_t proxy_device = 0;   // the host's device of the proxy
};
static_assert(sizeof(DeviceProxyPayload) == 40);
static_assert(offsetof(DeviceProxyPayload, enabled) == 0);
static_assert(offsetof(DeviceProxyPayload, fallback) == 1);
static_assert(offsetof(DeviceProxyPayload, target_format) == 4);
static_assert(offsetof(DeviceProxyPayload, target_color_space) == 8);
static_assert(offsetof(DeviceProxyPayload, intermediate_format) == 12);
static_assert(offsetof(DeviceProxyPayload, dirty) == 16);
static_assert(offsetof(DeviceProxyPayload, creating_device) == 17);
static_assert(offsetof(DeviceProxyPayload, creating_swapchain) == 18);
static_assert(offsetof(DeviceProxyPayload, native_device) == 24);
static_assert(offsetof(DeviceProxyPayload, proxy_device) == 32);

// Options that the attach writes into the store, each only when set (unknown: not set).
extern reshade::api::format target_format;
extern reshade::api::color_space target_color_space;
extern reshade::api::format intermediate_format;

// Deferred presents in a row after which the proxy is torn down.
inline constexpr std::uint32_t kDeferredPresentLimit = 8;

// Whether mods::swapchain brings this utility in: the option is set, or the store this module
// holds is enabled.
bool ShouldAttach();
// True between this module's attach and detach.
bool IsAttached();

// Reason 1 attaches, 0 detaches; others do nothing.
void Attach(DWORD reason);

// The store's payload once this module has joined, else null.
DeviceProxyPayload* Payload();
// The host's device of the proxy, once one was initialised.
reshade::api::device* ProxyHostDevice();
// The game device whose presents the proxy serves; null until one presents.
reshade::api::device* ServedDevice();

void OnInitDevice(reshade::api::device* device);
void OnDestroyDevice(reshade::api::device* device);
void OnInitSwapchain(reshade::api::swapchain* swapchain, bool resize);
void OnDestroySwapchain(reshade::api::swapchain* swapchain, bool resize);
bool OnSetFullscreenState(reshade::api::swapchain* swapchain, bool fullscreen, void* hmonitor);
void OnPresent(reshade::api::command_queue* queue, reshade::api::swapchain* swapchain,
               const reshade::api::rect* source_rect, const reshade::api::rect* dest_rect,
               uint32_t dirty_rect_count, const reshade::api::rect* dirty_rects);

// The graphics entry points the proxy calls, from the system's DLLs; null until found.
struct GraphicsApiExports {
  FARPROC create_dxgi_factory1 = nullptr;
  FARPROC create_dxgi_factory2 = nullptr;
  FARPROC d3d11_create_device = nullptr;
  FARPROC d3d12_create_device = nullptr;
  // Optional.
  FARPROC d3d12_get_interface = nullptr;
  FARPROC d3d12_get_debug_interface = nullptr;
  FARPROC d3d12_serialize_root_signature = nullptr;
  FARPROC d3d_compile = nullptr;
};

// Loads the entry points; true once all the required ones were found. After a full success
// it only answers true; after a failure the next call tries what is still missing.
bool LoadGraphicsApiExports();
// What was found so far; read after LoadGraphicsApiExports.
GraphicsApiExports LoadedGraphicsApiExports();

// The proxy swap chain's format for the store's `target_format`: r10g10b10a2_unorm or
// r8g8b8a8_unorm as asked, else r16g16b16a16_float.
DXGI_FORMAT ProxySwapchainFormat(std::uint32_t target_format);
// The proxy swap chain's colour space for the store's `target_color_space`: sRGB for 1,
// HDR10 for 3, else scRGB.
DXGI_COLOR_SPACE_TYPE ProxyColorSpace(std::uint32_t target_color_space);

// The proxy device for a window and a back-buffer size: the one made earlier while it and its
// swap chain exist, else a Direct3D 11 device (made once) with a new flip swap chain on the
// window (or, without one, on the desktop window). Null in every module but the leading one,
// after a fatal failure, and wherever the making stops: graphics entry points missing (none
// that is missing is called), the device not made or not reported by the host, a window that
// is gone or has an empty client area, no factory, no swap chain.
reshade::api::device* GetDeviceProxy(HWND window, uint32_t width, uint32_t height);

// A resource of the served game device and its twin on the proxy device, which share one
// texture through `handle`; `staging` is the proxy's copy the pass draws from, made at the
// pair's first present.
struct SharedResourcePair {
  reshade::api::device* host_device = nullptr;
  reshade::api::resource source{0};  // the game device's resource the pair is for
  reshade::api::resource host{0};    // opened on the game device
  reshade::api::resource proxy{0};   // created on the proxy device
  void* handle = nullptr;
  reshade::api::resource staging{0};
};

// The pair of `resource` (a resource of `device`, the served game device), made on first
// use; `ok` false, with a logged reason, when it cannot be made.
SharedResourcePair GetProxySharedResourcePair(reshade::api::device* device, reshade::api::resource resource,
                                              bool* ok);
// The pairs alive, for the tests.
std::vector<SharedResourcePair> SharedPairs();

// The proxy device's share of a present, in the present event of the proxy swap chain: the
// shared texture of the game's present is copied into its staging texture, and the proxy
// pass draws that into the proxy swap chain's back buffer. False when nothing was drawn.
bool OnPresentForProxyDevice(reshade::api::command_queue* queue, reshade::api::swapchain* swapchain);

// Leaves fullscreen and releases the proxy swap chain, with its passes.
void ReleaseProxySwapChain();

// The hook on ResourceUtil's records: a resource that goes takes the pairs of itself and of
// its clone with it.
void OnDestroyResourceInfo(resource::ResourceInfo* info);

// The proxy's own upgrade target: r8g8b8a8_unorm made r16g16b16a16_float, every match, the
// exact size, render-target and shader-resource use added, no automatic clone.
resource::UpgradeTarget& ProxyUpgradeTarget();

// Whether `device` is the proxy's own (or is being made as it on this thread); the other
// handlers of the framework leave it alone.
bool IsProxyDevice(reshade::api::device* device);
// True on the thread that is making the proxy swap chain.
bool CreatingProxySwapchain();
// The host's swap chain of the proxy, once made.
reshade::api::swapchain* ProxyHostSwapchain();
// Set when the proxy device was made but the host reported none for it; stays for the process.
bool Fatal();

}  // namespace talvex::utils::device_proxy
