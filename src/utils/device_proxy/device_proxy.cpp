#include "utils/device_proxy/device_proxy.h"

#include <atomic>
#include <initializer_list>
#include <mutex>

#include "frame/cross_addon.h"
#include "frame/handler_guard.h"
#include "frame/log.h"
#include "mods/swapchain/swapchain.h"
#include "utils/device_upgrade/device_upgrade.h"
#include "utils/resource/resource.h"
#include "utils/resource/upgrade/upgrade.h"

namespace talvex::utils::device_proxy {

reshade::api::format target_format = reshade::api::format::unknown;
reshade::api::color_space target_color_space = reshade::api::color_space::unknown;
reshade::api::format intermediate_format = reshade::api::format::unknown;

namespace {

using reshade::addon_event;
using reshade::api::device;
using reshade::api::swapchain;
namespace cross_addon = utils::cross_addon;

constexpr std::uint32_t kAllowTearing = 0x200;  // DXGI_PRESENT_ALLOW_TEARING

cross_addon::SharedStore<DeviceProxyPayload> store(cross_addon::kDeviceProxyStore);
bool attached = false;

// The present path's flags and counters; the handlers run on any thread.
std::atomic<device*> served_device{nullptr};
std::atomic<device*> proxy_host_device{nullptr};
std::atomic<std::uint32_t> present_flags{kAllowTearing};
std::atomic<bool> test_next_present{true};
std::atomic<bool> resize_pending{false};
std::atomic<std::uint32_t> resize_width{0};
std::atomic<std::uint32_t> resize_height{0};
std::atomic<std::uint32_t> failed_present_streak{0};
std::atomic<std::uint32_t> deferred_presents{0};
// Set when the proxy device was made but the host reported none for it; never cleared.
std::atomic<bool> fatal{false};

// Set on the thread that creates the proxy device, so that its init_device is recognised
// even when another module's payload write has not landed yet.
thread_local bool creating_device_here = false;

template <class T>
void Store(T& field, T value) {
  std::atomic_ref<T>(field).exchange(value);
}
template <class T>
T Read(T& field) {
  return std::atomic_ref<T>(field).load();
}

std::mutex exports_mutex;
GraphicsApiExports exports;
bool exports_loaded = false;

// Fills `slot` from the DLL when still empty; false when the DLL or the export is missing.
bool LoadExport(FARPROC& slot, const wchar_t* dll, const char* name) {
  if (slot != nullptr) return true;
  HMODULE module = LoadLibraryW(dll);
  if (module == nullptr) return false;
  slot = GetProcAddress(module, name);
  return slot != nullptr;
}

void ResetCounters() {
  failed_present_streak.store(0);
  deferred_presents.store(0);
}

// The module's own tracking of the proxy: forgotten at teardown and when a device goes.
void ForgetProxy() {
  served_device.store(nullptr);
  resize_pending.store(false);
  ResetCounters();
}

void InitDevice(device* d) {
  DeviceProxyPayload* payload = store.payload();
  if (payload == nullptr || d == nullptr) return;
  const std::uint64_t native = Read(payload->native_device);
  const bool ours = creating_device_here || Read(payload->creating_device) != 0 ||
                    (native != 0 && d->get_native() == native);
  if (!ours) return;
  proxy_host_device.store(d);
  Store(payload->proxy_device, static_cast<std::uint64_t>(reinterpret_cast<uintptr_t>(d)));
  Store(payload->native_device, d->get_native());
}

void DestroyDevice(device* d) {
  if (d == nullptr) return;
  DeviceProxyPayload* payload = store.payload();
  if (d == proxy_host_device.load()) {
    proxy_host_device.store(nullptr);
    if (payload != nullptr) {
      Store(payload->proxy_device, std::uint64_t{0});
      Store(payload->native_device, std::uint64_t{0});
    }
    Log(LogLevel::info) << "utils::device_proxy::OnDestroyDevice(Proxy device destroyed.)";
    return;
  }
  device* expected = d;
  if (served_device.compare_exchange_strong(expected, nullptr)) ForgetProxy();
}

void InitSwapchain(swapchain* s, bool resize) {
  if (!resize || s == nullptr || s->get_device() != served_device.load()) return;
  const reshade::api::resource_desc desc = s->get_device()->get_resource_desc(s->get_back_buffer(0));
  resize_width.store(desc.texture.width);
  resize_height.store(desc.texture.height);
  resize_pending.store(true);
}

void DestroySwapchain(swapchain* s, bool) {
  if (s == nullptr || s->get_device() != served_device.load()) return;
  present_flags.store(kAllowTearing);
  test_next_present.store(true);
  ResetCounters();
}

bool SetFullscreenState(swapchain* s, bool fullscreen) {
  // The proxy's own swap chain stays windowed: its fullscreen would fight the game's window.
  device* proxy = proxy_host_device.load();
  return fullscreen && s != nullptr && proxy != nullptr && s->get_device() == proxy;
}

void Present(swapchain* s) {
  DeviceProxyPayload* payload = store.payload();
  if (payload == nullptr || s == nullptr || !store.IsLeader()) return;
  device* d = s->get_device();
  // The proxy's own presents are not served again.
  if (d == nullptr || d == proxy_host_device.load()) return;
  // The first game device that presents is served until it goes.
  device* expected = nullptr;
  if (!served_device.compare_exchange_strong(expected, d) && expected != d) return;

  if (Read(payload->fallback) != 0) {
    if (deferred_presents.fetch_add(1) + 1 < kDeferredPresentLimit) return;
    Log(LogLevel::warning)
        << "utils::device_proxy::OnPresent(forcing teardown after deferred presents: reason=non-proxied present)";
    ForgetProxy();
    // Read by attach chains on other threads.
    std::atomic_ref<bool>(mods::swapchain::use_device_proxy).store(false);
    Store(payload->enabled, std::uint8_t{0});
    Store(payload->dirty, std::uint8_t{1});
    return;
  }
  deferred_presents.store(0);

  if (Read(payload->dirty) != 0) {
    Log(LogLevel::info) << "utils::device_proxy::OnPresent(reconfiguring proxy runtime after settings change: "
                        << "target_format=" << Read(payload->target_format)
                        << ", target_color_space=" << Read(payload->target_color_space)
                        << ", target_intermediate_format=" << Read(payload->intermediate_format) << ")";
    Store(payload->dirty, std::uint8_t{0});
  }

  if (GetDeviceProxy(static_cast<HWND>(s->get_hwnd())) == nullptr) {
    Log(LogLevel::warning) << "utils::device_proxy::OnPresent(GetDeviceProxy returned null)";
    return;
  }
}

}  // namespace

bool ShouldAttach() {
  if (std::atomic_ref<bool>(mods::swapchain::use_device_proxy).load()) return true;
  DeviceProxyPayload* payload = store.payload();
  return payload != nullptr && Read(payload->enabled) != 0;
}

bool IsAttached() { return attached; }

DeviceProxyPayload* Payload() { return store.payload(); }
device* ProxyHostDevice() { return proxy_host_device.load(); }
device* ServedDevice() { return served_device.load(); }

bool LoadGraphicsApiExports() {
  std::lock_guard lock(exports_mutex);
  if (exports_loaded) return true;
  // In order, stopping at the first that is missing; what was found stays for the next try.
  if (!LoadExport(exports.create_dxgi_factory1, L"dxgi.dll", "CreateDXGIFactory1") ||
      !LoadExport(exports.create_dxgi_factory2, L"dxgi.dll", "CreateDXGIFactory2") ||
      !LoadExport(exports.d3d11_create_device, L"d3d11.dll", "D3D11CreateDevice") ||
      !LoadExport(exports.d3d12_create_device, L"d3d12.dll", "D3D12CreateDevice"))
    return false;
  LoadExport(exports.d3d12_get_interface, L"d3d12.dll", "D3D12GetInterface");
  LoadExport(exports.d3d12_get_debug_interface, L"d3d12.dll", "D3D12GetDebugInterface");
  LoadExport(exports.d3d12_serialize_root_signature, L"d3d12.dll", "D3D12SerializeRootSignature");
  for (const wchar_t* dll : {L"d3dcompiler_47.dll", L"d3dcompiler_46.dll", L"d3dcompiler_43.dll", L"d3dcompiler.dll"})
    if (LoadExport(exports.d3d_compile, dll, "D3DCompile")) break;
  exports_loaded = true;
  return true;
}

GraphicsApiExports LoadedGraphicsApiExports() {
  std::lock_guard lock(exports_mutex);
  return exports;
}

DXGI_FORMAT ProxySwapchainFormat(std::uint32_t target) {
  if (target == DXGI_FORMAT_R10G10B10A2_UNORM || target == DXGI_FORMAT_R8G8B8A8_UNORM)
    return static_cast<DXGI_FORMAT>(target);
  return DXGI_FORMAT_R16G16B16A16_FLOAT;
}

DXGI_COLOR_SPACE_TYPE ProxyColorSpace(std::uint32_t target) {
  if (target == static_cast<std::uint32_t>(reshade::api::color_space::srgb_nonlinear))
    return DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709;
  if (target == static_cast<std::uint32_t>(reshade::api::color_space::hdr10_st2084))
    return DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020;
  return DXGI_COLOR_SPACE_RGB_FULL_G10_NONE_P709;
}

device* GetDeviceProxy(HWND) {
  if (!store.IsLeader() || store.payload() == nullptr || fatal.load()) return nullptr;
  // Without every entry point there is no device to make, and none that is missing is called.
  if (!LoadGraphicsApiExports()) return nullptr;
  // The proxy's Direct3D 11 device and flip swap chain are not made in this build, so there is
  // never a cached pair to hand out.
  return nullptr;
}

void OnInitDevice(device* d) {
  frame::Guarded("utils::device_proxy::OnInitDevice", [&] { InitDevice(d); });
}
void OnDestroyDevice(device* d) {
  frame::Guarded("utils::device_proxy::OnDestroyDevice", [&] { DestroyDevice(d); });
}
void OnInitSwapchain(swapchain* s, bool resize) {
  frame::Guarded("utils::device_proxy::OnInitSwapchain", [&] { InitSwapchain(s, resize); });
}
void OnDestroySwapchain(swapchain* s, bool resize) {
  frame::Guarded("utils::device_proxy::OnDestroySwapchain", [&] { DestroySwapchain(s, resize); });
}
bool OnSetFullscreenState(swapchain* s, bool fullscreen, void*) {
  return frame::Guarded("utils::device_proxy::OnSetFullscreenState", [&] { return SetFullscreenState(s, fullscreen); });
}
void OnPresent(reshade::api::command_queue*, swapchain* s, const reshade::api::rect*, const reshade::api::rect*,
               uint32_t, const reshade::api::rect*) {
  frame::Guarded("utils::device_proxy::OnPresent", [&] { Present(s); });
}

void Attach(DWORD reason) {
  if (reason == DLL_PROCESS_ATTACH) {
    if (attached) return;
    attached = true;
    mods::swapchain::use_resource_cloning = true;
    resource::Attach(reason);
    resource::upgrade::Attach(reason);

    const bool joined = store.Join();
    if (DeviceProxyPayload* payload = store.payload()) {
      bool any = false;
      if (mods::swapchain::use_device_proxy) {
        Store(payload->enabled, std::uint8_t{1});
        any = true;
      }
      if (target_format != reshade::api::format::unknown) {
        Store(payload->target_format, static_cast<std::uint32_t>(target_format));
        any = true;
      }
      if (target_color_space != reshade::api::color_space::unknown) {
        Store(payload->target_color_space, static_cast<std::uint32_t>(target_color_space));
        any = true;
      }
      if (intermediate_format != reshade::api::format::unknown) {
        Store(payload->intermediate_format, static_cast<std::uint32_t>(intermediate_format));
        any = true;
      }
      if (any) Store(payload->dirty, std::uint8_t{1});
    }
    if (joined) Log(LogLevel::info) << "utils::device_proxy attached.";
    device_upgrade::Attach(reason);

    store.Subscribe<addon_event::init_device>(&OnInitDevice, true);
    store.Subscribe<addon_event::destroy_device>(&OnDestroyDevice, true);
    store.Subscribe<addon_event::init_swapchain>(&OnInitSwapchain, true);
    store.Subscribe<addon_event::destroy_swapchain>(&OnDestroySwapchain, true);
    store.Subscribe<addon_event::set_fullscreen_state>(&OnSetFullscreenState, true);
    store.Subscribe<addon_event::present>(&OnPresent, true);
  } else if (reason == DLL_PROCESS_DETACH) {
    if (!attached) return;
    attached = false;
    device_upgrade::Attach(reason);
    store.Leave({
        cross_addon::HandlerOf<addon_event::init_device>(&OnInitDevice),
        cross_addon::HandlerOf<addon_event::destroy_device>(&OnDestroyDevice),
        cross_addon::HandlerOf<addon_event::init_swapchain>(&OnInitSwapchain),
        cross_addon::HandlerOf<addon_event::destroy_swapchain>(&OnDestroySwapchain),
        cross_addon::HandlerOf<addon_event::set_fullscreen_state>(&OnSetFullscreenState),
        cross_addon::HandlerOf<addon_event::present>(&OnPresent),
    });
    ForgetProxy();
    proxy_host_device.store(nullptr);
    resource::upgrade::Attach(reason);
    resource::Attach(reason);
  }
}

}  // namespace talvex::utils::device_proxy
