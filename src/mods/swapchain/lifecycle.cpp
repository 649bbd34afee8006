// The swap-chain mod after creation: the device record, the back buffers' upgrade and clone
// targets at init_swapchain, borderless windows and fake fullscreen, the colour space, and
// the proxy pass that draws each back buffer's clone into it at present.
#include <algorithm>
#include <atomic>
#include <ios>

#include "base/heap.h"
#include "frame/handler_guard.h"
#include "frame/host.h"
#include "frame/log.h"
#include "frame/log_text.h"
#include "mods/swapchain/device_data.h"
#include "mods/swapchain/dxgi_format_name.h"
#include "mods/swapchain/lifecycle.h"
#include "mods/swapchain/swapchain.h"
#include "utils/device_proxy/device_proxy.h"
#include "utils/resource/resource.h"
#include "utils/resource/upgrade/upgrade.h"
#include "utils/swapchain/swapchain.h"
#include "utils/windowing/windowing.h"

namespace talvex::mods::swapchain {

using reshade::addon_event;
using reshade::api::color_space;
using reshade::api::device_api;
using reshade::api::format;
using reshade::api::resource_usage;

namespace {

// Stripping these from an ordinary overlapped window, style 0xCF0000, leaves 0x0B0000: the title
// bar and sizing frame go, while the system menu and the minimise and maximise boxes keep their
// bits.
constexpr LONG_PTR kBorderStyles = WS_CAPTION | WS_THICKFRAME;           // 0xC40000
constexpr LONG_PTR kBorderExStyles = WS_EX_WINDOWEDGE | WS_EX_CLIENTEDGE;  // 0x300
// SWP_FRAMECHANGED makes Windows recompute the frame after the style bits change; without it the
// old border can stay on screen. SWP_ASYNCWINDOWPOS posts the request when another thread owns the
// window, so the presenting thread does not wait for it. SWP_NOZORDER is absent, so a null
// insert_after means HWND_TOP and the window is raised.
constexpr UINT kFakeFullscreenFlags = SWP_ASYNCWINDOWPOS | SWP_SHOWWINDOW | SWP_FRAMECHANGED;  // 0x4060

// ReShade's private-data calls take the GUID as a pointer to its 16 bytes.
const uint8_t* Key(const GUID& guid) { return reinterpret_cast<const uint8_t*>(&guid); }

std::string Handle(const void* p) { return PrintHandle(reinterpret_cast<uintptr_t>(p)); }
// The integer form of a pointer, used as the key of the swap-chain and window maps and as the
// value stored in the device's private data. DestroySwapchain turns such a key back into a
// pointer.
std::uint64_t Id(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The APIs whose native swap chain is an IDXGISwapChain. ResizeBuffer and CheckSwapchainSize test
// this before they cast the native handle.
bool IsDxgi(device_api api) {
  return api == device_api::d3d10 || api == device_api::d3d11 || api == device_api::d3d12;
}
// In DXGI's numbering 3 is FLIP_SEQUENTIAL and 4 is FLIP_DISCARD. Other APIs number their present
// modes differently, so test IsDxgi first.
bool IsFlip(uint32_t present_mode) { return present_mode == 3 || present_mode == 4; }

// The colour space a resize to the target format goes with: none when the mod leaves it.
color_space ResizeColorSpace() { return set_color_space ? target_color_space : color_space::unknown; }

// Whether OnPresentOnce waits for a present: it is registered once however many swap chains
// ask for it, and its own unregistration is the one that counts.
std::atomic<bool> present_once_registered{false};

// The flag stays a plain byte because the record's layout is fixed. Going through atomic_ref lets
// SetFullscreenState and Present touch it without taking the record's lock.
std::atomic_ref<std::uint8_t> Pending(DeviceData& data) {
  return std::atomic_ref<std::uint8_t>(data.fake_fullscreen_pending);
}

// Whether a live back-buffer or view record still points at the record's targets: then the
// record must stay, or those records would point into freed memory.
bool TargetsInUse(const DeviceData& data) {
  // With no shared data there are no records that could point here, so the answer is no.
  utils::resource::SharedData* shared = utils::resource::Shared();
  if (shared == nullptr) return false;
  const auto* clone = &data.clone_target;
  const auto* upgrade = &data.back_buffer_target;
  bool used = false;
  // Targets are compared by address, since it is the pointers that would dangle. Records marked
  // destroyed do not count, even if they still hold one.
  shared->resources.for_each([&](const std::uint64_t&, const utils::resource::ResourceInfo& info) {
    if (info.destroyed == 0 && (info.clone_target == clone || info.clone_target == upgrade ||
                                info.upgrade_target == clone || info.upgrade_target == upgrade))
      used = true;
  });
  if (used) return true;
  shared->views.for_each([&](const std::uint64_t&, const utils::resource::ViewInfo& info) {
    if (info.destroyed == 0 && (info.clone_target == clone || info.clone_target == upgrade)) used = true;
  });
  return used;
}

// Whether the back buffer has a clone to draw from: a clone target, and the clone that the
// game's first use of the back buffer made.
bool HasClone(reshade::api::resource back_buffer) {
  utils::resource::SharedData* shared = utils::resource::Shared();
  if (shared == nullptr) return false;
  bool clone = false;
  // All three conditions are needed: InitSwapchain sets clone_target before any clone exists, so
  // until the clone is made the handle is 0 and the answer is false.
  shared->resources.if_contains(back_buffer.handle, [&](const utils::resource::ResourceInfo& info) {
    clone = info.destroyed == 0 && info.clone_target != nullptr && info.clone.handle != 0;
  });
  return clone;
}

// Creates the record and fills it from the mod's settings. A device turned away here has no
// record, and a null from GetDeviceData is what makes the later handlers leave it alone.
void InitDevice(reshade::api::device* device) {
  if (device == nullptr) return;
  // The device proxy's own device presents what this mod already made HDR: it gets no record,
  // so that its swap chain is neither rewritten nor cloned nor drawn into here.
  if (utils::device_proxy::IsProxyDevice(device)) return;
  const device_api api = device->get_api();
  if (ignored_device_apis.count(api) != 0) {
    Log(LogLevel::info) << "mods::swapchain::OnInitDevice(Abort from ignored device api: "
                        << static_cast<uint32_t>(api) << ")";
    return;
  }
  Log(LogLevel::info) << "mods::swapchain::OnInitDevice(" << Handle(device)
                      << ", native: " << PrintHandle(device->get_native()) << ")";
  // The device holds the record as a bare integer, so nothing frees it automatically:
  // DestroyDevice does, or InitSwapchain when it gives up on the device.
  auto* data = base::HeapNew<DeviceData>();
  device->set_private_data(Key(kDeviceDataGuid), Id(data));
  utils::resource::upgrade::SetSwapchainUpgradeTargets(device, swap_chain_upgrade_targets.data(),
                                                       swap_chain_upgrade_targets.size());
  // Set once here. It decides whether SetFullscreenState turns a fullscreen request into a
  // borderless window, and whether DestroySwapchain has a window to unhook.
  if (prevent_full_screen || use_device_proxy) data->fake_fullscreen = 1;
  // Direct3D 9 needs dialog-box mode for GDI dialogs to show over a fullscreen device. A refusal
  // is logged and the setup goes on.
  if (data->fake_fullscreen != 0 && api == device_api::d3d9) {
    auto* native = reinterpret_cast<IDirect3DDevice9*>(static_cast<uintptr_t>(device->get_native()));
    // A host without a native device (the Windows test host's) counts as a refusal.
    const HRESULT hr = native != nullptr ? native->SetDialogBoxMode(TRUE) : static_cast<HRESULT>(0x80004003u);
    if (FAILED(hr))
      Log(LogLevel::warning) << "mods::swapchain::OnInitDevice(SetDialogBoxMode failed: hr=0x" << std::hex
                             << static_cast<uint32_t>(hr) << std::dec << ")";
    else
      Log(LogLevel::debug) << "mods::swapchain::OnInitDevice(SetDialogBoxMode enabled)";
  }
  // A table with entries replaces the defaults for every API, not just those it lists. With a
  // d3d12 entry alone, a d3d11 device keeps empty spans; InitSwapchain then sets no clone target
  // and Present draws nothing.
  if (!swap_chain_proxy_shaders.empty()) {
    if (auto it = swap_chain_proxy_shaders.find(api); it != swap_chain_proxy_shaders.end()) {
      // The record keeps pointers into the settings' storage, not copies, so those bytes must stay
      // in place for as long as the record or a pass made from it may use them.
      data->vertex_shader = {it->second.vertex_shader.data(), it->second.vertex_shader.size()};
      data->pixel_shader = {it->second.pixel_shader.data(), it->second.pixel_shader.size()};
    }
  } else {
    data->vertex_shader = {default_proxy_vertex_shader.data(), default_proxy_vertex_shader.size()};
    data->pixel_shader = {default_proxy_pixel_shader.data(), default_proxy_pixel_shader.size()};
  }
  // These are copies: changing the settings later does not reach a record that already exists.
  data->preserve_state = capture_state_around_pass ? 1 : 0;
  data->constant_slot = swap_chain_proxy_cbuffer_slot;
  data->constant_space = static_cast<uint32_t>(swap_chain_proxy_register_space);
}

// The passes go before the record because they live inside it and need the device to release their
// objects. A device without a record is just logged.
void DestroyDevice(reshade::api::device* device) {
  Log(LogLevel::info) << "mods::swapchain::OnDestroyDevice(" << Id(device) << ")";
  if (DeviceData* data = GetDeviceData(device)) {
    DestroyDeviceProxyPasses(device, data);
    FreeDeviceData(device, data);
  }
}

// Looks up or creates the window's set and inserts the chain while the shard is held, so no other
// thread can drop the set as empty between the two steps.
void AddFlipSwapchain(HWND hwnd, reshade::api::swapchain* swapchain) {
  flip_swapchains_by_window().WithShardExclusive(Id(hwnd), [&](auto& table) {
    table.try_emplace(Id(hwnd)).first->insert(Id(swapchain));
  });
}

// Drops the window's entry with its last chain, so closed windows do not pile up in the table. A
// window that was never listed is left alone.
void RemoveFlipSwapchain(HWND hwnd, reshade::api::swapchain* swapchain) {
  flip_swapchains_by_window().WithShardExclusive(Id(hwnd), [&](auto& table) {
    auto* set = table.find(Id(hwnd));
    if (set == nullptr) return;
    set->erase(Id(swapchain));
    if (set->empty()) table.erase(Id(hwnd));
  });
}

// Takes over what creation left in this thread's handoff, writes it to the record under the lock,
// then points the back buffers' records at the targets. The window work, resize and colour space
// come last, after the lock is released.
void InitSwapchain(reshade::api::swapchain* swapchain, bool resize) {
  ThreadHandoff& handoff = CurrentThreadHandoff();
  // DestroySwapchain raises this flag for the resize that ends here. It is cleared ahead of every
  // early return, so a later creation on this thread is not taken for a resize.
  handoff.resizing = false;
  Log(LogLevel::debug) << "mods::swapchain::OnInitSwapchain(" << Handle(swapchain)
                       << ", resize: " << (resize ? "true" : "false") << ")";
  if (swapchain == nullptr) return;
  reshade::api::device* device = swapchain->get_device();
  if (utils::device_proxy::IsProxyDevice(device)) return;
  const auto hwnd = static_cast<HWND>(swapchain->get_hwnd());
  const device_api api = device->get_api();
  // The description the mod wrote wins over the one the game asked for. This is a reference into
  // the handoff, so it must not be read once modified_desc has been reset below.
  const std::optional<reshade::api::swapchain_desc>& desc =
      handoff.modified_desc ? handoff.modified_desc : handoff.requested_desc;

  // Done before the record is looked up, so chains on a device without a record are listed too. A
  // resize is skipped because DestroySwapchain leaves the entry in place for it.
  if (!resize && hwnd != nullptr && IsDxgi(api) && desc && IsFlip(desc->present_mode))
    AddFlipSwapchain(hwnd, swapchain);

  DeviceData* data = GetDeviceData(device);
  if (data == nullptr) return;
  if (!ShouldModifySwapchain(hwnd, api)) {
    Log(LogLevel::info) << "mods::swapchain::OnInitSwapchain(Abort from ShouldModifySwapchain: " << Handle(hwnd)
                        << ")";
    // The lock is a member of the record, so it has to be released before the record can be freed;
    // the result is carried out of the locked scope in this variable.
    bool empty = false;
    {
      base::ExclusiveLock lock(data->lock);
      data->swapchain_descs.map.erase(Id(swapchain));
      empty = data->swapchain_descs.map.empty();
    }
    // Back buffers of an earlier swap chain may still follow the record's targets; it is
    // freed only once nothing does.
    if (empty && !TargetsInUse(*data)) {
      DestroyDeviceProxyPasses(device, data);
      FreeDeviceData(device, data);
    }
    return;
  }

  // The current back buffer stands for the whole chain: its size and format are what the loop
  // below compares each buffer with.
  const reshade::api::resource current = swapchain->get_back_buffer(swapchain->get_current_back_buffer_index());
  const reshade::api::resource_desc back_buffer_desc = device->get_resource_desc(current);
  // The target format as this call leaves it, read under the lock: another swap chain of the
  // device may be writing the record on another thread.
  format new_format = format::unknown;
  {
    base::ExclusiveLock lock(data->lock);
    // A resize skips this block, so the primary description and the target format stay as the last
    // creation left them.
    if (!resize) {
      if (desc) data->primary_desc = *desc;
      if (handoff.modified_desc) {
        const reshade::api::swapchain_desc& modified = *handoff.modified_desc;
        *data->swapchain_descs.map.try_emplace(Id(swapchain)).first = modified;
        data->back_buffer_target.new_format = modified.back_buffer.texture.format;
        if (handoff.requested_desc) {
          const reshade::api::swapchain_desc& requested = *handoff.requested_desc;
          // The game asked for fullscreen but the chain was created windowed. The pending flag
          // makes Present size the window later, once it is visible and in the foreground, and the
          // hook restores it if it is minimised when the application becomes active again.
          if (requested.fullscreen_state && !modified.fullscreen_state) {
            Pending(*data).store(1);
            utils::windowing::HookSwapchainWindowProc(hwnd, &OnFakeFullscreenWindowMessage, nullptr);
            Log(LogLevel::info) << "mods::swapchain::OnInitSwapchain(fake_fullscreen_pending=1, hwnd=" << Handle(hwnd)
                                << ", reason=virtualize_initial_fullscreen)";
          }
          if (modified.back_buffer.texture.format != requested.back_buffer.texture.format) {
            data->back_buffer_target.new_format = modified.back_buffer.texture.format;
            // The constructor gives the target the view table for 16-bit float; a 10-bit back
            // buffer needs its own, or its views would be matched to the wrong format.
            if (modified.back_buffer.texture.format == format::r10g10b10a2_unorm)
              data->back_buffer_target.view_upgrades = utils::resource::view_upgrades_r10g10b10a2_unorm;
          }
        }
        handoff.modified_desc.reset();
      } else {
        // The chain was created as the game asked, so the target format is the buffer's own and
        // the comparison in the loop below finds nothing to upgrade.
        data->back_buffer_target.new_format = back_buffer_desc.texture.format;
      }
    }
    new_format = data->back_buffer_target.new_format;
    // Present reads the size from this description when it applies fake fullscreen.
    data->back_buffer_desc = back_buffer_desc;
    data->hwnd = hwnd;
    Log(LogLevel::info) << "mods::swapchain::OnInitSwapchain(Primary swapchain desc: " << back_buffer_desc.texture.width
                        << "x" << back_buffer_desc.texture.height << ", format: " << back_buffer_desc.texture.format
                        << ", hwnd: " << Handle(hwnd) << ", device: " << Handle(device) << ")";
  }

  // The pass reads single-sample views: a multisampled back buffer gets no clone, and keeps
  // the colour space its SDR values are meant for.
  const bool multisampled = back_buffer_desc.texture.samples > 1;
  // With copying allowed and no device proxy, an intermediate and a target of r10g10b10a2_unorm
  // give an inactive clone; an intermediate of r16g16b16a16_float with that same target gives an
  // active one.
  const bool clone_active = use_device_proxy || !use_copy_when_formats_match || intermediate_format != target_format;
  if (utils::resource::SharedData* shared = utils::resource::Shared()) {
    // Only buffers that already have a record are touched, and a record that is not a swap-chain
    // buffer or has another size is passed over.
    for (uint32_t i = 0; i < swapchain->get_back_buffer_count(); ++i) {
      const reshade::api::resource buffer = swapchain->get_back_buffer(i);
      shared->resources.modify_if(buffer.handle, [&](utils::resource::ResourceInfo& info) {
        if (info.is_swap_chain == 0 || info.desc.texture.width != back_buffer_desc.texture.width ||
            info.desc.texture.height != back_buffer_desc.texture.height)
          return;
        // Example: a target of r16g16b16a16_float and a record that still says r8g8b8a8_unorm get
        // the upgrade target; a record that already says r16g16b16a16_float does not.
        if (new_format != format::unknown && new_format != info.desc.texture.format)
          info.upgrade_target = &data->back_buffer_target;
        // This only marks the buffer for cloning; HasClone stays false until the clone exists. The
        // pointer leads into the device record, which is why TargetsInUse must be asked before
        // that record is freed early.
        if (use_resource_cloning && !data->pixel_shader.empty() && info.desc.texture.samples <= 1) {
          info.clone_target = &data->clone_target;
          info.clone_active = clone_active ? 1 : 0;
          info.clone_shared = 0;
        }
      });
    }
  }

  // Called without the record's lock: changing a window's style sends messages to its procedure,
  // which is the game's code and may come back into these handlers.
  CheckSwapchainSize(swapchain, back_buffer_desc);
  // A back buffer of another format is resized to the target one, which then takes the
  // colour space with it; when the resize must wait, so does the colour space.
  bool resize_sets_color_space = false;
  if (resize_instead_of_create && back_buffer_desc.texture.format != target_format) {
    // Three outcomes: resize now, resize at the next present, or, when resizing here is prevented
    // and the present handler is not enabled, no resize at all. In the last case the colour space
    // is still set below, on the buffers as they are.
    if (!prevent_resize_on_init) {
      ResizeBuffer(swapchain, target_format, ResizeColorSpace());
      resize_sets_color_space = true;
    } else if (resize_on_next_present && resize_from_present_handler) {
      if (!present_once_registered.exchange(true)) frame::RegisterEvent<addon_event::present>(&OnPresentOnce);
      resize_sets_color_space = true;
    }
  }
  if (!resize_sets_color_space && set_color_space && !(multisampled && use_resource_cloning))
    utils::swapchain::ChangeColorSpace(swapchain, target_color_space);
}

}  // namespace

// Gives a DXGI swap chain new back buffers in the wanted format, keeping its size and flags. A
// chain already in that format returns early, before the colour space is looked at, so repeated
// calls cost little.
void ResizeBuffer(reshade::api::swapchain* swapchain, format new_format, color_space space) {
  if (swapchain == nullptr || !IsDxgi(swapchain->get_device()->get_api())) return;
  auto* native = reinterpret_cast<IDXGISwapChain*>(static_cast<uintptr_t>(swapchain->get_native()));
  IDXGISwapChain4* chain = nullptr;
  // A successful QueryInterface adds a reference, so every exit from here on must release the
  // chain.
  if (native == nullptr || FAILED(native->QueryInterface(IID_IDXGISwapChain4, reinterpret_cast<void**>(&chain))) ||
      chain == nullptr) {
    Log(LogLevel::error) << "resize_buffer(Failed to get native swap chain)";
    return;
  }
  DXGI_SWAP_CHAIN_DESC1 desc{};
  if (FAILED(chain->GetDesc1(&desc))) {
    chain->Release();
    Log(LogLevel::error) << "resize_buffer(Failed to get desc)";
    return;
  }
  // A plain cast works because ReShade's format values follow DXGI_FORMAT.
  const auto dxgi_format = static_cast<DXGI_FORMAT>(static_cast<uint32_t>(new_format));
  if (desc.Format == dxgi_format) {
    chain->Release();
    Log(LogLevel::debug) << "resize_buffer(Format OK)";
    return;
  }
  Log(LogLevel::debug) << "resize_buffer(Resizing...)";
  // DXGI gives new back buffers: the old ones' records go first, and the new ones get theirs
  // whether or not it succeeded, as a failed resize keeps the old buffers.
  const UINT count = desc.BufferCount == 1 ? 2 : 0;
  utils::resource::ReleaseSwapchainBuffers(swapchain);
  // The flags are passed back as read, because ResizeBuffers cannot add or remove some of them,
  // such as the one that allows tearing.
  const HRESULT hr = chain->ResizeBuffers(count, desc.Width, desc.Height, dxgi_format, desc.Flags);
  chain->Release();
  utils::resource::RegisterSwapchainBuffers(swapchain);
  // DXGI answers this, among other cases, while something still holds a reference to an old back
  // buffer. The arguments are logged in full because the code alone does not tell which rule was
  // broken.
  if (hr == DXGI_ERROR_INVALID_CALL) {
    Log(LogLevel::error) << "mods::swapchain::ResizeBuffer(DXGI_ERROR_INVALID_CALL, BufferCount = " << count
                         << ", Width = " << desc.Width << ", Height = " << desc.Height
                         << ", Format = " << DxgiFormatName(static_cast<uint32_t>(dxgi_format)) << ", Flags = 0x"
                         << std::hex << desc.Flags << std::dec << ")";
    return;
  }
  Log(LogLevel::info) << "mods::swapchain::ResizeBuffer(resize: " << static_cast<long>(hr) << ")";
  // InitSwapchain, PresentOnce and SetFullscreenState pass unknown through ResizeColorSpace when
  // the mod is set to leave the colour space alone.
  if (space == color_space::unknown) return;
  if (utils::swapchain::ChangeColorSpace(swapchain, space))
    Log(LogLevel::info) << "resize_buffer(Color Space: OK)";
  else
    Log(LogLevel::error) << "resize_buffer(Color Space: Failed.)";
}

namespace {

// Unregisters first, so later presents do not repeat the resize. The next InitSwapchain that has
// to wait can register it again.
void PresentOnce(reshade::api::swapchain* swapchain) {
  UnregisterPresentOnce();
  ResizeBuffer(swapchain, target_format, ResizeColorSpace());
}

// A real destruction forgets the chain's description, its window entry and, where due, the window
// hook. A resize keeps all three, as the same chain returns, and drops just the passes.
void DestroySwapchain(reshade::api::swapchain* swapchain, bool resize) {
  // A resize's creation that follows on this thread is the same swap chain again, not a
  // second one on its window.
  if (resize) CurrentThreadHandoff().resizing = true;
  if (swapchain == nullptr) return;
  reshade::api::device* device = swapchain->get_device();
  const auto hwnd = static_cast<HWND>(swapchain->get_hwnd());
  // Whether or not the device has a record: a chain left listed would keep later chains on
  // the window from being rewritten.
  if (hwnd != nullptr && !resize) RemoveFlipSwapchain(hwnd, swapchain);

  DeviceData* data = GetDeviceData(device);
  if (data == nullptr) return;
  bool unhook = false;
  {
    base::ExclusiveLock lock(data->lock);
    if (!resize) {
      // Erased before the search below, so that the chain does not count itself as another user of
      // the window.
      data->swapchain_descs.map.erase(Id(swapchain));
      if (data->fake_fullscreen != 0 && hwnd != nullptr) {
        unhook = true;
        // The hook belongs to the window, not to the chain, so it stays while another recorded
        // chain shows in the same window. Each key is a swap-chain address and is called through
        // here, so an entry must not outlive its chain.
        data->swapchain_descs.map.for_each([&](const std::uint64_t& other, const reshade::api::swapchain_desc&) {
          if (reinterpret_cast<reshade::api::swapchain*>(static_cast<uintptr_t>(other))->get_hwnd() == hwnd)
            unhook = false;
        });
      }
    }
    // Drops the passes of every chain on the device, not just this one's. For the others Present
    // makes new ones at their next frame; this chain's are keyed by back-buffer handles that are
    // about to go.
    DestroyDeviceProxyPasses(device, data);
  }
  if (unhook) utils::windowing::UnhookWindow(hwnd);
  Log line(LogLevel::debug);
  line << "mods::swapchain::OnDestroySwapchain(" << Handle(swapchain) << ", resize: " << (resize ? "true" : "false");
  if (!resize) line << ", unhook_wndproc: " << (unhook ? "true" : "false");
  line << ")";
}

// First applies a waiting fake fullscreen, then draws the current back buffer's clone into it
// through a pass kept for that buffer.
void Present(reshade::api::command_queue* queue, reshade::api::swapchain* swapchain) {
  if (swapchain == nullptr) return;
  reshade::api::device* device = swapchain->get_device();
  DeviceData* data = GetDeviceData(device);
  if (data == nullptr) return;

  // Before `lock`: the WM_SIZE that fake fullscreen sends runs the game's procedure, which
  // may resize or destroy the swap chain on this thread.
  if (Pending(*data).load() != 0) {
    const auto hwnd = static_cast<HWND>(swapchain->get_hwnd());
    uint32_t width = 0, height = 0;
    {
      // The size is copied out under a shared lock that ends before the window is touched.
      base::SharedLock lock(data->lock);
      width = data->back_buffer_desc.texture.width;
      height = data->back_buffer_desc.texture.height;
    }
    // If any of these fails, the flag stays set and the next present tries again. A game started
    // in the background therefore keeps it at 1 until its window comes to the front.
    if (hwnd != nullptr && IsWindow(hwnd) && IsWindowVisible(hwnd) && !IsIconic(hwnd) &&
        GetForegroundWindow() == hwnd && width != 0 && height != 0 && ApplyFakeFullscreen(hwnd, width, height)) {
      Pending(*data).store(0);
      Log(LogLevel::info) << "mods::swapchain::OnPresent(fake_fullscreen_pending=0, hwnd=" << Handle(hwnd)
                          << ", reason=applied_fake_fullscreen)";
    }
  }

  // Fetched after the window step, since the WM_SIZE sent there may have made the game resize the
  // chain and replace its buffers.
  const reshade::api::resource back_buffer = swapchain->get_back_buffer(swapchain->get_current_back_buffer_index());
  // Without a clone (no proxy code, a multisampled chain, or a back buffer the game has not
  // drawn into) a pass could not draw: none is made, rather than one failing every frame.
  if (data->pixel_shader.empty() || !HasClone(back_buffer)) return;

  // Exclusive, because the map may gain or lose a pass here, and held through Render so that
  // DestroySwapchain cannot destroy the pass while it draws.
  base::ExclusiveLock lock(data->lock);
  // Passes are kept per back-buffer handle, so a chain of three buffers comes to hold three.
  auto [pass, made] = data->proxy_passes.map.try_emplace(back_buffer.handle);
  // A pass takes its settings when it is made; a later change shows once the pass has been dropped
  // and made again.
  if (made) {
    pass->vertex_shader = data->vertex_shader.span();
    pass->pixel_shader = data->pixel_shader.span();
    pass->constant_slot = data->constant_slot;
    pass->constant_space = data->constant_space;
    pass->preserve_state = data->preserve_state != 0;
    // True under the same settings that leave the clone inactive in InitSwapchain when there is no
    // device proxy: copying is allowed and both formats are equal.
    pass->compat = use_copy_when_formats_match && intermediate_format == target_format;
    pass->intermediate_format = intermediate_format;
    pass->constants_data = proxy_constants.data;
    pass->constants_count = proxy_constants.count;
    pass->flush_after_draw = true;
  }
  // A failed pass is thrown away with its objects, so the next present of this buffer starts from
  // a new one rather than from half-made state.
  if (!pass->Render(swapchain, queue, nullptr)) {
    pass->DestroyObjects(device);
    data->proxy_passes.map.erase(back_buffer.handle);
  }
}

// ReShade blocks the game's fullscreen change when this returns true. With fake fullscreen on,
// entering is blocked and left to Present, while leaving goes through and cancels a request still
// waiting.
bool SetFullscreenState(reshade::api::swapchain* swapchain, bool fullscreen) {
  if (swapchain == nullptr) return false;
  // Comes before the record check, so it also applies to a device that has no record.
  if (resize_instead_of_create && resize_on_fullscreen_change)
    ResizeBuffer(swapchain, target_format, ResizeColorSpace());
  DeviceData* data = GetDeviceData(swapchain->get_device());
  if (data == nullptr || data->fake_fullscreen == 0) return false;
  const void* hwnd = swapchain->get_hwnd();
  Pending(*data).store(fullscreen ? 1 : 0);
  Log(LogLevel::info) << "mods::swapchain::OnSetFullscreenState(fake_fullscreen_pending=" << (fullscreen ? 1 : 0)
                      << ", hwnd=" << Handle(hwnd) << ")";
  return fullscreen;
}

}  // namespace

DeviceData::DeviceData() {
  primary_desc.sync_interval = UINT32_MAX;
  // The same usage serves both targets: the game renders into the texture and the proxy pass then
  // reads it in a shader.
  for (utils::resource::UpgradeTarget* t : {&clone_target, &back_buffer_target}) {
    t->usage_set = resource_usage::shader_resource | resource_usage::render_target;
    t->view_upgrades = utils::resource::view_upgrades_r16g16b16a16_float;
  }
}

// Starting from 0 makes a device with nothing stored give null, which callers must expect: proxy
// devices, ignored APIs and devices whose record was freed early.
DeviceData* GetDeviceData(reshade::api::device* device) {
  if (device == nullptr) return nullptr;
  uint64_t value = 0;
  device->get_private_data(Key(kDeviceDataGuid), &value);
  return reinterpret_cast<DeviceData*>(static_cast<uintptr_t>(value));
}

// Each pass needs the device to release its objects, so that happens before clear() discards the
// passes. It takes no lock itself, because DestroySwapchain calls it while holding the record's
// lock.
void DestroyDeviceProxyPasses(reshade::api::device* device, DeviceData* data) {
  data->proxy_passes.map.for_each(
      [&](const std::uint64_t&, utils::draw::SwapchainProxyPass& pass) { pass.DestroyObjects(device); });
  data->proxy_passes.map.clear();
}

// Destroy the passes first and do not hold the record's lock, which is freed with it. Once the
// slot is zero, GetDeviceData returns null and the remaining handlers skip the device.
void FreeDeviceData(reshade::api::device* device, DeviceData* data) {
  base::HeapDelete(data);
  device->set_private_data(Key(kDeviceDataGuid), 0);
}

// Writes a style only when one of its border bits is set, which spares the window needless style
// messages. The frame itself changes on screen at the next SetWindowPos with SWP_FRAMECHANGED,
// which is up to the caller.
void StripWindowBorder(HWND hwnd) {
  if (hwnd == nullptr) return;
  const LONG_PTR style = GetWindowLongPtrA(hwnd, GWL_STYLE);
  if ((style & kBorderStyles) != 0) SetWindowLongPtrA(hwnd, GWL_STYLE, style & ~kBorderStyles);
  const LONG_PTR ex_style = GetWindowLongPtrA(hwnd, GWL_EXSTYLE);
  if ((ex_style & kBorderExStyles) != 0) SetWindowLongPtrA(hwnd, GWL_EXSTYLE, ex_style & ~kBorderExStyles);
}

bool SetWindowPosition(HWND hwnd, int x, int y, int width, int height, UINT flags, HWND insert_after) {
  if (hwnd == nullptr) return false;
  RECT rect{};
  // The call serves as a test that the handle still names a window.
  if (!GetWindowRect(hwnd, &rect)) return false;
  return SetWindowPos(hwnd, insert_after, x, y, width, height, flags) != FALSE;
}

// Makes the window borderless, centres it on its nearest monitor at the back buffer's size and
// tells the game that size. True means the window is in place or its move was accepted; on false
// Present leaves the request pending.
bool ApplyFakeFullscreen(HWND hwnd, uint32_t width, uint32_t height) {
  if (hwnd == nullptr || width == 0 || height == 0) return false;
  HMONITOR monitor = MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST);
  if (monitor == nullptr) return false;
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (!GetMonitorInfoA(monitor, &info)) return false;
  StripWindowBorder(hwnd);
  RECT rect{};
  if (!GetWindowRect(hwnd, &rect)) return false;
  // Read again after the strip, because a window may refuse or alter a style change, and the test
  // below needs what it really has.
  const LONG_PTR style = GetWindowLongPtrA(hwnd, GWL_STYLE);
  const LONG_PTR ex_style = GetWindowLongPtrA(hwnd, GWL_EXSTYLE);
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  const int monitor_width = info.rcMonitor.right - info.rcMonitor.left;
  const int monitor_height = info.rcMonitor.bottom - info.rcMonitor.top;
  // A 1920x1080 buffer on a 2560x1440 monitor at (0, 0) lands at (320, 180). A buffer wider than
  // the monitor would give a negative offset; max() pins it to the left edge instead. Adding
  // rcMonitor.left keeps this right on a second monitor, whose origin may be negative.
  const int x = info.rcMonitor.left + std::max(0, (monitor_width - w) / 2);
  const int y = info.rcMonitor.top + std::max(0, (monitor_height - h) / 2);
  // Already borderless and in position: returning here spares the game another move and another
  // WM_SIZE.
  if ((style & kBorderStyles) == 0 && (ex_style & kBorderExStyles) == 0 && rect.left == x && rect.top == y &&
      rect.right == x + w && rect.bottom == y + h)
    return true;
  // A window in the background is placed and restored without activation, so it does not take the
  // focus from the one in use.
  const bool foreground = GetForegroundWindow() == hwnd;
  const UINT flags = kFakeFullscreenFlags | (foreground ? 0 : SWP_NOACTIVATE);
  if (!SetWindowPosition(hwnd, x, y, w, h, flags, nullptr)) return false;
  if (IsIconic(hwnd)) ShowWindow(hwnd, foreground ? SW_RESTORE : SW_SHOWNOACTIVATE);
  UpdateWindow(hwnd);
  // WM_SIZE carries the width in the low word and the height in the high word: 1920x1080 is 0x780
  // and 0x438, packed as 0x04380780.
  const LPARAM size = static_cast<LPARAM>((static_cast<uint32_t>(height & 0xFFFF) << 16) | (width & 0xFFFF));
  // SendMessage returns after the window procedure has run, so the caller must hold no lock that
  // the swap-chain handlers take.
  SendMessageA(hwnd, WM_SIZE, SIZE_RESTORED, size);
  return true;
}

// Does two separate jobs, each under its own setting: keeping DXGI from changing the window, and
// making the window borderless over its monitor.
void CheckSwapchainSize(reshade::api::swapchain* swapchain, const reshade::api::resource_desc& desc) {
  if (!prevent_full_screen && !force_borderless) return;
  const auto hwnd = static_cast<HWND>(swapchain->get_hwnd());
  if (hwnd == nullptr) {
    Log(LogLevel::debug) << "No HWND?";
    return;
  }
  if (IsDxgi(swapchain->get_device()->get_api()) && prevent_full_screen) {
    auto* native = reinterpret_cast<IDXGISwapChain*>(static_cast<uintptr_t>(swapchain->get_native()));
    IDXGIFactory2* factory = nullptr;
    // A host without a native swap chain has no factory to ask either.
    if (native == nullptr || FAILED(native->GetParent(IID_IDXGIFactory2, reinterpret_cast<void**>(&factory))) ||
        factory == nullptr) {
      Log(LogLevel::error) << "mods::swapchain::CheckSwapchainSize(could not find DXGI factory)";
    } else {
      // Stops DXGI from watching the window's messages, so Alt+Enter no longer switches to
      // fullscreen. It works only on the factory that created the chain, which is why that factory
      // is fetched through GetParent.
      factory->MakeWindowAssociation(hwnd, DXGI_MWA_NO_WINDOW_CHANGES);
      Log(LogLevel::debug) << "mods::swapchain::CheckSwapchainSize(set DXGI_MWA_NO_WINDOW_CHANGES)";
      factory->Release();
    }
  }
  if (!force_borderless) return;
  StripWindowBorder(hwnd);
  HMONITOR monitor = MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST);
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (monitor == nullptr || !GetMonitorInfoA(monitor, &info)) {
    Log(LogLevel::error) << "mods::swapchain::CheckSwapchainSize(no monitor for hwnd " << Handle(hwnd) << ")";
    return;
  }
  const int screen_width = info.rcMonitor.right - info.rcMonitor.left;
  const int screen_height = info.rcMonitor.bottom - info.rcMonitor.top;
  Log(LogLevel::debug) << "mods::swapchain::CheckSwapchainSize(screen_width: " << screen_width
                       << ", screen_height: " << screen_height << ", buffer_width: " << desc.texture.width
                       << ", buffer_height: " << desc.texture.height << ", buffer_format: " << desc.texture.format
                       << ", target_format: " << target_format << ")";
  // The border is gone by now in either case, but the window is moved only when the back buffer
  // matches the monitor exactly. On a 2560x1440 monitor a 2560x1440 buffer is moved to cover it,
  // while a 1920x1080 one keeps its position.
  if (static_cast<uint32_t>(screen_width) == desc.texture.width &&
      static_cast<uint32_t>(screen_height) == desc.texture.height)
    SetWindowPosition(hwnd, info.rcMonitor.left, info.rcMonitor.top, screen_width, screen_height,
                      SWP_ASYNCWINDOWPOS | SWP_SHOWWINDOW | SWP_FRAMECHANGED | SWP_NOZORDER, nullptr);
}

// exchange() lets one caller alone see true, so each registration is undone once, and a call with
// nothing registered does nothing.
void UnregisterPresentOnce() {
  if (present_once_registered.exchange(false)) frame::UnregisterEvent<addon_event::present>(&OnPresentOnce);
}

// Restores a minimised window when its application becomes active. Present holds a pending fake
// fullscreen back while the window is minimised, so this also lets that request go ahead.
bool OnFakeFullscreenWindowMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM, LRESULT*, void*) {
  if (message == WM_ACTIVATEAPP && wparam == TRUE && hwnd != nullptr && IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
  return false;
}

void OnInitDevice(reshade::api::device* device) {
  frame::Guarded("mods::swapchain::OnInitDevice", [&] { InitDevice(device); });
}

void OnDestroyDevice(reshade::api::device* device) {
  frame::Guarded("mods::swapchain::OnDestroyDevice", [&] { DestroyDevice(device); });
}

void OnInitSwapchain(reshade::api::swapchain* swapchain, bool resize) {
  frame::Guarded("mods::swapchain::OnInitSwapchain", [&] { InitSwapchain(swapchain, resize); });
}

void OnDestroySwapchain(reshade::api::swapchain* swapchain, bool resize) {
  frame::Guarded("mods::swapchain::OnDestroySwapchain", [&] { DestroySwapchain(swapchain, resize); });
}

void OnPresent(reshade::api::command_queue* queue, reshade::api::swapchain* swapchain, const reshade::api::rect*,
               const reshade::api::rect*, uint32_t, const reshade::api::rect*) {
  frame::Guarded("mods::swapchain::OnPresent", [&] { Present(queue, swapchain); });
}

// Registered and unregistered by this function's address, so both calls must name the same
// function.
void OnPresentOnce(reshade::api::command_queue*, reshade::api::swapchain* swapchain, const reshade::api::rect*,
                   const reshade::api::rect*, uint32_t, const reshade::api::rect*) {
  frame::Guarded("mods::swapchain::OnPresentOnce", [&] { PresentOnce(swapchain); });
}

bool OnSetFullscreenState(reshade::api::swapchain* swapchain, bool fullscreen, void*) {
  return frame::Guarded("mods::swapchain::OnSetFullscreenState",
                        [&] { return SetFullscreenState(swapchain, fullscreen); });
}

}  // namespace talvex::mods::swapchain
