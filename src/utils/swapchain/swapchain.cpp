/*
 * Keeps one record per device and one per command list in the host's private data, updates them
 * from add-on events, and paces presents to a frame rate limit. The device record holds the back
 * buffer description, the colour space and the live effect runtimes, which are accessed here under
 * its lock; command list records are used without one. ChangeColorSpace sets the native DXGI swap
 * chain first, then stores the value and passes it to the known runtimes, while a runtime created
 * later takes it from the record. Attach connects the handlers and disconnects them again.
 */
#include "utils/swapchain/swapchain.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "base/heap.h"
#include "frame/cross_addon.h"
#include "frame/handler_guard.h"
#include "frame/host.h"
#include "frame/log.h"
#include "frame/log_text.h"
#include "utils/resource/resource.h"

namespace talvex::utils::swapchain {

// Frames per second for OnPresent. Zero, a negative value or NaN turns the limiter off.
float fps_limit = 0.0f;

namespace {

using reshade::addon_event;
using reshade::api::color_space;
using reshade::api::device_api;
namespace cross_addon = utils::cross_addon;

// The store only elects the leader that registers the handlers; its payload is unused.
struct Payload {
  std::uint8_t unused = 0;
};

cross_addon::SharedStore<Payload> store(cross_addon::kSwapchainStore);
bool attached = false;

const uint8_t* Key(const GUID& guid) { return reinterpret_cast<const uint8_t*>(&guid); }

// Reads the record pointer that an init handler stored under the GUID. The value starts at 0, so a
// null object, a slot that was never filled and one cleared by a destroy handler all give null;
// callers must test for it.
template <class T, class Object>
T* PrivateRecord(Object* object, const GUID& guid) {
  if (object == nullptr) return nullptr;
  uint64_t value = 0;
  object->get_private_data(Key(guid), &value);
  return reinterpret_cast<T*>(static_cast<uintptr_t>(value));
}

bool UsesDxgi(device_api api) { return api == device_api::d3d10 || api == device_api::d3d11 || api == device_api::d3d12; }

// DXGI's colour space for a host one; false for a value without one.
bool DxgiColorSpace(color_space value, DXGI_COLOR_SPACE_TYPE* out) {
  switch (value) {
    case color_space::srgb_nonlinear:
      *out = DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709;
      return true;
    case color_space::extended_srgb_linear:
      *out = DXGI_COLOR_SPACE_RGB_FULL_G10_NONE_P709;
      return true;
    case color_space::hdr10_st2084:
      *out = DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020;
      return true;
    case color_space::hdr10_hlg:
      *out = DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P2020;
      return true;
    // color_space::unknown ends here too, so on DXGI a request for it is refused before anything
    // has changed.
    default:
      return false;
  }
}

// The frame limiter's state, this module's own.
struct Limiter {
  // The limit that margin and samples were measured under; a different one discards both.
  float last_limit = 0.0f;
  // When the previous limited frame was let go, in steady clock nanoseconds; the next deadline
  // counts from here.
  std::int64_t last_frame_end = 0;
  // Nanoseconds taken off each sleep so that a late wake-up still falls before the deadline; the
  // spin loop covers the rest.
  std::int64_t margin = 0;
  // Presents that had time to wait but spun for all of it because the margin left nothing to
  // sleep.
  std::uint32_t frames_without_sleep = 0;
  // How far each sleep overran its request, in nanoseconds, oldest first; at most 999 are kept.
  std::deque<std::int64_t> samples;
};
Limiter limiter;

// Nanoseconds on the steady clock, which never runs backwards, so setting the system time cannot
// stretch or skip a wait.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One turn of the spin loop. On x86 the pause instruction eases the core but keeps the thread
// running; elsewhere the thread offers its time slice to others.
void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Copies the views of a bind. Up to eight (as many as a bind has slots) are copied in
// place: a call to the C library's copy costs more than the handler's other work.
void CopyViews(reshade::api::resource_view* out, const reshade::api::resource_view* in, uint32_t count) {
  // Each case falls into the next lower one, so a count of 3 enters at case 3 and writes elements
  // 2, 1 and 0. The output must already have room for count elements.
  switch (count) {
    case 8: out[7] = in[7]; [[fallthrough]];
    case 7: out[6] = in[6]; [[fallthrough]];
    case 6: out[5] = in[5]; [[fallthrough]];
    case 5: out[4] = in[4]; [[fallthrough]];
    case 4: out[3] = in[3]; [[fallthrough]];
    case 3: out[2] = in[2]; [[fallthrough]];
    case 2: out[1] = in[1]; [[fallthrough]];
    case 1: out[0] = in[0]; [[fallthrough]];
    case 0: return;
    default: std::memcpy(out, in, sizeof(*in) * count);
  }
}

// Out of line, so that the bind's usual path saves few registers.
[[gnu::noinline]] void ResizeTargets(CommandListData& data, uint32_t count) { data.render_targets.resize(count); }

// Logs the exception being handled as the handler guard does.
[[gnu::noinline, gnu::cold]] void LogHandledFailure(const char* name) noexcept {
  // The bare throw rethrows the current exception inside the guard, so this may only be called
  // from a catch block; with no exception in flight it would end the process.
  frame::Guarded(name, [] { throw; });
}

}  // namespace

DeviceData* GetDeviceData(reshade::api::device* device) { return PrivateRecord<DeviceData>(device, kDeviceDataGuid); }

CommandListData* GetCommandListData(reshade::api::command_list* cmd_list) {
  return PrivateRecord<CommandListData>(cmd_list, kCommandListDataGuid);
}

bool IsDirectXSwapchain(reshade::api::swapchain* swapchain) {
  reshade::api::device* device = swapchain != nullptr ? swapchain->get_device() : nullptr;
  return device != nullptr && UsesDxgi(device->get_api());
}

bool ChangeColorSpace(reshade::api::swapchain* swapchain, color_space value) {
  if (swapchain == nullptr) return false;
  reshade::api::device* device = swapchain->get_device();
  if (device == nullptr) return false;
  // The native swap chain goes first: if the conversion, the query or SetColorSpace1 fails, the
  // function returns before the record or any runtime has changed. On other APIs this block is
  // skipped and the value is only stored and passed on.
  if (UsesDxgi(device->get_api())) {
    DXGI_COLOR_SPACE_TYPE dxgi{};
    if (!DxgiColorSpace(value, &dxgi)) return false;
    auto* native = reinterpret_cast<IDXGISwapChain*>(swapchain->get_native());
    IDXGISwapChain4* swapchain4 = nullptr;
    if (native == nullptr ||
        FAILED(native->QueryInterface(IID_IDXGISwapChain4, reinterpret_cast<void**>(&swapchain4))) ||
        swapchain4 == nullptr) {
      Log(LogLevel::error) << "changeColorSpace(Failed to get native swap chain)";
      return false;
    }
    const HRESULT hr = swapchain4->SetColorSpace1(dxgi);
    if (FAILED(hr)) {
      swapchain4->Release();
      Log log(LogLevel::warning);
      log << "talvex::utils::swapchain::ChangeColorSpace(Failed to set DirectX color space, hr = 0x" << std::hex
          << static_cast<std::uint32_t>(hr) << ")";
      return false;
    }
    const std::uint32_t stored = static_cast<std::uint32_t>(dxgi);
    // DXGI keeps its own copy of these bytes, so a local variable will do. The tag holds the DXGI
    // value as 32 bits, not the host's enum value.
    swapchain4->SetPrivateData(kNativeColorSpaceGuid, sizeof(stored), &stored);
    swapchain4->Release();
  }
  std::vector<reshade::api::effect_runtime*> runtimes;
  // Without a device record the list stays empty and the function still returns true, as the swap
  // chain itself has been dealt with.
  if (DeviceData* data = GetDeviceData(device)) {
    base::ExclusiveLock lock(data->lock);
    data->color_space = value;
    runtimes.reserve(data->effect_runtimes.size());
    data->effect_runtimes.for_each([&](reshade::api::effect_runtime* r) { runtimes.push_back(r); });
  }
  // The runtimes are called without the lock: they may call back into the add-on.
  for (reshade::api::effect_runtime* runtime : runtimes) {
    runtime->set_color_space(value);
    Log(LogLevel::debug) << "talvex::utils::swapchain::ChangeColorSpace(Updated runtime)";
  }
  return true;
}

void OnInitDevice(reshade::api::device* device) {
  frame::Guarded("utils::swapchain::OnInitDevice", [&] {
    if (device == nullptr) return;
    // On the process heap: another module of the framework may be the one that frees it.
    DeviceData* data = base::HeapNew<DeviceData>();
    device->set_private_data(Key(kDeviceDataGuid), reinterpret_cast<uintptr_t>(data));
  });
}

void OnDestroyDevice(reshade::api::device* device) {
  frame::Guarded("utils::swapchain::OnDestroyDevice", [&] {
    DeviceData* data = GetDeviceData(device);
    if (data == nullptr) return;
    // The slot is cleared before the record is freed, so that a later lookup finds null and not a
    // dangling pointer.
    device->set_private_data(Key(kDeviceDataGuid), 0);
    base::HeapDelete(data);
  });
}

void OnInitSwapchain(reshade::api::swapchain* swapchain, bool) {
  frame::Guarded("utils::swapchain::OnInitSwapchain", [&] {
    reshade::api::device* device = swapchain != nullptr ? swapchain->get_device() : nullptr;
    DeviceData* data = GetDeviceData(device);
    // This test also covers a null swap chain: it gives a null device, which gives a null record,
    // so swapchain and device can be used below.
    if (data == nullptr) return;
    base::ExclusiveLock lock(data->lock);
    const reshade::api::resource buffer = swapchain->get_back_buffer(swapchain->get_current_back_buffer_index());
    // There is one description per device, so with several swap chains the one initialised last is
    // kept.
    data->back_buffer_desc = device->get_resource_desc(buffer);
  });
}

void OnDestroySwapchain(reshade::api::swapchain* swapchain, bool) {
  frame::Guarded("utils::swapchain::OnDestroySwapchain", [&] {
    DeviceData* data = GetDeviceData(swapchain != nullptr ? swapchain->get_device() : nullptr);
    if (data == nullptr) return;
    // Under the lock like every other access: an init_swapchain on another thread writes it too.
    base::ExclusiveLock lock(data->lock);
    data->back_buffer_desc = {};
  });
}

void OnInitEffectRuntime(reshade::api::effect_runtime* runtime) {
  frame::Guarded("utils::swapchain::OnInitEffectRuntime", [&] {
    if (runtime == nullptr) return;
    reshade::api::device* device = runtime->get_device();
    DeviceData* data = GetDeviceData(device);
    if (data == nullptr) {
      Log(LogLevel::warning) << "utils::swapchain::OnInitEffectRuntime(No device data: "
                             << reinterpret_cast<uintptr_t>(device) << ")";
      return;
    }
    bool inserted = false;
    color_space value = color_space::unknown;
    {
      // Inserting the runtime and reading the colour space under one lock means that a concurrent
      // ChangeColorSpace either sees this runtime in the set or has already stored the value read
      // here. The runtime itself is called after the lock is released.
      base::ExclusiveLock lock(data->lock);
      inserted = data->effect_runtimes.insert(runtime);
      value = data->color_space;
    }
    std::string text = "utils::swapchain::OnInitEffectRuntime(Runtime: " +
                       std::to_string(reinterpret_cast<uintptr_t>(runtime)) + (inserted ? " (new) " : "");
    // Until a ChangeColorSpace has stored a value the runtime keeps its own colour space, and only
    // a warning is logged.
    if (value != color_space::unknown) {
      runtime->set_color_space(value);
      Log(LogLevel::info) << text << ", colorspace: " << value << ")";
    } else {
      Log(LogLevel::warning) << text << ", colorspace: unknown" << ")";
    }
  });
}

void OnDestroyEffectRuntime(reshade::api::effect_runtime* runtime) {
  frame::Guarded("utils::swapchain::OnDestroyEffectRuntime", [&] {
    DeviceData* data = GetDeviceData(runtime != nullptr ? runtime->get_device() : nullptr);
    if (data == nullptr) return;
    base::ExclusiveLock lock(data->lock);
    // ChangeColorSpace calls each runtime in this set, so a destroyed one must not stay in it.
    data->effect_runtimes.erase(runtime);
  });
}

void OnInitCommandList(reshade::api::command_list* cmd_list) {
  frame::Guarded("utils::swapchain::OnInitCommandList", [&] {
    if (cmd_list == nullptr) return;
    // Made with HeapNew and so paired with HeapDelete in OnDestroyCommandList; plain new or delete
    // must not be mixed in on either side.
    CommandListData* data = base::HeapNew<CommandListData>();
    cmd_list->set_private_data(Key(kCommandListDataGuid), reinterpret_cast<uintptr_t>(data));
  });
}

void OnDestroyCommandList(reshade::api::command_list* cmd_list) {
  frame::Guarded("utils::swapchain::OnDestroyCommandList", [&] {
    CommandListData* data = GetCommandListData(cmd_list);
    if (data == nullptr) return;
    cmd_list->set_private_data(Key(kCommandListDataGuid), 0);
    base::HeapDelete(data);
  });
}

void OnBindRenderTargetsAndDepthStencil(reshade::api::command_list* cmd_list, uint32_t count,
                                        const reshade::api::resource_view* rtvs, reshade::api::resource_view dsv) {
  // The guard's try is written here, so that the bind, the most frequent event the utility
  // sees, needs no call into a guard and its lambda; a failure is logged out of line.
  try {
    CommandListData* data = GetCommandListData(cmd_list);
    if (data == nullptr) return;
    // A bind without views keeps the recorded targets and does not raise changed; the depth
    // stencil below is replaced in either case.
    if (count > 0 && rtvs != nullptr) {
      // A bind of as many views as the last one (the usual case) only copies them.
      if (data->render_targets.size() != count) ResizeTargets(*data, count);
      CopyViews(data->render_targets.data(), rtvs, count);
      data->changed = 1;
    }
    data->depth_stencil = dsv;
  } catch (...) {
    LogHandledFailure("utils::swapchain::OnBindRenderTargetsAndDepthStencil");
  }
}

void OnBeginRenderPass(reshade::api::command_list* cmd_list, uint32_t count,
                       const reshade::api::render_pass_render_target_desc* rts,
                       const reshade::api::render_pass_depth_stencil_desc* ds) {
  frame::Guarded("utils::swapchain::OnBeginRenderPass", [&] {
    CommandListData* data = GetCommandListData(cmd_list);
    if (data == nullptr) return;
    // The depth goes up even for a pass that is not recorded, so that the ends match. For begin,
    // begin, end, end it runs 1, 2, 1, 0: the first begin records and the last end clears.
    if (data->render_pass_depth++ != 0) return;  // an inner pass is not recorded
    if (rts != nullptr) {
      data->render_targets.reserve(data->render_targets.size() + count);
      for (uint32_t i = 0; i < count; ++i) data->render_targets.push_back(rts[i].view);
    }
    // A pass without a depth stencil stores a zero handle, so that the view of an earlier bind
    // does not linger.
    data->depth_stencil = ds != nullptr ? ds->view : reshade::api::resource_view{0};
    data->changed = 1;
  });
}

void OnEndRenderPass(reshade::api::command_list* cmd_list) {
  frame::Guarded("utils::swapchain::OnEndRenderPass", [&] {
    CommandListData* data = GetCommandListData(cmd_list);
    if (data == nullptr) return;
    // An end without a begin ends nothing and leaves the depth at 0: wrapping to 255 would
    // stop the recording of every later pass on the list.
    if (data->render_pass_depth == 0) return;
    // Only the end that brings the depth back to 0 clears the targets; the end of an inner pass
    // leaves the outer pass's record in place.
    if (--data->render_pass_depth != 0) return;
    data->render_targets.clear();
    data->depth_stencil = {0};
    data->changed = 1;
  });
}

void OnPresent(reshade::api::command_queue*, reshade::api::swapchain*, const reshade::api::rect*,
               const reshade::api::rect*, uint32_t, const reshade::api::rect*) {
  frame::Guarded("utils::swapchain::OnPresent", [&] {
    // Read once, so that the whole frame is paced by one value even if the setting changes during
    // the wait.
    const float limit = fps_limit;
    // Written as a negated equality, so NaN counts as a change on each present; the next test,
    // also negated, then returns for it.
    if (!(limit == limiter.last_limit)) {
      limiter.margin = 0;
      limiter.samples.clear();
      limiter.last_limit = limit;
    }
    if (!(limit > 0.0f)) return;
    const double period = 1e9 / static_cast<double>(limit);
    // At a limit of 60 the period is 16,666,666 ns. If the present comes 10 ms after the last
    // frame end, about 6.67 ms remain to be waited.
    const std::int64_t deadline = limiter.last_frame_end + static_cast<std::int64_t>(period);
    std::int64_t now = Now();
    // A late frame is not made up for: the next deadline counts from now, so a long stall is not
    // followed by a burst of short frames.
    if (deadline <= now) {
      limiter.last_frame_end = now;
      return;
    }
    // The wait has two parts: a sleep shortened by the margin, then a spin to the deadline. With
    // 6.67 ms left and a margin of 0.6 ms, the thread sleeps about 6.07 ms and spins for the
    // remainder.
    const std::int64_t sleep = deadline - now - limiter.margin;
    if (sleep > 0) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(sleep));
      const std::int64_t after = Now();
      // The overrun is the time that really passed less the time asked for; a wake-up 0.4 ms late
      // adds 400,000.
      limiter.samples.push_back((after - now) - sleep);
      if (limiter.samples.size() >= 1000) limiter.samples.pop_front();
      const std::size_t k = limiter.samples.size() + 1;
      // The margin stays as it is until 99 samples exist, as fewer say little about rare long
      // overruns.
      if (k >= 100) {
        std::vector<std::int64_t> sorted(limiter.samples.begin(), limiter.samples.end());
        std::sort(sorted.begin(), sorted.end(), std::greater<>());
        // The order is descending, so this picks a value near the top one percent and passes over
        // the few worst outliers. With 99 samples k is 100 and the index 1, the second largest;
        // with 999 it is 10. A pick of 400,000 ns gives a margin of 600,000 ns.
        const std::size_t at = std::min(sorted.size() - 1, static_cast<std::size_t>(static_cast<double>(k) * 0.01));
        limiter.margin = static_cast<std::int64_t>(1.5 * static_cast<double>(sorted[at]));
      }
      limiter.frames_without_sleep = 0;
      now = after;
    } else if (static_cast<float>(++limiter.frames_without_sleep) > limit) {
      limiter.frames_without_sleep = 0;
      if (limiter.samples.empty()) {
        limiter.margin = 0;
      } else {
        const std::int64_t smallest = *std::min_element(limiter.samples.begin(), limiter.samples.end());
        // The margin shrinks by a tenth only if one period is longer than 1.5 times the smallest
        // overrun seen; otherwise a sleep could not fit into a frame anyway. Repeated cuts bring
        // sleep above 0 again, and new samples then set the margin.
        if (period > 1.5 * static_cast<double>(smallest))
          limiter.margin = static_cast<std::int64_t>(static_cast<float>(limiter.margin) * 0.9f);
      }
    }
    // Covers what the sleep left over; if the sleep ran past the deadline the loop does not run at
    // all.
    while (deadline > now) {
      Pause();
      now = Now();
    }
    limiter.last_frame_end = now;
  });
}

void Attach(DWORD reason) {
  // Runs for each reason and ahead of the attached test, so the resource utility also sees
  // repeated calls.
  resource::Attach(reason);
  if (reason == DLL_PROCESS_ATTACH) {
    // The flag makes a second attach, or a detach without an attach, do nothing here, so the
    // handlers are not registered or removed twice.
    if (attached) return;
    attached = true;
    Log(LogLevel::info) << "utils::swapchain attached.";
    store.Join();
    store.Subscribe<addon_event::init_device>(&OnInitDevice, true);
    store.Subscribe<addon_event::destroy_device>(&OnDestroyDevice, true);
    store.Subscribe<addon_event::init_swapchain>(&OnInitSwapchain, true);
    store.Subscribe<addon_event::destroy_swapchain>(&OnDestroySwapchain, true);
    store.Subscribe<addon_event::init_effect_runtime>(&OnInitEffectRuntime, true);
    store.Subscribe<addon_event::destroy_effect_runtime>(&OnDestroyEffectRuntime, true);
    store.Subscribe<addon_event::init_command_list>(&OnInitCommandList, true);
    store.Subscribe<addon_event::destroy_command_list>(&OnDestroyCommandList, true);
    store.Subscribe<addon_event::bind_render_targets_and_depth_stencil>(&OnBindRenderTargetsAndDepthStencil, true);
    store.Subscribe<addon_event::begin_render_pass>(&OnBeginRenderPass, true);
    store.Subscribe<addon_event::end_render_pass>(&OnEndRenderPass, true);
    // Registered directly and not through the store, because fps_limit and the limiter's state
    // belong to this module; it must pace presents even when another module leads the store.
    frame::RegisterEvent<addon_event::present>(&OnPresent);
  } else if (reason == DLL_PROCESS_DETACH) {
    if (!attached) return;
    attached = false;
    frame::UnregisterEvent<addon_event::present>(&OnPresent);
    // This list mirrors the Subscribe calls above; a handler added there must be added here as
    // well.
    store.Leave({
        cross_addon::HandlerOf<addon_event::init_device>(&OnInitDevice),
        cross_addon::HandlerOf<addon_event::destroy_device>(&OnDestroyDevice),
        cross_addon::HandlerOf<addon_event::init_swapchain>(&OnInitSwapchain),
        cross_addon::HandlerOf<addon_event::destroy_swapchain>(&OnDestroySwapchain),
        cross_addon::HandlerOf<addon_event::init_effect_runtime>(&OnInitEffectRuntime),
        cross_addon::HandlerOf<addon_event::destroy_effect_runtime>(&OnDestroyEffectRuntime),
        cross_addon::HandlerOf<addon_event::init_command_list>(&OnInitCommandList),
        cross_addon::HandlerOf<addon_event::destroy_command_list>(&OnDestroyCommandList),
        cross_addon::HandlerOf<addon_event::bind_render_targets_and_depth_stencil>(
            &OnBindRenderTargetsAndDepthStencil),
        cross_addon::HandlerOf<addon_event::begin_render_pass>(&OnBeginRenderPass),
        cross_addon::HandlerOf<addon_event::end_render_pass>(&OnEndRenderPass),
    });
  }
}

}  // namespace talvex::utils::swapchain
