/*
 * Shows the game's frames through a second, Direct3D 11 device with its own swap chain on the
 * game's window. Each game present copies the back buffer's clone into a texture shared by both
 * devices and presents the proxy swap chain; that raises a nested present event on the same
 * thread, in which OnPresentForProxyDevice draws the texture to the proxy's back buffer. A
 * recursive mutex guards the native objects, pairs and passes, while flags read without it are
 * atomics. Settings live in a payload shared between modules, where `dirty` makes the swap chain
 * anew and `fallback` leads to teardown.
 */
#include "utils/device_proxy/device_proxy.h"

#include <atomic>
#include <initializer_list>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

#include "frame/cross_addon.h"
#include "frame/handler_guard.h"
#include "frame/log.h"
#include "frame/log_text.h"
#include "mods/swapchain/swapchain.h"
#include "utils/device_upgrade/device_upgrade.h"
#include "utils/draw/draw.h"
#include "utils/resource/cloning/cloning.h"
#include "utils/resource/resource.h"
#include "utils/resource/upgrade/upgrade.h"

namespace talvex::utils::device_proxy {

// `unknown` in these three means that this module makes no choice: Attach then leaves the
// payload's value alone, so another module's setting stands.
reshade::api::format target_format = reshade::api::format::unknown;
reshade::api::color_space target_color_space = reshade::api::color_space::unknown;
reshade::api::format intermediate_format = reshade::api::format::unknown;

namespace {

using reshade::addon_event;
using reshade::api::command_queue;
using reshade::api::device;
using reshade::api::device_api;
using reshade::api::format;
using reshade::api::resource;
using reshade::api::resource_desc;
using reshade::api::resource_flags;
using reshade::api::resource_usage;
using reshade::api::swapchain;
namespace cross_addon = utils::cross_addon;
namespace res = utils::resource;

constexpr std::uint32_t kAllowTearing = 0x200;  // DXGI_PRESENT_ALLOW_TEARING
// Failed test presents 1 to 3 in a row just skip the frame; the 4th schedules a resize.
constexpr std::uint32_t kTestFailuresBeforeResize = 4;
// No window changes, no Alt+Enter, no Print Screen: the game's window stays the game's.
constexpr UINT kWindowAssociation = 7;
// Added when the two sides of a pair are made, and taken off again for the staging texture, which
// stays on the proxy device.
constexpr resource_flags kSharedFlags = resource_flags::shared | resource_flags::shared_nt_handle;  // 0xC00

cross_addon::SharedStore<DeviceProxyPayload> store(cross_addon::kDeviceProxyStore);
// Makes a second attach, or a detach without an attach, return at once.
bool attached = false;

// The present path's flags and counters; the handlers run on any thread.
std::atomic<device*> served_device{nullptr};
// Filled by InitDevice while D3D11CreateDevice is still running, which is why GetDeviceProxy can
// test it right after that call.
std::atomic<device*> proxy_host_device{nullptr};
// The host's object for proxy_chain. ResizeProxy needs both: DXGI resizes the native one, while
// the buffer records are released and registered through this one.
std::atomic<swapchain*> proxy_host_swapchain{nullptr};
std::atomic<std::uint32_t> present_flags{kAllowTearing};
// While set, a present with nonzero flags is preceded by a DXGI_PRESENT_TEST call, which shows no
// frame. It is cleared when a test passes or is given up, and set again after repeated invalid
// calls or when the served device loses a swap chain.
std::atomic<bool> test_next_present{true};
// Written after the width and height, so that whoever takes the request finds a size that belongs
// to it or a newer one.
std::atomic<bool> resize_pending{false};
std::atomic<std::uint32_t> resize_width{0};
std::atomic<std::uint32_t> resize_height{0};
std::atomic<std::uint32_t> failed_present_streak{0};
std::atomic<std::uint32_t> invalid_call_streak{0};
// Presents met with `fallback` set; a game present that finds it clear starts the count again.
std::atomic<std::uint32_t> deferred_presents{0};
// Set when the proxy device was made but the host reported none for it; never cleared.
std::atomic<bool> fatal{false};

// Set on the thread that creates the proxy device or swap chain, so that their init events
// are recognised even when another module's payload write has not landed yet.
thread_local bool creating_device_here = false;
thread_local bool creating_swapchain_here = false;
// The game resource whose shared texture the proxy present in flight on this thread draws.
thread_local std::uint64_t presenting_source = 0;

// The proxy's platform objects, its pairs and passes. Recursive: releasing the proxy device
// raises its destroy_device on this thread, and presenting the proxy swap chain its present.
std::recursive_mutex proxy_mutex;
// Each of the three COM pointers holds one reference. The swap chain can go without the device: a
// settings change drops the chain alone, and GetDeviceProxy then builds a new one on the device
// that is still there.
ID3D11Device* proxy_native = nullptr;
ID3D11DeviceContext* proxy_context = nullptr;
IDXGISwapChain1* proxy_chain = nullptr;
HWND remembered_window = nullptr;
// In the present path the key is the clone of the back buffer, not the buffer itself, so the
// teardown paths look up both handles.
std::map<std::uint64_t, SharedResourcePair> pairs;                  // by the game resource
// By proxy back buffer and the staging texture it draws from: the game's buffers need not
// match the proxy's two in number, and a pass that met another source would make its views
// again at every present.
std::map<std::pair<std::uint64_t, std::uint64_t>, draw::SwapchainProxyPass> passes;

// The payload's fields are plain integers that other modules read and write too, so they go
// through atomic_ref. The default sequentially consistent order matters where several fields are
// written: a reader that sees `dirty` set also sees the settings stored before it.
template <class T>
void Store(T& field, T value) {
  std::atomic_ref<T>(field).exchange(value);
}
template <class T>
T Read(T& field) {
  return std::atomic_ref<T>(field).load();
}

// Writes no prefix; callers add the 0x. They also cast an HRESULT to 32 unsigned bits first, as a
// negative one would otherwise widen from 80004003 to ffffffff80004003.
std::string Hex(std::uint64_t value) {
  std::ostringstream os;
  os << std::hex << value;
  return os.str();
}
std::string HandleOf(const void* p) { return PrintHandle(reinterpret_cast<uintptr_t>(p)); }

// A loaded entry point as the function it is.
template <class Fn>
Fn EntryPoint(FARPROC p) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
}

std::mutex exports_mutex;
GraphicsApiExports exports;
bool exports_loaded = false;

// Fills `slot` from the DLL when still empty; false when the DLL or the export is missing.
bool LoadExport(FARPROC& slot, const wchar_t* dll, const char* name) {
  // A slot filled by an earlier try is left alone, so a retry resumes at the first entry point
  // that was missing.
  if (slot != nullptr) return true;
  // The library is not freed again: the address kept in `slot` is valid only while it stays
  // loaded.
  HMODULE module = LoadLibraryW(dll);
  if (module == nullptr) return false;
  slot = GetProcAddress(module, name);
  return slot != nullptr;
}

void ResetCounters() {
  failed_present_streak.store(0);
  invalid_call_streak.store(0);
  deferred_presents.store(0);
}

// The module's own tracking of the proxy: forgotten at teardown and when a device goes.
void ForgetProxy() {
  // Lets the next game device that presents be served. proxy_host_device is not touched here;
  // DestroyDevice clears it when the host reports the proxy device gone.
  served_device.store(nullptr);
  resize_pending.store(false);
  ResetCounters();
}

// A copy of the proxy pass that the swap-chain mod draws with, for the proxy's device.
draw::SwapchainProxyPass MakePass() {
  draw::SwapchainProxyPass pass;
  auto& shaders = mods::swapchain::swap_chain_proxy_shaders;
  // The Direct3D 11 entry is taken whatever API the game uses, since the pass runs on the proxy
  // device. The defaults apply only when the map is empty.
  if (!shaders.empty()) {
    if (auto it = shaders.find(device_api::d3d11); it != shaders.end()) {
      pass.vertex_shader = {it->second.vertex_shader.data(), it->second.vertex_shader.size()};
      pass.pixel_shader = {it->second.pixel_shader.data(), it->second.pixel_shader.size()};
    }
  } else {
    pass.vertex_shader = mods::swapchain::default_proxy_vertex_shader;
    pass.pixel_shader = mods::swapchain::default_proxy_pixel_shader;
  }
  pass.constant_slot = mods::swapchain::swap_chain_proxy_cbuffer_slot;
  pass.constant_space = static_cast<std::uint32_t>(mods::swapchain::swap_chain_proxy_register_space);
  pass.preserve_state = mods::swapchain::capture_state_around_pass;
  pass.compat = false;  // the source is given: the staging texture
  pass.intermediate_format = mods::swapchain::intermediate_format;
  pass.constants_data = mods::swapchain::proxy_constants.data;
  pass.constants_count = mods::swapchain::proxy_constants.count;
  pass.flush_after_draw = true;
  return pass;
}

// The passes' objects are destroyed through the proxy device, so this has to come before
// ReleaseDevice, whose last Release makes the host end that device and clears proxy_host_device.
void DestroyPasses() {
  std::lock_guard lock(proxy_mutex);
  device* proxy = proxy_host_device.load();
  if (proxy != nullptr)
    for (auto& [key, pass] : passes) pass.DestroyObjects(proxy);
  passes.clear();
}

// Marks the records of resources the proxy made as destroyed; never from inside a hook of
// ResourceUtil, which holds its table then.
void ForgetRecord(resource r) {
  if (r.handle == 0) return;
  if (res::SharedData* shared = res::Shared())
    shared->resources.modify_if(r.handle, [](res::ResourceInfo& info) { info.destroyed = 1; });
}

// `records` is false in DropPairsOf, which can run inside ResourceUtil's destroy hook, where
// marking records would take that table's lock again.
void DestroyPair(const SharedResourcePair& pair, bool records) {
  device* proxy = proxy_host_device.load();
  if (proxy != nullptr) {
    if (pair.staging.handle != 0) proxy->destroy_resource(pair.staging);
    if (pair.proxy.handle != 0) proxy->destroy_resource(pair.proxy);
  }
  // The game side goes through the device kept in the pair, so it is destroyed even when the proxy
  // device is gone. The source itself belongs to the game and is left alone.
  if (pair.host_device != nullptr && pair.host.handle != 0) pair.host_device->destroy_resource(pair.host);
  if (records)
    for (resource r : {pair.staging, pair.proxy, pair.host}) ForgetRecord(r);
}

// Resources whose pairs go, left by the destroy hook while another thread held the proxy's
// lock: the hook runs under a shard lock of ResourceUtil's table, which the present path
// takes while it holds the proxy's, so waiting there could deadlock both threads. The next
// holder of the lock takes them down. Never held while taking another lock.
std::mutex gone_mutex;
std::vector<std::uint64_t> gone_sources;

// Takes down the pairs of `keys` (a resource and its clone); under proxy_mutex.
void DropPairsOf(std::initializer_list<std::uint64_t> keys) {
  for (std::uint64_t key : keys) {
    if (key == 0) continue;
    if (auto it = pairs.find(key); it != pairs.end()) {
      // The passes read the staging texture: they go first and are made again.
      DestroyPasses();
      DestroyPair(it->second, false);
      pairs.erase(it);
    }
  }
}

// Under proxy_mutex.
void TakeGonePairs() {
  std::vector<std::uint64_t> gone;
  {
    // The list is swapped out so that gone_mutex is free again before any pair is destroyed, and a
    // hook on another thread can add keys meanwhile.
    std::lock_guard lock(gone_mutex);
    if (gone_sources.empty()) return;
    gone.swap(gone_sources);
  }
  // Keys without a pair are passed over: the hook queues the handles of whatever resource is
  // destroyed, paired or not.
  for (std::uint64_t key : gone) DropPairsOf({key});
}

// Marks records as well, so it must not be called from inside a ResourceUtil hook.
void DestroyPairs() {
  std::lock_guard lock(proxy_mutex);
  for (auto& [source, pair] : pairs) DestroyPair(pair, true);
  pairs.clear();
}

void ReleaseDevice() {
  std::lock_guard lock(proxy_mutex);
  // The context goes first, so that the device's own Release below can be the last one.
  if (proxy_context != nullptr) proxy_context->Release();
  proxy_context = nullptr;
  // Taken out before its Release, which can re-enter DestroyDevice on this thread; that would
  // release the same reference a second time if the pointer were still set.
  ID3D11Device* native = proxy_native;
  proxy_native = nullptr;
  // Its last reference: the host destroys the proxy device, whose destroy_device comes here.
  if (native != nullptr) native->Release();
}

void InitDevice(device* d) {
  DeviceProxyPayload* payload = store.payload();
  if (payload == nullptr || d == nullptr) return;
  // Any of three signs is enough. The thread flag serves the module that creates the device; the
  // payload's flag and native pointer let the other modules, which did not make the call,
  // recognise it too.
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
  std::lock_guard lock(proxy_mutex);
  // The proxy device itself is going. This also runs nested inside ReleaseDevice, which has set
  // its pointers to null by then, so the releases below find nothing left to do for them.
  if (d == proxy_host_device.load()) {
    // What lived on it went with it: the pairs' game sides are destroyed here.
    passes.clear();
    for (auto& [source, pair] : pairs)
      if (pair.host_device != nullptr && pair.host.handle != 0) pair.host_device->destroy_resource(pair.host);
    pairs.clear();
    proxy_host_device.store(nullptr);
    proxy_host_swapchain.store(nullptr);
    // The host ends the device once its native is released, which this module does first;
    // a host that ends it anyway still gets the references back.
    IDXGISwapChain1* chain = std::exchange(proxy_chain, nullptr);
    ID3D11DeviceContext* context = std::exchange(proxy_context, nullptr);
    ID3D11Device* native = std::exchange(proxy_native, nullptr);
    if (chain != nullptr) chain->Release();
    if (context != nullptr) context->Release();
    if (native != nullptr) native->Release();
    // InitDevice compares native addresses, so a stale one left here could make a later device at
    // the same address pass for the proxy.
    if (payload != nullptr) {
      Store(payload->proxy_device, std::uint64_t{0});
      Store(payload->native_device, std::uint64_t{0});
    }
    Log(LogLevel::info) << "utils::device_proxy::OnDestroyDevice(Proxy device destroyed.)";
    return;
  }
  // A game device other than the served one leaves the proxy alone. For the served one the order
  // counts: passes and pairs are destroyed through the proxy device, so that device goes last.
  if (d != served_device.load()) return;
  DestroyPasses();
  DestroyPairs();
  ReleaseProxySwapChain();
  ReleaseDevice();
  ForgetProxy();
}

void InitSwapchain(swapchain* s, bool resize) {
  if (s == nullptr) return;
  device* d = s->get_device();
  // During creation proxy_chain is still null, so the thread flag or the device tells that this
  // swap chain is the proxy's own.
  if (creating_swapchain_here || (d != nullptr && d == proxy_host_device.load())) {
    proxy_host_swapchain.store(s);
    return;
  }
  // Only the served device's resizes matter. The new size is merely noted here and applied by
  // ResizeProxy at the next present, so this handler need not wait for the proxy's lock.
  if (!resize || d != served_device.load()) return;
  // Buffer 0 stands for all of them, as the buffers of a swap chain have one size.
  const resource_desc desc = d->get_resource_desc(s->get_back_buffer(0));
  resize_width.store(desc.texture.width);
  resize_height.store(desc.texture.height);
  resize_pending.store(true);
}

void DestroySwapchain(swapchain* s, bool) {
  if (s == nullptr) return;
  device* d = s->get_device();
  if (d != nullptr && d == proxy_host_device.load()) {
    swapchain* expected = s;
    // Clears the pointer only while it still names this swap chain; one made since then stays.
    proxy_host_swapchain.compare_exchange_strong(expected, nullptr);
    return;
  }
  if (d != served_device.load()) return;
  {
    std::lock_guard lock(proxy_mutex);
    // Back buffers that follow the proxy's own upgrade target lose their pairs first.
    if (res::SharedData* shared = res::Shared())
      for (uint32_t i = 0; i < s->get_back_buffer_count(); ++i) {
        const resource buffer = s->get_back_buffer(i);
        resource clone{0};
        bool follows = false;
        // The values are copied out and acted on after the callback: DestroyPair marks records in
        // this same table, which must not happen while its lock is held.
        shared->resources.if_contains(buffer.handle, [&](const res::ResourceInfo& info) {
          // The target is recognised by its address, so it must be the very object that
          // ProxyUpgradeTarget returns, not a copy with equal fields.
          follows = info.upgrade_target == &ProxyUpgradeTarget();
          clone = info.clone;
        });
        if (!follows) continue;
        for (std::uint64_t key : {buffer.handle, clone.handle})
          if (auto it = pairs.find(key); it != pairs.end()) {
            DestroyPair(it->second, true);
            pairs.erase(it);
          }
      }
    DestroyPasses();
    DestroyPairs();
    ReleaseProxySwapChain();
  }
  // Back to the starting state, so that the next proxy swap chain gets its test present again
  // before a real one with nonzero flags.
  present_flags.store(kAllowTearing);
  test_next_present.store(true);
  ResetCounters();
}

bool SetFullscreenState(swapchain* s, bool fullscreen) {
  // The proxy's own swap chain stays windowed: its fullscreen would fight the game's window.
  device* proxy = proxy_host_device.load();
  // True tells ReShade to drop the request. Only entering fullscreen is refused, so the switch
  // back to windowed in ReleaseProxySwapChain goes through.
  return fullscreen && s != nullptr && proxy != nullptr && s->get_device() == proxy;
}

// Counts a present deferred while `fallback` is set; at the limit the proxy is torn down.
// From the game's present its objects go with it; inside the proxy swap chain's own present
// they cannot, and stay with the served device, whose destruction releases them.
void Defer(DeviceProxyPayload* payload, bool proxy_present) {
  // fetch_add gives the count before the addition, hence the + 1: the present that reaches the
  // limit is the one that goes on.
  if (deferred_presents.fetch_add(1) + 1 < kDeferredPresentLimit) return;
  Log(LogLevel::warning) << "utils::device_proxy::OnPresent(forcing teardown after deferred presents: reason="
                         << (proxy_present ? "proxy device present" : "non-proxied present") << ")";
  if (proxy_present) {
    ResetCounters();
  } else {
    std::lock_guard lock(proxy_mutex);
    DestroyPasses();
    DestroyPairs();
    ReleaseProxySwapChain();
    ReleaseDevice();
    ForgetProxy();
  }
  // Read by attach chains on other threads.
  std::atomic_ref<bool>(mods::swapchain::use_device_proxy).store(false);
  Store(payload->enabled, std::uint8_t{0});
  Store(payload->dirty, std::uint8_t{1});
}

// The served swap chain's size as the target of a resize that recovers the proxy.
void ScheduleResize(swapchain* s) {
  const resource_desc desc = s->get_device()->get_resource_desc(s->get_back_buffer(s->get_current_back_buffer_index()));
  resize_width.store(desc.texture.width);
  resize_height.store(desc.texture.height);
  resize_pending.store(true);
}

void ResizeProxy() {
  // The request is used up here even when the resize then fails or there is no swap chain, so a
  // failing resize is not repeated at every present but waits for a new request.
  if (!resize_pending.exchange(false) || proxy_chain == nullptr) return;
  DXGI_SWAP_CHAIN_DESC1 desc{};
  HRESULT hr = proxy_chain->GetDesc1(&desc);
  if (FAILED(hr)) {
    Log(LogLevel::warning) << "utils::device_proxy::OnPresent(GetDesc1 before resize failed: hr=0x"
                           << Hex(static_cast<std::uint32_t>(hr)) << ")";
    return;
  }
  const std::uint32_t width = resize_width.load(), height = resize_height.load();
  if (width == 0 || height == 0) {
    Log(LogLevel::warning) << "utils::device_proxy::OnPresent(skip resize: invalid target size)";
    return;
  }
  // The passes' views are of the old back buffers; DXGI gives new ones, whose records follow.
  DestroyPasses();
  swapchain* host = proxy_host_swapchain.load();
  // ResizeBuffers fails while references to the old buffers are held, so the host's records let go
  // of them first. They are registered again on failure too, because the swap chain then still has
  // its buffers.
  if (host != nullptr) res::ReleaseSwapchainBuffers(host);
  // Buffer count, format and flags are passed back as GetDesc1 gave them; only the size changes.
  hr = proxy_chain->ResizeBuffers(desc.BufferCount, width, height, desc.Format, desc.Flags);
  if (host != nullptr) res::RegisterSwapchainBuffers(host);
  if (FAILED(hr)) {
    Log(LogLevel::warning) << "utils::device_proxy::OnPresent(ResizeBuffers failed: hr=0x"
                           << Hex(static_cast<std::uint32_t>(hr)) << ")";
    return;
  }
  // In fullscreen, a present with RESTART discards frames still queued. presenting_source is 0 at
  // this point, so the nested present event draws nothing.
  BOOL fullscreen = FALSE;
  if (SUCCEEDED(proxy_chain->GetFullscreenState(&fullscreen, nullptr)) && fullscreen)
    proxy_chain->Present(0, DXGI_PRESENT_RESTART);
}

// Copies the game's source into the pair's game side.
void CopyToShared(command_queue* queue, device* d, resource source, const SharedResourcePair& pair) {
  if (d->get_api() == device_api::d3d9) {
    // Direct3D 9 resources cross devices through StretchRect; the host's handles are the
    // native resources.
    auto* native = reinterpret_cast<IDirect3DDevice9*>(static_cast<uintptr_t>(d->get_native()));
    // 0x80004003 is E_POINTER, so a missing native device is reported by the same failure branch
    // as a failed copy.
    const HRESULT hr =
        native != nullptr
            ? native->StretchRect(reinterpret_cast<IDirect3DSurface9*>(static_cast<uintptr_t>(source.handle)), nullptr,
                                  reinterpret_cast<IDirect3DSurface9*>(static_cast<uintptr_t>(pair.host.handle)),
                                  nullptr, D3DTEXF_NONE)
            : static_cast<HRESULT>(0x80004003u);
    if (FAILED(hr))
      Log(LogLevel::error) << "utils::device_proxy::OnPresent(copy handoff->host_shared StretchRect failed: hr=0x"
                           << Hex(static_cast<std::uint32_t>(hr)) << ", src=" << PrintHandle(source.handle)
                           << ", dst=" << PrintHandle(pair.host.handle) << ")";
    return;
  }
  if (queue == nullptr) return;
  // A whole-resource copy, which needs matching sizes and formats; GetProxySharedResourcePair
  // makes the shared texture from the source's own description.
  queue->get_immediate_command_list()->copy_resource(source, pair.host);
  // The proxy device reads the texture next: the copy must have left this device's queue.
  queue->flush_immediate_command_list();
}

// Handles two kinds of present. The proxy's own arrive nested, raised by the proxy_chain->Present
// calls further down while this thread holds proxy_mutex, and only draw. The game's do the rest:
// settle the served device, apply changed settings, make or resize the proxy, copy the frame
// across and present it.
void Present(command_queue* queue, swapchain* s) {
  DeviceProxyPayload* payload = store.payload();
  if (payload == nullptr || s == nullptr || !store.IsLeader()) return;
  // Cleared by the teardown after deferred presents: the proxy is off from then on, rather
  // than torn down again every eighth present or made again once the fallback is gone.
  if (Read(payload->enabled) == 0) return;
  device* d = s->get_device();
  if (d == nullptr) return;
  if (d == proxy_host_device.load()) {
    // The proxy swap chain's own present: the proxy device's share of the game's.
    if (Read(payload->fallback) != 0) {
      Defer(payload, true);
      return;
    }
    OnPresentForProxyDevice(queue, s);
    return;
  }
  // The first game device that presents is served until it goes.
  device* expected = nullptr;
  // On failure the exchange puts the current device into `expected`: the first device takes the
  // empty slot, the same device passes again because `expected` equals d, and a second game device
  // returns.
  if (!served_device.compare_exchange_strong(expected, d) && expected != d) return;

  if (Read(payload->fallback) != 0) {
    Defer(payload, false);
    return;
  }
  deferred_presents.store(0);

  if (Read(payload->dirty) != 0) {
    Log(LogLevel::info) << "utils::device_proxy::OnPresent(reconfiguring proxy runtime after settings change: "
                        << "target_format=" << Read(payload->target_format)
                        << ", target_color_space=" << Read(payload->target_color_space)
                        << ", target_intermediate_format=" << Read(payload->intermediate_format) << ")";
    // Cleared before the teardown, so that a setting changed in the meantime raises the flag again
    // and is picked up by the next present.
    Store(payload->dirty, std::uint8_t{0});
    // The swap chain is made again with the new settings; the device stays.
    std::lock_guard lock(proxy_mutex);
    DestroyPasses();
    DestroyPairs();
    ReleaseProxySwapChain();
  }

  const resource back_buffer = s->get_back_buffer(s->get_current_back_buffer_index());
  const resource_desc back_buffer_desc = d->get_resource_desc(back_buffer);
  // Called at each game present, but it returns at once when device and swap chain both exist; the
  // size passed here counts only when a swap chain is made.
  if (GetDeviceProxy(static_cast<HWND>(s->get_hwnd()), back_buffer_desc.texture.width,
                     back_buffer_desc.texture.height) == nullptr) {
    Log(LogLevel::warning) << "utils::device_proxy::OnPresent(GetDeviceProxy returned null)";
    return;
  }

  std::lock_guard lock(proxy_mutex);
  ResizeProxy();
  // Tested again because GetDeviceProxy gave up the lock on its return, and another thread may
  // have released the swap chain since.
  if (proxy_chain == nullptr) return;

  const resource clone = res::cloning::CloneResource(back_buffer);
  if (clone.handle == 0) {
    Log(LogLevel::error) << "utils::device_proxy::OnPresent(clone creation failed, backbuffer="
                         << PrintHandle(back_buffer.handle) << ")";
    // With `fallback` set, the following presents go to Defer, which counts them up to the
    // teardown.
    Store(payload->fallback, std::uint8_t{1});
    Store(payload->dirty, std::uint8_t{1});
    return;
  }
  bool ok = false;
  // A copy of the map's entry. Its staging texture may still be empty, as that is made during the
  // nested present; CopyToShared needs only the game side.
  const SharedResourcePair pair = GetProxySharedResourcePair(d, clone, &ok);
  if (!ok) {
    Log(LogLevel::error)
        << "utils::device_proxy::OnPresent(shared intermediate creation failed; disabling proxy creation retries)";
    std::atomic_ref<bool>(mods::swapchain::use_device_proxy).store(false);
    Store(payload->fallback, std::uint8_t{1});
    Store(payload->dirty, std::uint8_t{1});
    return;
  }
  CopyToShared(queue, d, clone, pair);

  const std::uint32_t flags = present_flags.load();
  // Set before the presents so that the nested event on this thread finds its pair, and reset at
  // the early return and after the real present, so that a later present of the proxy swap chain
  // does not draw an old source.
  presenting_source = clone.handle;
  if (test_next_present.load() && flags != 0) {
    const HRESULT hr = proxy_chain->Present(0, DXGI_PRESENT_TEST);
    if (FAILED(hr)) {
      // Streak 1 logs and skips the frame, 2 and 3 skip it silently, and 4 logs, schedules the
      // resize, turns testing off and goes on to the real present. The resize itself happens in
      // the next call, in ResizeProxy.
      const std::uint32_t streak = failed_present_streak.fetch_add(1) + 1;
      if (streak == 1 || streak == kTestFailuresBeforeResize)
        Log(LogLevel::warning) << "utils::device_proxy::OnPresent(Proxy Present TEST failed: hr=0x"
                               << Hex(static_cast<std::uint32_t>(hr)) << ", flags=0x" << Hex(DXGI_PRESENT_TEST)
                               << ", streak=" << streak << ")";
      if (streak < kTestFailuresBeforeResize) {
        presenting_source = 0;
        return;
      }
      ScheduleResize(s);
      test_next_present.store(false);
      Log(LogLevel::warning) << "utils::device_proxy::OnPresent(promoting TEST failure to resize recovery)";
    } else {
      failed_present_streak.store(0);
      test_next_present.store(false);
    }
  }

  // DXGI accepts the tearing flag only with a sync interval of 0.
  const HRESULT hr = proxy_chain->Present(0, flags);
  presenting_source = 0;
  if (hr == DXGI_ERROR_INVALID_CALL) {
    // One invalid call is let pass; a second in a row asks for a resize and a new test present.
    // Any other result, even a different error, ends the streak.
    if (invalid_call_streak.fetch_add(1) + 1 >= 2) {
      invalid_call_streak.store(0);
      ScheduleResize(s);
      test_next_present.store(true);
      Log(LogLevel::warning) << "utils::device_proxy::OnPresent(schedule resize recovery after invalid-call)";
    }
  } else {
    invalid_call_streak.store(0);
  }
  if (FAILED(hr))
    Log(LogLevel::error) << "utils::device_proxy::OnPresent(Proxy Present failed: hr=0x"
                         << Hex(static_cast<std::uint32_t>(hr)) << ", flags=0x" << Hex(flags) << ")";
  else
    failed_present_streak.store(0);
}

}  // namespace

// True when this module asks for the proxy or when the shared payload says that it is enabled. The
// second can count only once the store has given a payload.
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
  // From here on the results are not required: an entry point missing here leaves its slot null,
  // and loading still counts as done.
  LoadExport(exports.d3d12_get_interface, L"d3d12.dll", "D3D12GetInterface");
  LoadExport(exports.d3d12_get_debug_interface, L"d3d12.dll", "D3D12GetDebugInterface");
  LoadExport(exports.d3d12_serialize_root_signature, L"d3d12.dll", "D3D12SerializeRootSignature");
  // Stops at the first library in this order that has D3DCompile.
  for (const wchar_t* dll : {L"d3dcompiler_47.dll", L"d3dcompiler_46.dll", L"d3dcompiler_43.dll", L"d3dcompiler.dll"})
    if (LoadExport(exports.d3d_compile, dll, "D3DCompile")) break;
  exports_loaded = true;
  return true;
}

// Returns a copy taken under the lock, so that a caller does not see the slots while another
// thread is filling them.
GraphicsApiExports LoadedGraphicsApiExports() {
  std::lock_guard lock(exports_mutex);
  return exports;
}

// Flip-model swap chains accept few formats. The two listed pass through; anything else, an sRGB
// variant or an unset 0 included, becomes 16-bit float.
DXGI_FORMAT ProxySwapchainFormat(std::uint32_t target) {
  if (target == DXGI_FORMAT_R10G10B10A2_UNORM || target == DXGI_FORMAT_R8G8B8A8_UNORM)
    return static_cast<DXGI_FORMAT>(target);
  return DXGI_FORMAT_R16G16B16A16_FLOAT;
}

// sRGB gives gamma 2.2 with BT.709 primaries and HDR10 gives PQ with BT.2020. Any other value
// gives linear BT.709, the space that DXGI pairs with 16-bit float buffers.
DXGI_COLOR_SPACE_TYPE ProxyColorSpace(std::uint32_t target) {
  if (target == static_cast<std::uint32_t>(reshade::api::color_space::srgb_nonlinear))
    return DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709;
  if (target == static_cast<std::uint32_t>(reshade::api::color_space::hdr10_st2084))
    return DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020;
  return DXGI_COLOR_SPACE_RGB_FULL_G10_NONE_P709;
}

// Makes whichever of device and swap chain is missing and returns the host's device. A failure
// after the device was made keeps it: if the window has no size yet, for example, the next call
// goes straight to the window checks.
device* GetDeviceProxy(HWND window, uint32_t width, uint32_t height) {
  DeviceProxyPayload* payload = store.payload();
  if (!store.IsLeader() || payload == nullptr || fatal.load()) return nullptr;
  std::lock_guard lock(proxy_mutex);
  if (proxy_native != nullptr && proxy_chain != nullptr) return proxy_host_device.load();
  // Without every entry point there is no device to make, and none that is missing is called.
  if (!LoadGraphicsApiExports()) return nullptr;

  DXGI_SWAP_CHAIN_DESC1 desc{};
  desc.Width = width;
  desc.Height = height;
  desc.Format = ProxySwapchainFormat(Read(payload->target_format));
  // The flip model used below requires a sample count of 1 and at least two buffers.
  desc.SampleDesc.Count = 1;
  desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  desc.BufferCount = 2;
  desc.Scaling = DXGI_SCALING_STRETCH;
  desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
  DXGI_SWAP_CHAIN_FULLSCREEN_DESC fullscreen_desc{};
  fullscreen_desc.Windowed = TRUE;
  // A rebuild prefers the window that the last swap chain was made for, while it still exists,
  // over the one passed in.
  if (remembered_window != nullptr && IsWindow(remembered_window)) window = remembered_window;
  if (window == nullptr) window = GetDesktopWindow();

  if (proxy_native == nullptr) {
    auto create = EntryPoint<PFN_D3D11_CREATE_DEVICE>(exports.d3d11_create_device);
    // The host raises init_device inside the create call. Both flags are up for just that time, so
    // that InitDevice recognises the device in this and other modules, and both come down before
    // the result is tested, so that a failure does not leave them set.
    creating_device_here = true;
    Store(payload->creating_device, std::uint8_t{1});
    ID3D11Device* native = nullptr;
    ID3D11DeviceContext* context = nullptr;
    // With the single-threaded flag Direct3D takes no locks of its own, so calls into this device
    // must be serialised by the caller, here through proxy_mutex.
    const HRESULT hr = create(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_SINGLETHREADED, nullptr,
                              0, D3D11_SDK_VERSION, &native, nullptr, &context);
    Store(payload->creating_device, std::uint8_t{0});
    creating_device_here = false;
    if (FAILED(hr) || native == nullptr) {
      Log(LogLevel::error) << "utils::device_proxy::GetDeviceProxy(D3D11CreateDevice failed: hr=0x"
                           << Hex(static_cast<std::uint32_t>(hr)) << ")";
      if (context != nullptr) context->Release();
      if (native != nullptr) native->Release();
      return nullptr;
    }
    // InitDevice has run by now if the host saw the device. Without the host's object nothing
    // could be drawn, so both references are given back, and `fatal` makes later calls return null
    // at the start.
    if (proxy_host_device.load() == nullptr) {
      Log(LogLevel::error)
          << "utils::device_proxy::GetDeviceProxy(D3D11CreateDevice succeeded but Reshade device is null)";
      if (context != nullptr) context->Release();
      native->Release();
      fatal.store(true);
      return nullptr;
    }
    proxy_native = native;
    proxy_context = context;
  }

  if (!IsWindow(window)) {
    Log(LogLevel::warning) << "utils::device_proxy::GetDeviceProxy(abort: invalid hwnd, hwnd=" << HandleOf(window)
                           << ")";
    return nullptr;
  }
  RECT client{};
  // A minimised window has an empty client area. The proxy is then not made yet, and a later
  // present tries again.
  if (!GetClientRect(window, &client)) client = {};
  if (client.right - client.left <= 0 || client.bottom - client.top <= 0) {
    Log(LogLevel::warning) << "utils::device_proxy::GetDeviceProxy(abort: zero client size, hwnd="
                           << HandleOf(window) << ", rect=" << client.left << "," << client.top << ","
                           << client.right << "," << client.bottom << ")";
    return nullptr;
  }

  // Requested as IDXGIFactory2, the first interface with CreateSwapChainForHwnd.
  IDXGIFactory2* factory = nullptr;
  auto create_factory = EntryPoint<HRESULT(WINAPI*)(REFIID, void**)>(exports.create_dxgi_factory1);
  if (FAILED(create_factory(IID_IDXGIFactory2, reinterpret_cast<void**>(&factory))) || factory == nullptr) {
    Log(LogLevel::error) << "utils::device_proxy::GetDeviceProxy(CreateDXGIFactory1 failed)";
    return nullptr;
  }

  // Stays FALSE where IDXGIFactory5 is missing. The swap chain's flag and the present flag are
  // both set from this one answer, as DXGI refuses a tearing present on a swap chain made without
  // the matching flag.
  BOOL tearing = FALSE;
  IDXGIFactory5* factory5 = nullptr;
  if (SUCCEEDED(factory->QueryInterface(IID_IDXGIFactory5, reinterpret_cast<void**>(&factory5))) &&
      factory5 != nullptr) {
    if (FAILED(factory5->CheckFeatureSupport(DXGI_FEATURE_PRESENT_ALLOW_TEARING, &tearing, sizeof(tearing))))
      tearing = FALSE;
    factory5->Release();
  }
  if (tearing) desc.Flags |= DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING;
  present_flags.store(tearing ? kAllowTearing : 0);
  // No non-flip bootstrap swap chain is made first: nothing here presents to the window
  // before the flip swap chain exists.

  IDXGISwapChain1* chain = nullptr;
  // init_swapchain arrives inside the create call, before proxy_chain is set; the flag lets
  // InitSwapchain store the host's object for it.
  creating_swapchain_here = true;
  Store(payload->creating_swapchain, std::uint8_t{1});
  const HRESULT hr =
      factory->CreateSwapChainForHwnd(proxy_native, window, &desc, &fullscreen_desc, nullptr, &chain);
  Store(payload->creating_swapchain, std::uint8_t{0});
  creating_swapchain_here = false;
  if (FAILED(hr) || chain == nullptr) {
    RECT rect{};
    GetWindowRect(window, &rect);
    Log(LogLevel::error) << "utils::device_proxy::GetDeviceProxy(CreateSwapChainForHwnd failed: hr=0x"
                         << Hex(static_cast<std::uint32_t>(hr)) << ", hwnd=" << HandleOf(window)
                         << ", size=" << desc.Width << "x" << desc.Height
                         << ", format=" << static_cast<uint32_t>(desc.Format)
                         << ", swap_effect=" << desc.SwapEffect << ", flags=0x" << Hex(desc.Flags)
                         << ", windowed=" << fullscreen_desc.Windowed << ", rect=" << rect.left << "," << rect.top
                         << "," << rect.right << "," << rect.bottom << ")";
    if (chain != nullptr) chain->Release();
    factory->Release();
    return nullptr;
  }
  proxy_chain = chain;
  // Remembered only once a swap chain exists for it, so a window that failed is not preferred next
  // time.
  remembered_window = window;

  if (FAILED(factory->MakeWindowAssociation(window, kWindowAssociation)))
    Log(LogLevel::error) << "utils::device_proxy::GetDeviceProxy(MakeWindowAssociation failed)";
  factory->Release();

  const DXGI_COLOR_SPACE_TYPE space = ProxyColorSpace(Read(payload->target_color_space));
  IDXGISwapChain3* chain3 = nullptr;
  // If the interface is missing, this result stays in space_hr and the same warning reports it.
  // Either failure leaves the swap chain in use, only without the requested colour space.
  HRESULT space_hr = chain->QueryInterface(IID_IDXGISwapChain3, reinterpret_cast<void**>(&chain3));
  if (SUCCEEDED(space_hr) && chain3 != nullptr) {
    space_hr = chain3->SetColorSpace1(space);
    chain3->Release();
  }
  if (FAILED(space_hr))
    Log(LogLevel::warning) << "utils::device_proxy::GetDeviceProxy(SetColorSpace1 failed: hr=0x"
                           << Hex(static_cast<std::uint32_t>(space_hr))
                           << ", color_space=" << static_cast<uint32_t>(space) << ")";
  return proxy_host_device.load();
}

// Finds or makes the pair for `r`: the proxy device creates the shared texture and exports a
// handle, and the game's device opens that handle as a resource of its own. On each failure `ok`
// stays false and the returned pair is empty.
SharedResourcePair GetProxySharedResourcePair(device* d, resource r, bool* ok) {
  *ok = false;
  std::lock_guard lock(proxy_mutex);
  // Comes before the lookup, because a new resource can get the handle value of a destroyed one
  // and would otherwise be given the old pair.
  TakeGonePairs();
  if (auto it = pairs.find(r.handle); it != pairs.end()) {
    *ok = true;
    return it->second;
  }
  device* proxy = proxy_host_device.load();
  if (d == nullptr || proxy == nullptr || r.handle == 0) return {};
  // Both sides are made from the source's own description plus the sharing flags, so size and
  // format match for the copies at either end.
  resource_desc desc = d->get_resource_desc(r);
  desc.flags |= kSharedFlags;
  const resource_usage state = resource_usage::general;

  SharedResourcePair pair;
  pair.host_device = d;
  pair.source = r;
  if (!proxy->create_resource(desc, nullptr, state, &pair.proxy, &pair.handle)) {
    Log(LogLevel::error) << "utils::device_proxy::GetProxySharedResourcePair(create proxy shared resource failed: "
                         << "resource=" << PrintHandle(r.handle) << ", host_api=0x" << Hex(static_cast<uint32_t>(d->get_api()))
                         << ", proxy_api=0x" << Hex(static_cast<uint32_t>(proxy->get_api()))
                         << ", format=" << static_cast<uint32_t>(desc.texture.format) << ", usage=0x"
                         << Hex(static_cast<uint32_t>(desc.usage)) << ", initial_state=0x"
                         << Hex(static_cast<uint32_t>(state)) << ")";
    return {};
  }
  if (pair.proxy.handle == 0 || pair.handle == nullptr) {
    Log(LogLevel::error) << "utils::device_proxy::GetProxySharedResourcePair(create proxy shared resource returned "
                            "invalid resource/handle)";
    if (pair.proxy.handle != 0) proxy->destroy_resource(pair.proxy);
    return {};
  }
  // Non-null on entry, which tells ReShade to open this handle instead of exporting a new one.
  void* opened = pair.handle;
  if (!d->create_resource(desc, nullptr, state, &pair.host, &opened)) {
    Log(LogLevel::error) << "utils::device_proxy::GetProxySharedResourcePair(create host shared resource failed: "
                         << "resource=" << PrintHandle(r.handle) << ", initial_state=0x"
                         << Hex(static_cast<uint32_t>(state)) << ", proxy_handle=" << HandleOf(pair.handle)
                         << ", host_handle=" << HandleOf(opened) << ")";
    // The pair is not in the map yet, so no teardown path would find this texture; it has to be
    // destroyed here.
    proxy->destroy_resource(pair.proxy);
    return {};
  }
  if (pair.host.handle == 0) {
    Log(LogLevel::error)
        << "utils::device_proxy::GetProxySharedResourcePair(create host shared resource returned invalid resource)";
    proxy->destroy_resource(pair.proxy);
    return {};
  }
  // Both sides get records, so that the framework's other tables know what they are.
  for (auto [owner, handle] : {std::pair{proxy, pair.proxy}, std::pair{d, pair.host}})
    res::EmplaceResourceInfo(handle, [&, owner = owner, handle = handle](res::ResourceInfo& info) {
      info.device = owner;
      info.desc = desc;
      info.resource = handle;
      info.initial_state = state;
    });
  // Entered last, when both sides exist, so the map does not hold half a pair.
  pairs[r.handle] = pair;
  *ok = true;
  return pair;
}

// Returns copies, whose handles may be destroyed by another thread once the lock is released.
std::vector<SharedResourcePair> SharedPairs() {
  std::lock_guard lock(proxy_mutex);
  std::vector<SharedResourcePair> out;
  for (const auto& [source, pair] : pairs) out.push_back(pair);
  return out;
}

// The second half of a game present, run in the nested event: it copies the shared texture to the
// pair's staging texture and draws that to the proxy's back buffer. False means that nothing was
// drawn.
bool OnPresentForProxyDevice(command_queue* queue, swapchain* s) {
  return frame::Guarded("utils::device_proxy::OnPresentForProxyDevice", [&] {
    // A source of 0 means that the event did not come from the frame being handed over on this
    // thread, as with the restart present after a resize.
    if (queue == nullptr || s == nullptr || presenting_source == 0) return false;
    std::lock_guard lock(proxy_mutex);
    TakeGonePairs();
    auto it = pairs.find(presenting_source);
    device* proxy = proxy_host_device.load();
    if (it == pairs.end() || proxy == nullptr) return false;
    // A reference, so that the staging texture stored below stays in the map's entry for later
    // presents and is destroyed with the pair.
    SharedResourcePair& pair = it->second;
    resource_desc desc = proxy->get_resource_desc(pair.proxy);
    if (desc.texture.format == format::unknown) {
      Log(LogLevel::error) << "utils::device_proxy::OnPresentForProxyDevice(strict failure: proxy shared resource "
                              "has unknown format)";
      return false;
    }
    if (pair.staging.handle == 0) {
      // One staging texture per pair, made at its first present and destroyed with it.
      desc.flags = desc.flags & ~kSharedFlags;
      resource staging{0};
      if (!proxy->create_resource(desc, nullptr, resource_usage::general, &staging)) {
        Log(LogLevel::error) << "utils::device_proxy::OnPresentForProxyDevice(strict failure: create proxy staging "
                                "resource failed, size="
                             << desc.texture.width << "x" << desc.texture.height
                             << ", format=" << static_cast<uint32_t>(desc.texture.format) << ")";
        return false;
      }
      if (staging.handle == 0) {
        Log(LogLevel::error)
            << "utils::device_proxy::OnPresentForProxyDevice(strict failure: proxy staging resource handle is null)";
        return false;
      }
      res::EmplaceResourceInfo(staging, [&](res::ResourceInfo& info) {
        info.device = proxy;
        info.desc = desc;
        info.resource = staging;
        info.initial_state = resource_usage::general;
      });
      pair.staging = staging;
    }
    // The pass reads the staging texture, so on this device the shared one serves only as a copy
    // source.
    queue->get_immediate_command_list()->copy_resource(pair.proxy, pair.staging);
    const resource back_buffer = s->get_back_buffer(s->get_current_back_buffer_index());
    // Two proxy buffers and three game clones, each clone with its own staging texture, lead to at
    // most six passes, each made once and then reused.
    auto [pass_it, made] = passes.try_emplace(std::pair{back_buffer.handle, pair.staging.handle});
    if (made) pass_it->second = MakePass();
    // A pass that fails is dropped with its objects, so the next present with the same key builds
    // it from nothing.
    if (!pass_it->second.Render(s, queue, &pair.staging)) {
      pass_it->second.DestroyObjects(proxy);
      passes.erase(pass_it);
      return false;
    }
    return true;
  });
}

void ReleaseProxySwapChain() {
  std::lock_guard lock(proxy_mutex);
  if (proxy_chain == nullptr) return;
  // The passes hold views of the back buffers, which must go before the swap chain does.
  DestroyPasses();
  IDXGISwapChain1* chain = proxy_chain;
  proxy_chain = nullptr;
  // DXGI does not allow a swap chain to be released while it is fullscreen. A failure here is
  // logged and the release goes on.
  const HRESULT hr = chain->SetFullscreenState(FALSE, nullptr);
  if (FAILED(hr))
    Log(LogLevel::warning) << "utils::device_proxy::ReleaseProxySwapChain(SetFullscreenState(false) failed: hr=0x"
                           << Hex(static_cast<std::uint32_t>(hr)) << ")";
  chain->Release();
  proxy_host_swapchain.store(nullptr);
}

void OnDestroyResourceInfo(res::ResourceInfo* info) {
  if (info == nullptr || !store.IsLeader()) return;
  frame::Guarded("utils::device_proxy::OnDestroyResourceInfo", [&] {
    // Must not wait, as this hook runs under a lock that the present path also takes. If this
    // thread already holds the recursive mutex the attempt succeeds, so resources destroyed by the
    // module's own teardown are handled at once.
    std::unique_lock lock(proxy_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      std::lock_guard gone(gone_mutex);
      for (std::uint64_t key : {info->resource.handle, info->clone.handle})
        if (key != 0) gone_sources.push_back(key);
      return;
    }
    // Both handles are tried, since a pair made by the present path is filed under the clone.
    DropPairsOf({info->resource.handle, info->clone.handle});
  });
}

res::UpgradeTarget& ProxyUpgradeTarget() {
  // A static object returned by reference: its address identifies it in the resource records.
  static res::UpgradeTarget target = [] {
    res::UpgradeTarget t;
    t.old_format = format::r8g8b8a8_unorm;
    t.new_format = format::r16g16b16a16_float;
    t.index = -1;       // every match
    t.ignore_size = 0;  // exact dimensions
    t.usage_set = resource_usage::render_target | resource_usage::shader_resource;
    t.clone_on_demand = 0;
    t.match_on_init = 0;
    return t;
  }();
  return target;
}

bool IsProxyDevice(device* d) {
  // The thread flag covers the time before InitDevice has stored the device. Until creation ends,
  // whatever device is asked about on this thread counts as the proxy.
  return creating_device_here || (d != nullptr && d == proxy_host_device.load());
}
bool CreatingProxySwapchain() { return creating_swapchain_here; }
swapchain* ProxyHostSwapchain() { return proxy_host_swapchain.load(); }
bool Fatal() { return fatal.load(); }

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
void OnPresent(reshade::api::command_queue* queue, swapchain* s, const reshade::api::rect*, const reshade::api::rect*,
               uint32_t, const reshade::api::rect*) {
  frame::Guarded("utils::device_proxy::OnPresent", [&] { Present(queue, s); });
}

void Attach(DWORD reason) {
  if (reason == DLL_PROCESS_ATTACH) {
    if (attached) return;
    attached = true;
    // The present path needs a clone of each back buffer, so cloning is switched on before the
    // resource modules attach.
    mods::swapchain::use_resource_cloning = true;
    res::Attach(reason);
    res::upgrade::Attach(reason);

    const bool joined = store.Join();
    if (DeviceProxyPayload* payload = store.payload()) {
      // Only settings this module has chosen are written, and `dirty` is raised only if there was
      // one, so a module without settings does not force a rebuild. It is stored last, after the
      // values it announces.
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
    // This hook is registered with ResourceUtil and not with the store, so store.Leave does not
    // cover it and the detach branch removes it by name.
    res::AddOnDestroyResourceInfo(&OnDestroyResourceInfo);
  } else if (reason == DLL_PROCESS_DETACH) {
    if (!attached) return;
    attached = false;
    // Undone before the resource modules, which come last because the handlers and the destroy
    // hook withdrawn in between work on their records.
    device_upgrade::Attach(reason);
    store.Leave({
        cross_addon::HandlerOf<addon_event::init_device>(&OnInitDevice),
        cross_addon::HandlerOf<addon_event::destroy_device>(&OnDestroyDevice),
        cross_addon::HandlerOf<addon_event::init_swapchain>(&OnInitSwapchain),
        cross_addon::HandlerOf<addon_event::destroy_swapchain>(&OnDestroySwapchain),
        cross_addon::HandlerOf<addon_event::set_fullscreen_state>(&OnSetFullscreenState),
        cross_addon::HandlerOf<addon_event::present>(&OnPresent),
    });
    res::RemoveOnDestroyResourceInfoCallback(&OnDestroyResourceInfo);
    ForgetProxy();
    proxy_host_device.store(nullptr);
    res::upgrade::Attach(reason);
    res::Attach(reason);
  }
}

}  // namespace talvex::utils::device_proxy
