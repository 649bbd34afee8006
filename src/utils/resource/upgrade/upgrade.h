// Resource upgrade: resources that match a create-time target are created with the target's
// format, size and usage (their initial data going to a fallback resource of the old
// description); resources that match an initialisation target get it as their clone target;
// view formats that no longer fit their resource are remapped. The store payload and the
// per-device record are read and written by every module of the framework in the process,
// so their layouts are fixed to the byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/bucket_table.h"
#include "base/rw_lock.h"
#include "base/sharded_map.h"
#include "base/vector.h"
#include "host/api.h"
#include "platform/windows.h"
#include "utils/command_action/records.h"
#include "utils/resource/resource.h"
#include "utils/resource/upgrade_target.h"

namespace talvex::utils::resource::upgrade {

// Options of this module (none changes after start-up).
extern bool clone_views_only;
extern bool use_shared_target;
extern bool vulkan_copy_usage_at_creation;
extern int vulkan_buffer_copy_mode;
extern UpgradeTarget default_shared_target;

struct SharedData {
  std::uint8_t enabled = 0;
  std::uint8_t use_shared_target = 0;
  std::uint8_t padding[6] = {};
  UpgradeTarget shared_target;
};
static_assert(sizeof(SharedData) == 208);
static_assert(offsetof(SharedData, shared_target) == 8);

struct alignas(64) DeviceData {
  base::RwLock lock;
  base::Vector<UpgradeTarget> targets;
  base::Vector<std::int32_t> match_counts;  // incremented atomically
  base::Vector<std::uint8_t> completed;     // through std::atomic_ref
  reshade::api::resource_desc back_buffer_desc{};
  std::uint8_t all_complete = 0;  // through std::atomic_ref
  std::uint8_t padding0[7] = {};
  base::BucketMap<std::uint64_t, std::uint64_t> reserved;
  std::uint8_t transfer_bridge_supported = 0;
  std::uint8_t padding1[55] = {};
  base::ShardedMap<std::uint64_t, std::uint64_t> transfer_bridges;
};
static_assert(sizeof(DeviceData) == 1280 && alignof(DeviceData) == 64);
static_assert(offsetof(DeviceData, targets) == 8);
static_assert(offsetof(DeviceData, match_counts) == 32);
static_assert(offsetof(DeviceData, completed) == 56);
static_assert(offsetof(DeviceData, back_buffer_desc) == 80);
static_assert(offsetof(DeviceData, all_complete) == 128);
static_assert(offsetof(DeviceData, reserved) == 136);
static_assert(offsetof(DeviceData, transfer_bridge_supported) == 200);
static_assert(offsetof(DeviceData, transfer_bridges) == 256);

inline constexpr GUID kDeviceDataGuid = {0x72C2182F, 0xDBF5, 0x42B6, {0xA4, 0xD5, 0xEE, 0x8D, 0xE4, 0x08, 0x40, 0x2D}};

void Attach(DWORD reason);

// The shared payload once this module has joined, else null.
SharedData* Shared();
DeviceData* GetDeviceData(reshade::api::device* device);

// Replaces the device's targets and resets their counters; false without a device record.
bool SetSwapchainUpgradeTargets(reshade::api::device* device, const UpgradeTarget* targets, std::size_t count);
// The initialisation target that takes a resource of `desc`, and whether every target of the
// device is now completed.
std::pair<UpgradeTarget*, bool> FindUpgradeTarget(DeviceData& data, const reshade::api::resource_desc& desc,
                                                  reshade::api::resource_usage initial_state);

void OnInitDevice(reshade::api::device* device);
void OnDestroyDevice(reshade::api::device* device);
void OnInitSwapchain(reshade::api::swapchain* swapchain, bool resize);
bool OnCreateResource(reshade::api::device* device, reshade::api::resource_desc& desc,
                      reshade::api::subresource_data* initial_data, reshade::api::resource_usage initial_state);
bool OnCreateResourceView(reshade::api::device* device, reshade::api::resource resource,
                          reshade::api::resource_usage usage, reshade::api::resource_view_desc& desc);

// Hooks in ResourceUtil's lists.
void OnInitResource(ResourceInfo* info);
void OnDestroyResource(ResourceInfo* info);
void OnInitResourceViewInfo(ViewInfo* info);
void OnDestroyResourceViewInfo(ViewInfo* info);
void OnResourceInfosChanged();

// The redirection of the application's uses of cloned resources (redirection.cpp) and of
// its copies (copies.cpp).
void OnInitResourceView(reshade::api::device* device, reshade::api::resource resource,
                        reshade::api::resource_usage usage, const reshade::api::resource_view_desc& desc,
                        reshade::api::resource_view view);
bool OnCopyResource(reshade::api::command_list* cmd_list, reshade::api::resource source, reshade::api::resource dest);
bool OnResolveTextureRegion(reshade::api::command_list* cmd_list, reshade::api::resource source,
                            uint32_t source_subresource, const reshade::api::rect* source_rect,
                            reshade::api::resource dest, uint32_t dest_subresource, int32_t dest_x, int32_t dest_y,
                            int32_t dest_z, reshade::api::format format);
bool OnCopyTextureRegion(reshade::api::command_list* cmd_list, reshade::api::resource source,
                         uint32_t source_subresource, const reshade::api::subresource_box* source_box,
                         reshade::api::resource dest, uint32_t dest_subresource,
                         const reshade::api::subresource_box* dest_box, reshade::api::filter_mode filter);
void OnInitCommandList(reshade::api::command_list* cmd_list);
// Command actions for every draw kind (draw, draw_indexed, dispatch_mesh) and for indirect
// commands; registered in clone mode with hash 0.
void OnCommandAction(void* context, std::uint64_t data, command_action::CommandActionResult* result);
void OnIndirectCommandAction(void* context, std::uint64_t data, command_action::CommandActionResult* result);
void OnDestroyCommandList(reshade::api::command_list* cmd_list);
void OnBindRenderTargetsAndDepthStencil(reshade::api::command_list* cmd_list, uint32_t count,
                                        const reshade::api::resource_view* rtvs, reshade::api::resource_view dsv);
void OnBeginRenderPass(reshade::api::command_list* cmd_list, uint32_t count,
                       const reshade::api::render_pass_render_target_desc* rts,
                       const reshade::api::render_pass_depth_stencil_desc* ds);
void OnEndRenderPass(reshade::api::command_list* cmd_list);
void OnPushDescriptors(reshade::api::command_list* cmd_list, reshade::api::shader_stage stages,
                       reshade::api::pipeline_layout layout, uint32_t layout_param,
                       const reshade::api::descriptor_table_update& update);
bool OnUpdateDescriptorTables(reshade::api::device* device, uint32_t count,
                              const reshade::api::descriptor_table_update* updates);
bool OnClearRenderTargetView(reshade::api::command_list* cmd_list, reshade::api::resource_view rtv,
                             const float color[4], uint32_t rect_count, const reshade::api::rect* rects);
bool OnClearUnorderedAccessViewUint(reshade::api::command_list* cmd_list, reshade::api::resource_view uav,
                                    const uint32_t values[4], uint32_t rect_count, const reshade::api::rect* rects);
bool OnClearUnorderedAccessViewFloat(reshade::api::command_list* cmd_list, reshade::api::resource_view uav,
                                     const float values[4], uint32_t rect_count, const reshade::api::rect* rects);
void OnBarrier(reshade::api::command_list* cmd_list, uint32_t count, const reshade::api::resource* resources,
               const reshade::api::resource_usage* old_states, const reshade::api::resource_usage* new_states);
bool OnCopyBufferToTexture(reshade::api::command_list* cmd_list, reshade::api::resource source,
                           uint64_t source_offset, uint32_t row_length, uint32_t slice_height,
                           reshade::api::resource dest, uint32_t dest_subresource,
                           const reshade::api::subresource_box* dest_box);
bool OnCopyTextureToBuffer(reshade::api::command_list* cmd_list, reshade::api::resource source,
                           uint32_t source_subresource, const reshade::api::subresource_box* source_box,
                           reshade::api::resource dest, uint64_t dest_offset, uint32_t row_length,
                           uint32_t slice_height);

}  // namespace talvex::utils::resource::upgrade
