// The shader mod: replaces the game's shaders and feeds them the settings constants.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "base/sharded_map.h"
#include "host/api.h"
#include "mods/shader/custom_shader.h"
#include "platform/windows.h"
#include "utils/command_action/records.h"
#include "utils/shader/shader.h"

namespace talvex::mods::shader {

// Options the add-on sets once at its first process attach.
extern bool runtime_replacement_only;
extern uint32_t injection_register_space;
extern int32_t injection_cbuffer_register;
extern bool inject_beside_push_constants;
// Restores the game's constant buffer after an injected draw (D3D10/11); needs state capture.
extern bool restore_game_cbuffer;
// Module-local options that the add-on leaves as they start.
extern bool tracked_layout_mode;
extern bool skip_replacement_registration;
extern bool refresh_constants_on_present;
extern bool d3d12_constants_buffer_mode;

// The settings block's length in floats.
inline constexpr std::uint32_t kInjectionCount = 15;

// The mod's own copies of the custom shaders; the command actions point at them, so the
// map is filled at attach and left alone while attached.
using CustomShaderMap = base::ShardedMap<std::uint32_t, CustomShader>;
CustomShaderMap& CustomShaders();

// Reason 1 attaches, 0 detaches; others only reach the utilities. `constants` is the
// settings block.
void Attach(DWORD reason, const CustomShaderTable& custom_shaders, float* constants);
void Attach(DWORD reason, const std::vector<CustomShader>& custom_shaders, float* constants);

// Inserts or overwrites code in the replacement sources: the global ones for an empty API
// set, else each API's own.
using CodeMap = std::map<std::uint32_t, std::span<const std::byte>>;
void RegisterReplacementCode(CodeMap code, bool compile_time, bool runtime,
                             const std::set<reshade::api::device_api>& apis);
void AddReplacementCode(const CodeMap& code, bool compile_time, bool runtime);

// Registers the mod's five actions for `hash` with this owner and data; true when the hash
// had no actions of this owner and data yet.
bool AddCommandActionEntry(std::uint32_t hash, std::uint64_t owner, std::uint64_t data);

// What the attach decided, for the draw path.
struct AttachFlags {
  bool attached = false;
  bool any_allow_replace = false;
  bool any_allow_constants = false;
  bool any_tracking_index = false;
  const float* injection = nullptr;
  std::uint32_t injection_count = 0;
};
const AttachFlags& Flags();
// The owner tag of the mod's command actions in this module.
std::uint64_t OwnerTag();

// Host handlers.
void OnInitDevice(reshade::api::device* device);
void OnDestroyDevice(reshade::api::device* device);
bool OnCreatePipelineLayout(reshade::api::device* device, std::uint32_t& param_count,
                            reshade::api::pipeline_layout_param*& params);
void OnInitPipelineLayout(reshade::api::device* device, std::uint32_t param_count,
                          const reshade::api::pipeline_layout_param* params, reshade::api::pipeline_layout layout);
void OnDestroyPipelineLayout(reshade::api::device* device, reshade::api::pipeline_layout layout);
void OnPresent(reshade::api::command_queue* queue, reshade::api::swapchain* swapchain,
               const reshade::api::rect* source_rect, const reshade::api::rect* dest_rect,
               std::uint32_t dirty_rect_count, const reshade::api::rect* dirty_rects);
void OnPushConstants(reshade::api::command_list* cmd_list, reshade::api::shader_stage stages,
                     reshade::api::pipeline_layout layout, std::uint32_t layout_param, std::uint32_t first,
                     std::uint32_t count, const void* values);
void OnPushDescriptors(reshade::api::command_list* cmd_list, reshade::api::shader_stage stages,
                       reshade::api::pipeline_layout layout, std::uint32_t layout_param,
                       const reshade::api::descriptor_table_update& update);
void OnBindDescriptorTables(reshade::api::command_list* cmd_list, reshade::api::shader_stage stages,
                            reshade::api::pipeline_layout layout, std::uint32_t first, std::uint32_t count,
                            const reshade::api::descriptor_table* tables);

// Command actions: (context, the CustomShader's address, result).
void OnDrawAction(void* context, std::uint64_t data, utils::command_action::CommandActionResult* result);
void OnDrawIndexedAction(void* context, std::uint64_t data, utils::command_action::CommandActionResult* result);
void OnDispatchAction(void* context, std::uint64_t data, utils::command_action::CommandActionResult* result);
void OnDrawOrDispatchIndirectAction(void* context, std::uint64_t data,
                                    utils::command_action::CommandActionResult* result);
void OnDispatchMeshAction(void* context, std::uint64_t data, utils::command_action::CommandActionResult* result);

}  // namespace talvex::mods::shader
