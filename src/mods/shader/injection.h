// The injection's parts that the planner and the draw path share inside the shader mod.
#pragma once

#include <cstdint>
#include <span>

#include "host/api.h"
#include "utils/state/state.h"

namespace talvex::mods::shader {

// Options of the planner and the draw path that the add-on leaves as they start.
extern bool allow_oversized_injection;
extern std::uint32_t vulkan_binding_alignment;
extern std::uint32_t vulkan_push_constant_stages;
extern std::uint32_t injection_first_constant;
// A float that gets the render target's tag before each push, or none.
extern float* injection_render_target_tag;
using LayoutHook = bool (*)(reshade::api::device* device, const reshade::api::pipeline_layout_param* params,
                            std::uint32_t count);
extern LayoutHook on_create_pipeline_layout_hook;
extern LayoutHook on_init_pipeline_layout_hook;

// How many 32-bit values the parameter that the planner injected for `layout` (the game's)
// declares from its first constant on; 0 when this module planned no injection for it.
std::uint32_t InjectedConstantCount(std::uint64_t layout);
// Changes whenever a count above may have changed (a layout initialised or destroyed), so
// that a draw thread may keep the last answer while it stays the same.
std::uint64_t InjectedCountGeneration();

// Frees what the planner kept for the device's layouts (and destroys the injection layouts
// it made for them), at destroy_device.
void FreeLayoutHandOffs(reshade::api::device* device);
// Frees everything the planner kept, without calling any device: at the module's detach.
void FreeAllLayoutHandOffs();
// Draw-time parts: the push of the settings block, the Vulkan table of an injected set, and
// the after-command and clean-up functions of a pending entry.
void PushInjectionConstants(reshade::api::command_list* cmd_list, reshade::api::pipeline_layout layout,
                            std::uint32_t param, bool compute, std::span<const float> values, std::uint32_t first,
                            float* target, float marker, std::uint32_t vulkan_stages);
bool GetInjectionDescriptorTable(reshade::api::device* device, reshade::api::pipeline_layout layout,
                                 reshade::api::pipeline_layout injection_layout, std::uint32_t set,
                                 reshade::api::descriptor_table* out);
bool StoreInjectionDescriptorTable(reshade::api::device* device, reshade::api::pipeline_layout layout,
                                   std::uint32_t set, reshade::api::descriptor_table made,
                                   reshade::api::descriptor_table* out);
void RestoreSnapshotConstantBuffer(const utils::state::Snapshot& snapshot, std::int32_t slot, bool compute);
void RunAfterDraw(void* context, std::uint64_t entry);
void FinishComputeAction(void* context, std::uint64_t entry);
void FinishGraphicsAction(void* context, std::uint64_t entry);
void FinishIndirectAction(void* context, std::uint64_t entry);

}  // namespace talvex::mods::shader
