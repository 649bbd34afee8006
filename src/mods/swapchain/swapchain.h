// The swap-chain mod: rewrites swap-chain creation for HDR output and runs the proxy pass
// that draws each back buffer's clone at present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/sharded_map.h"
#include "host/api.h"
#include "platform/windows.h"
#include "utils/resource/upgrade_target.h"

namespace talvex::mods::swapchain {

// Code of the swap-chain proxy pass for one device API.
struct ProxyShaders {
  std::span<const std::byte> vertex_shader;
  std::span<const std::byte> pixel_shader;
};

// Options. The first five are set once by the add-on at its first process attach; the others
// keep these values in this add-on.
extern reshade::api::format target_format;
extern reshade::api::color_space target_color_space;
extern bool use_resource_cloning;
extern int32_t swap_chain_proxy_cbuffer_slot;
extern int32_t swap_chain_proxy_register_space;
extern bool set_color_space;
extern bool prevent_full_screen;
extern bool force_borderless;
extern bool force_screen_tearing;
extern bool use_copy_when_formats_match;
extern bool one_flip_swapchain_per_window;
extern bool skip_dummy_windows;
extern reshade::api::format intermediate_format;
extern bool resize_instead_of_create;
// With resize_instead_of_create: keep init_swapchain from resizing the buffers it was just
// given; the next two together move that resize to the next present instead.
extern bool prevent_resize_on_init;
extern bool resize_on_next_present;
extern bool resize_from_present_handler;
// With resize_instead_of_create: a fullscreen request first resizes the buffers.
extern bool resize_on_fullscreen_change;
extern bool capture_state_around_pass;
extern bool use_device_proxy;

// Devices and window classes left alone; nothing fills them in this add-on.
extern std::set<reshade::api::device_api> ignored_device_apis;
extern std::set<std::string> ignored_window_class_names;
extern std::unordered_map<reshade::api::device_api, ProxyShaders> swap_chain_proxy_shaders;
// Used when the table has no entry for a device's API; empty in this add-on.
extern std::span<const std::byte> default_proxy_vertex_shader;
extern std::span<const std::byte> default_proxy_pixel_shader;
extern std::vector<utils::resource::UpgradeTarget> swap_chain_upgrade_targets;

// The settings block the proxy passes read, stored by Attach.
struct ProxyConstants {
  float* data = nullptr;
  uint32_t count = 0;
};
extern ProxyConstants proxy_constants;

// Window handle to the flip-model swap chains on it. Filled at swap-chain initialisation and
// emptied at destruction; creation only looks a window up.
using FlipSwapchainMap = base::ShardedMap<std::uint64_t, std::unordered_set<std::uint64_t>>;
FlipSwapchainMap& flip_swapchains_by_window();

// Carries one swap chain's descriptions from create_swapchain to the init_swapchain that
// follows on the same thread. The copies hold the 72 bytes every host passes, not the colour
// space that newer hosts append.
struct ThreadHandoff {
  bool resizing = false;
  std::optional<reshade::api::swapchain_desc> requested_desc;
  std::optional<reshade::api::swapchain_desc> modified_desc;  // only when creation changed it
};
ThreadHandoff& CurrentThreadHandoff();

// Reason 1 attaches, 0 detaches; others do nothing. `constants` is the settings block (may be
// null).
void Attach(DWORD reason, float* constants);

// The create_swapchain handler: true when it changed the description.
bool OnCreateSwapchain(reshade::api::device_api api, reshade::api::swapchain_desc& desc, void* hwnd);
// Whether the mod may touch swap chains of the window.
bool ShouldModifySwapchain(HWND hwnd, reshade::api::device_api api);
// The window's class name; empty when it cannot be read.
std::string GetWindowClassName(HWND hwnd);

// The swap-chain lifecycle handlers (lifecycle.cpp).
void OnInitDevice(reshade::api::device* device);
void OnDestroyDevice(reshade::api::device* device);
void OnInitSwapchain(reshade::api::swapchain* swapchain, bool resize);
void OnDestroySwapchain(reshade::api::swapchain* swapchain, bool resize);
void OnPresent(reshade::api::command_queue* queue, reshade::api::swapchain* swapchain,
               const reshade::api::rect* source_rect, const reshade::api::rect* dest_rect,
               uint32_t dirty_rect_count, const reshade::api::rect* dirty_rects);
bool OnSetFullscreenState(reshade::api::swapchain* swapchain, bool fullscreen, void* hmonitor);
// A present handler registered by init_swapchain for one present only: it unregisters itself
// and resizes the buffers to the target format.
void OnPresentOnce(reshade::api::command_queue* queue, reshade::api::swapchain* swapchain,
                   const reshade::api::rect* source_rect, const reshade::api::rect* dest_rect,
                   uint32_t dirty_rect_count, const reshade::api::rect* dirty_rects);

}  // namespace talvex::mods::swapchain
