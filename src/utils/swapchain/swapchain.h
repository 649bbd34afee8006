// The swap-chain utility: per-device presentation bookkeeping (effect runtimes, the current
// back buffer's description, the colour space set last), the render targets bound on each
// command list, the colour-space change and a frame limiter on present. The device and
// command-list records are made by the leading module of the framework and read by the
// others, so their layouts are fixed to the byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bucket_table.h"
#include "base/rw_lock.h"
#include "base/vector.h"
#include "host/api.h"
#include "platform/windows.h"

namespace talvex::utils::swapchain {

struct DeviceData {
  base::RwLock lock;  // exclusive for every access
  base::BucketSet<reshade::api::effect_runtime*> effect_runtimes;
  reshade::api::resource_desc back_buffer_desc{};
  reshade::api::color_space color_space = reshade::api::color_space::unknown;
  std::uint32_t padding = 0;
};
static_assert(sizeof(DeviceData) == 128);
static_assert(offsetof(DeviceData, effect_runtimes) == 8);
static_assert(offsetof(DeviceData, back_buffer_desc) == 72);
static_assert(offsetof(DeviceData, color_space) == 120);

struct CommandListData {
  base::Vector<reshade::api::resource_view> render_targets;
  reshade::api::resource_view depth_stencil{0};
  std::uint8_t changed = 1;
  std::uint8_t reserved0 = 0;
  std::uint8_t render_pass_depth = 0;
  std::uint8_t reserved1[5] = {};
};
static_assert(sizeof(CommandListData) == 40);
static_assert(offsetof(CommandListData, depth_stencil) == 24);
static_assert(offsetof(CommandListData, changed) == 32);
static_assert(offsetof(CommandListData, render_pass_depth) == 34);

// Private-data keys of the records, and of the DXGI colour space on the native swap chain.
inline constexpr GUID kDeviceDataGuid = {0x4721E307, 0x0CF3, 0x4293, {0xB4, 0xA5, 0x40, 0xD0, 0xA4, 0xE6, 0x25, 0x44}};
inline constexpr GUID kCommandListDataGuid = {
    0x3CF9A628, 0x8518, 0x4509, {0x84, 0xC3, 0x9F, 0xBE, 0x9A, 0x29, 0x52, 0x12}};
inline constexpr GUID kNativeColorSpaceGuid = {
    0x018B57E4, 0x1493, 0x4953, {0xAD, 0xF2, 0xDE, 0x6D, 0x99, 0xCC, 0x05, 0xE5}};

// Frames per second the limiter holds; 0 or less: off (this add-on never sets it).
extern float fps_limit;

void Attach(DWORD reason);

DeviceData* GetDeviceData(reshade::api::device* device);
CommandListData* GetCommandListData(reshade::api::command_list* cmd_list);

// Sets the swap chain's output colour space (through DXGI on Direct3D 10, 11 and 12) and
// passes it to the device's effect runtimes; true when it was applied.
bool ChangeColorSpace(reshade::api::swapchain* swapchain, reshade::api::color_space color_space);
bool IsDirectXSwapchain(reshade::api::swapchain* swapchain);

void OnInitDevice(reshade::api::device* device);
void OnDestroyDevice(reshade::api::device* device);
void OnInitSwapchain(reshade::api::swapchain* swapchain, bool resize);
void OnDestroySwapchain(reshade::api::swapchain* swapchain, bool resize);
void OnInitEffectRuntime(reshade::api::effect_runtime* runtime);
void OnDestroyEffectRuntime(reshade::api::effect_runtime* runtime);
void OnInitCommandList(reshade::api::command_list* cmd_list);
void OnDestroyCommandList(reshade::api::command_list* cmd_list);
void OnBindRenderTargetsAndDepthStencil(reshade::api::command_list* cmd_list, uint32_t count,
                                        const reshade::api::resource_view* rtvs, reshade::api::resource_view dsv);
void OnBeginRenderPass(reshade::api::command_list* cmd_list, uint32_t count,
                       const reshade::api::render_pass_render_target_desc* rts,
                       const reshade::api::render_pass_depth_stencil_desc* ds);
void OnEndRenderPass(reshade::api::command_list* cmd_list);
void OnPresent(reshade::api::command_queue* queue, reshade::api::swapchain* swapchain,
               const reshade::api::rect* source_rect, const reshade::api::rect* dest_rect, uint32_t dirty_rect_count,
               const reshade::api::rect* dirty_rects);

}  // namespace talvex::utils::swapchain
