/*
 * Rewrites a swap chain's description before it is created and wires the mod's handlers to the
 * host's events. CreateSwapchain edits the host's struct in place: format, buffer count, present
 * mode, flags and fullscreen state, each depending on the device API and the options. What was
 * asked for and what was changed go into a per-thread handoff that swap-chain initialisation reads
 * afterwards. The options are plain globals without locking, so they have to be set before Attach,
 * which also reads some of them once to decide what to register.
 */
#include "mods/swapchain/swapchain.h"

#include <cctype>
#include <cstring>
#include <ios>
#include <iterator>
#include <ostream>

#include "frame/handler_guard.h"
#include "frame/host.h"
#include "frame/log.h"
#include "frame/log_text.h"
#include "mods/swapchain/lifecycle.h"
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
using reshade::api::swapchain_desc;

// Written into the description for DXGI and Vulkan swap chains; other APIs keep the format they
// asked for.
format target_format = format::r16g16b16a16_float;
color_space target_color_space = color_space::extended_srgb_linear;
bool use_resource_cloning = false;
int32_t swap_chain_proxy_cbuffer_slot = -1;
int32_t swap_chain_proxy_register_space = 0;
bool set_color_space = true;
// Acts in three places at creation: it clears the DXGI mode-switch flag, clears the D3D9
// fullscreen flag, and turns a fullscreen request into a windowed one.
bool prevent_full_screen = true;
bool force_borderless = true;
// Takes effect only on DXGI flip-model swap chains without multisampling; a DXGI swap chain that
// stays on another present mode gets a warning instead of the flag.
bool force_screen_tearing = true;
bool use_copy_when_formats_match = true;
bool one_flip_swapchain_per_window = true;
bool skip_dummy_windows = true;
format intermediate_format = format::r16g16b16a16_float;
bool resize_instead_of_create = false;
bool prevent_resize_on_init = false;
bool resize_on_next_present = false;
bool resize_from_present_handler = false;
bool resize_on_fullscreen_change = false;
bool capture_state_around_pass = false;
bool use_device_proxy = false;

std::set<device_api> ignored_device_apis;
std::set<std::string> ignored_window_class_names;
std::unordered_map<device_api, ProxyShaders> swap_chain_proxy_shaders;
// A span does not own its bytes, so the shader code it points to must outlive every use of it.
std::span<const std::byte> default_proxy_vertex_shader;
std::span<const std::byte> default_proxy_pixel_shader;
std::vector<utils::resource::UpgradeTarget> swap_chain_upgrade_targets;
ProxyConstants proxy_constants;

namespace {

// Keeps the handlers from being registered twice and makes a detach without a matching attach do
// nothing.
bool attached = false;

// Element count stored beside the settings pointer, so the block given to Attach must hold at
// least 15 floats.
constexpr uint32_t kSettingsCount = 15;
constexpr uint32_t kAllowModeSwitch = 0x2;
constexpr uint32_t kAllowTearing = 0x800;
constexpr uint32_t kD3d9FullscreenFlag = 0x1;
// Hosts of API version 20 and above append the colour space after the 72 bytes.
constexpr std::size_t kColorSpaceOffset = sizeof(swapchain_desc);

// DXGI swap-chain flag names, lowest bit first.
constexpr const char* kPresentFlagNames[] = {
    "NONPREROTATED",
    "ALLOW_MODE_SWITCH",
    "GDI_COMPATIBLE",
    "RESTRICTED_CONTENT",
    "RESTRICT_SHARED_RESOURCE_DRIVER",
    "DISPLAY_ONLY",
    "FRAME_LATENCY_WAITABLE_OBJECT",
    "FOREGROUND_LAYER",
    "FULLSCREEN_VIDEO",
    "YUV_VIDEO",
    "HW_PROTECTED",
    "ALLOW_TEARING",
    "RESTRICTED_TO_ALL_HOLOGRAPHIC_DISPLAYS",
};

bool IsDxgi(device_api api) {
  return api == device_api::d3d10 || api == device_api::d3d11 || api == device_api::d3d12;
}

// 3 is flip-sequential and 4 is flip-discard in DXGI's numbering. Other APIs number their present
// modes differently, so test for DXGI first, as both callers do.
bool IsFlip(uint32_t present_mode) { return present_mode == 3 || present_mode == 4; }

std::string HandleText(const void* hwnd) { return PrintHandle(reinterpret_cast<uintptr_t>(hwnd)); }

// " (A | B)" for the set flags that have names; nothing when none is set.
void PrintFlagNames(std::ostream& os, uint32_t flags) {
  bool first = true;
  // For example, 0x802 has bits 1 and 11 set and prints " (ALLOW_MODE_SWITCH | ALLOW_TEARING)".
  // Bits past the end of the table are skipped here and show only in the hexadecimal value.
  for (uint32_t bit = 0; bit < std::size(kPresentFlagNames); ++bit) {
    if ((flags & (1u << bit)) == 0) continue;
    os << (first ? " (" : " | ") << kPresentFlagNames[bit];
    first = false;
  }
  if (!first) os << ")";
}

// The host that can take the colour space: it has the export that API version 20 brought.
bool HostTakesColorSpace() {
  // Probes for an export rather than asking for a version number; when no host module is found,
  // the answer is false and nothing is written past the description.
  HMODULE host = frame::FindHost();
  return host != nullptr && GetProcAddress(host, "DXGIDisableVBlankVirtualization") != nullptr;
}

// Returns true only when the description was changed and should be used. The order matters: the
// handoff is filled before the first test that can reject the swap chain, and the flip check runs
// after the present mode has been rewritten.
bool CreateSwapchain(device_api api, swapchain_desc& desc, void* hwnd) {
  // The device proxy's swap chain is made as the proxy asks: its format and colour space go
  // together.
  if (utils::device_proxy::CreatingProxySwapchain()) return false;
  // Touched only after the proxy test, so a proxy swap chain made in the middle of another
  // creation leaves that one's handoff alone.
  ThreadHandoff& handoff = CurrentThreadHandoff();
  const bool resizing = handoff.resizing;
  // Cleared before the returns below, so the mark counts for one creation and cannot leak into the
  // next on this thread.
  handoff.resizing = false;
  Log(LogLevel::debug) << "mods::swapchain::OnCreateSwapchain()";
  handoff.requested_desc = desc;
  // Without this, a creation that is left alone would still carry the changed description of an
  // earlier one.
  handoff.modified_desc.reset();

  if ((desc.back_buffer.usage & resource_usage::render_target) != resource_usage::render_target) return false;

  const bool dxgi = IsDxgi(api);
  const bool vulkan = api == device_api::vulkan;
  if (!ShouldModifySwapchain(static_cast<HWND>(hwnd), api)) {
    Log(LogLevel::info) << "mods::swapchain::OnCreateSwapchain(Abort from ShouldModifySwapchain: "
                        << HandleText(hwnd) << ")";
    return false;
  }

  // These copies serve both the change test and the log line, since the fields are overwritten
  // below.
  const format old_format = desc.back_buffer.texture.format;
  const uint32_t old_buffers = desc.back_buffer_count;
  const uint32_t old_mode = desc.present_mode;
  const uint32_t old_flags = desc.present_flags;
  const bool old_fullscreen = desc.fullscreen_state;
  const float old_refresh = desc.fullscreen_refresh_rate;
  // The colour space lies outside the fields compared below, so writing it has to be recorded
  // separately.
  bool color_space_written = false;

  if (dxgi || vulkan) {
    desc.back_buffer.texture.format = target_format;
    // Flip-model swap chains need at least two buffers, while the older present modes accept one.
    if (desc.back_buffer_count == 1) desc.back_buffer_count = 2;
  }
  if (dxgi) {
    // DXGI refuses flip-model swap chains with more than one sample: a game that asks for
    // MSAA back buffers keeps its present mode and gets no tearing, or it gets no swap chain.
    if (desc.back_buffer.texture.samples > 1) {
      Log(LogLevel::warning) << "mods::swapchain::OnCreateSwapchain(Keeping present mode 0x" << std::hex
                             << desc.present_mode << std::dec << " without ALLOW_TEARING: "
                             << desc.back_buffer.texture.samples
                             << " samples, which flip-model swap chains do not take)";
    } else if (desc.present_mode == 0) {
      // Discard (0) becomes flip-discard (4), and sequential (1) below becomes flip-sequential
      // (3), so the game's choice about keeping buffer contents survives. Modes 3 and 4 pass
      // through unchanged.
      desc.present_mode = 4;
    } else if (desc.present_mode == 1) {
      desc.present_mode = 3;
    }
    // With both options on, a flip-model request with flags 0x2 becomes 0x0 here and 0x800 after
    // the tearing step.
    if (prevent_full_screen) desc.present_flags &= ~kAllowModeSwitch;
    if (force_screen_tearing && desc.back_buffer.texture.samples <= 1) {
      // DXGI accepts the tearing flag only with a flip present mode, so this has to follow the
      // mode rewrite above.
      if (IsFlip(desc.present_mode))
        desc.present_flags |= kAllowTearing;
      else
        Log(LogLevel::warning) << "mods::swapchain::OnCreateSwapchain(Force ALLOW_TEARING flag with non-flip present mode)";
    }
  }
  if (vulkan && set_color_space) {
    if (HostTakesColorSpace()) {
      Log(LogLevel::info) << "mods::swapchain::OnCreateSwapchain(Detected Reshade API Version 20 or above, setting "
                             "color_space to target_color_space)";
      // The field lies past the 72 bytes that every host passes; only such hosts have it.
      std::memcpy(reinterpret_cast<std::byte*>(&desc) + kColorSpaceOffset, &target_color_space,
                  sizeof(target_color_space));
      color_space_written = true;
    } else {
      Log(LogLevel::warning) << "mods::swapchain::OnCreateSwapchain(Failed to set color_space on Vulkan)";
    }
  }
  if (api == device_api::d3d9 && prevent_full_screen) desc.present_flags &= ~kD3d9FullscreenFlag;
  if (prevent_full_screen && desc.fullscreen_state) {
    desc.fullscreen_state = false;
    // The rate described an exclusive fullscreen mode; zero leaves none requested for the windowed
    // swap chain.
    desc.fullscreen_refresh_rate = 0;
  }

  // A NaN rate compares unordered, which counts as a difference.
  const bool refresh_same = old_refresh == desc.fullscreen_refresh_rate;
  // A game that already asks for the target format, two flip buffers, tearing and a window yields
  // no difference here, and the function then reports no change.
  const bool changed = old_format != desc.back_buffer.texture.format || old_buffers != desc.back_buffer_count ||
                       old_mode != desc.present_mode || old_flags != desc.present_flags ||
                       old_fullscreen != desc.fullscreen_state || !refresh_same || color_space_written;

  // DXGI allows one flip-model swap chain per window at a time. The test uses the rewritten mode,
  // so a request for mode 0 that has just become 4 is caught as well. A creation marked as
  // resizing skips it, because its window may already be in the map.
  if (!resizing && one_flip_swapchain_per_window && dxgi && IsFlip(desc.present_mode) &&
      flip_swapchains_by_window().contains(reinterpret_cast<uintptr_t>(hwnd))) {
    Log(LogLevel::warning)
        << "mods::swapchain::OnCreateSwapchain(Flip swapchain already exists for this window, aborting modification)";
    // What the mod disowns goes back as it came, for later handlers and for a host that keeps
    // changes made in place.
    desc = *handoff.requested_desc;
    // The modified description stays empty on this path, which tells later readers of the handoff
    // that the mod changed nothing.
    return false;
  }

  if (!changed) {
    Log(LogLevel::info) << "mods::swapchain::OnCreateSwapchain(Abort from unchanged desc: " << HandleText(hwnd)
                        << ")";
    return false;
  }

  Log line(LogLevel::info);
  std::ostream& os = line.stream();
  os << "mods::swapchain::OnCreateSwapchain(swap: " << old_format << " => " << desc.back_buffer.texture.format;
  // The hexadecimal setting stays on the stream, so it covers both modes and the old flags until
  // std::dec; without that reset the buffer counts and sizes would print in hexadecimal too.
  os << ", present mode: 0x" << std::hex << old_mode << " => 0x" << desc.present_mode;
  os << ", present flag: 0x" << old_flags << std::dec;
  if (dxgi) PrintFlagNames(os, old_flags);
  os << " => 0x" << std::hex << desc.present_flags << std::dec;
  if (dxgi && desc.present_flags != old_flags) PrintFlagNames(os, desc.present_flags);
  os << ", buffers:" << old_buffers << " => " << desc.back_buffer_count;
  os << ", fullscreen:" << (old_fullscreen ? 1 : 0) << " => " << (desc.fullscreen_state ? 1 : 0);
  os << ", refresh:" << old_refresh << " => " << desc.fullscreen_refresh_rate;
  os << ", width: " << desc.back_buffer.texture.width << ", height: " << desc.back_buffer.texture.height << ")";
  // Copied last, when no later step can reject the change, so a filled value means that the
  // creation went ahead with these settings.
  handoff.modified_desc = desc;
  return true;
}

}  // namespace

// The map is built on first use, and C++ makes that first construction thread-safe, so callers
// need no set-up step.
FlipSwapchainMap& flip_swapchains_by_window() {
  static FlipSwapchainMap map;
  return map;
}

// One object per thread, so swap chains created on different threads do not mix their
// descriptions. The reference must not be kept past the thread's end.
ThreadHandoff& CurrentThreadHandoff() {
  thread_local ThreadHandoff handoff;
  return handoff;
}

std::string GetWindowClassName(HWND hwnd) {
  char name[256] = {};
  const int n = GetClassNameA(hwnd, name, static_cast<int>(sizeof(name)));
  // GetClassNameA returns the length without the terminator, and 0 on failure, which becomes an
  // empty string.
  if (n <= 0) return {};
  return std::string(name, static_cast<std::size_t>(n));
}

// Tests run from the API to the window style to the class name, and the first match rejects. A
// window whose style and class name cannot be read matches no window test, so it is accepted
// unless its API is ignored.
bool ShouldModifySwapchain(HWND hwnd, device_api api) {
  if (ignored_device_apis.count(api) != 0) {
    Log(LogLevel::info) << "mods::swapchain::ShouldModifySwapchain(Abort from ignored device api: "
                        << static_cast<uint32_t>(api) << ")";
    return false;
  }
  if ((GetWindowLongPtrA(hwnd, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0) {
    Log(LogLevel::info) << "mods::swapchain::ShouldModifySwapchain(Tool Window: " << HandleText(hwnd) << ")";
    return false;
  }
  const std::string name = GetWindowClassName(hwnd);
  Log(LogLevel::info) << "mods::swapchain::ShouldModifySwapchain(Checking class name: " << name << ")";
  if (skip_dummy_windows) {
    std::string lower = name;
    // The cast to unsigned char is required: std::tolower has undefined behaviour for negative
    // values, which a plain char may hold. "MyDummyWnd" becomes "mydummywnd" and is then rejected.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("dummy") != std::string::npos) {
      Log(LogLevel::info) << "mods::swapchain::ShouldModifySwapchain(Dummy window: " << HandleText(hwnd) << ")";
      return false;
    }
  }
  // Compares the name as Windows returned it, so unlike the dummy test this one is case-sensitive
  // and needs the whole name to match.
  if (!ignored_window_class_names.empty() && !name.empty() && ignored_window_class_names.count(name) != 0) {
    Log(LogLevel::info) << "mods::swapchain::ShouldModifySwapchain(Ignored class name: " << name
                        << ", hwnd: " << HandleText(hwnd) << ")";
    return false;
  }
  return true;
}

bool OnCreateSwapchain(device_api api, swapchain_desc& desc, void* hwnd) {
  // The description is captured by reference because the edits must reach the host's own struct;
  // the Vulkan colour space is even written past the end of the declared type, which a local copy
  // could not hold.
  return frame::Guarded("mods::swapchain::OnCreateSwapchain", [&] { return CreateSwapchain(api, desc, hwnd); });
}

void Attach(DWORD reason, float* constants) {
  // The utilities come in on every attach (each ignores a repeated one) and go in the
  // reverse order.
  if (reason == DLL_PROCESS_ATTACH) {
    utils::resource::Attach(reason);
    utils::swapchain::Attach(reason);
    utils::resource::upgrade::Attach(reason);
    // Off in this add-on: the option stays false and only the proxy's own attach fills the
    // store it would find enabled.
    if (utils::device_proxy::ShouldAttach()) utils::device_proxy::Attach(reason);
    // Stops repeated attaches only after the utilities have had their call.
    if (attached) return;
    attached = true;
    Log(LogLevel::info) << "mods::swapchain attached.";
    frame::RegisterEvent<addon_event::init_device>(&OnInitDevice);
    frame::RegisterEvent<addon_event::destroy_device>(&OnDestroyDevice);
    frame::RegisterEvent<addon_event::create_swapchain>(&OnCreateSwapchain);
    frame::RegisterEvent<addon_event::init_swapchain>(&OnInitSwapchain);
    frame::RegisterEvent<addon_event::destroy_swapchain>(&OnDestroySwapchain);
    // The present handler is registered only when cloning is on and there is proxy shader code, so
    // both must be set before the first attach; setting them later does not add it.
    if (use_resource_cloning && (!default_proxy_pixel_shader.empty() || !swap_chain_proxy_shaders.empty())) {
      frame::RegisterEvent<addon_event::present>(&OnPresent);
      // Only the pointer is stored, so the caller's block must stay alive while the proxy passes
      // read it.
      if (constants != nullptr) proxy_constants = {constants, kSettingsCount};
    }
    frame::RegisterEvent<addon_event::set_fullscreen_state>(&OnSetFullscreenState);
  } else if (reason == DLL_PROCESS_DETACH) {
    if (!attached) return;
    attached = false;
    // Windows must not go on calling into a module that is gone.
    utils::windowing::UnhookAll();
    frame::UnregisterEvent<addon_event::init_device>(&OnInitDevice);
    frame::UnregisterEvent<addon_event::destroy_device>(&OnDestroyDevice);
    frame::UnregisterEvent<addon_event::create_swapchain>(&OnCreateSwapchain);
    frame::UnregisterEvent<addon_event::init_swapchain>(&OnInitSwapchain);
    frame::UnregisterEvent<addon_event::destroy_swapchain>(&OnDestroySwapchain);
    // Not tied to the condition used at attach: the options may have changed since, and testing
    // them again could leave the handler registered.
    frame::UnregisterEvent<addon_event::present>(&OnPresent);
    // This handler is registered during swap-chain initialisation rather than by Attach, so it may
    // still be waiting for a present when the module goes.
    UnregisterPresentOnce();
    frame::UnregisterEvent<addon_event::set_fullscreen_state>(&OnSetFullscreenState);
    // Whatever attached it goes with the mod, also when a teardown has cleared the option since.
    if (utils::device_proxy::IsAttached()) utils::device_proxy::Attach(reason);
    utils::resource::upgrade::Attach(reason);
    utils::swapchain::Attach(reason);
    utils::resource::Attach(reason);
  }
}

}  // namespace talvex::mods::swapchain
