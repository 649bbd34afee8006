/*
 * Attaches the shader replacement to the host and takes it off again. Attach first reduces the
 * custom shader list to a few flags, because at-bind substitution and state tracking are set from
 * them before the utilities start. It then copies the shaders into one map, publishes their
 * bytecode to the replacement sources, and registers command actions whose data is the address of
 * a map entry. Those addresses are why the map must not change while attached. Detach unregisters
 * the handlers and actions before it frees the per-device data. In tracked-layout mode, the
 * handlers at the end repeat the game's pushes and binds on a cloned layout.
 */
#include "mods/shader/shader.h"

#include "mods/shader/device_data.h"
#include "mods/shader/injection.h"

#include <cstring>
#include <exception>

#include "frame/host.h"
#include "frame/log.h"
#include "utils/command_action/command_action.h"
#include "utils/descriptor_table/descriptor_table.h"
#include "utils/pipeline_layout/pipeline_layout.h"
#include "utils/state/state.h"

namespace talvex::mods::shader {

// When set, RegisterCode fills the runtime sources only, even for shaders that need no decision at
// draw time.
bool runtime_replacement_only = false;
uint32_t injection_register_space = 0;
int32_t injection_cbuffer_register = -1;
bool inject_beside_push_constants = false;
bool restore_game_cbuffer = false;
// Changes three things here: code goes to the runtime sources only, the push and bind handlers
// take the place of the create_pipeline_layout handler, and null constants no longer end Attach
// before the layout handlers are registered.
bool tracked_layout_mode = false;
bool skip_replacement_registration = false;
bool refresh_constants_on_present = false;
bool d3d12_constants_buffer_mode = false;

namespace {

using reshade::addon_event;
using utils::shader::CodeSpan;
using utils::shader::SourceMap;

// Written by Attach and Detach only; other code reads it through the const reference from Flags().
AttachFlags flags;
// Its address is the owner tag: unique to this module.
const char shader_mod_owner = 0;

// Passes on pointer and length without copying the bytes, so the bytecode has to outlive its use
// in the sources.
CodeSpan SpanOf(std::span<const std::byte> code) { return {code.data(), code.size()}; }

// Inserts or overwrites: the emplace finds or makes the slot, and the assignment then sets it in
// both cases, so the last code given for a hash wins. Both happen under the shard's exclusive
// access, so a reader that takes the shard's lock can't see the slot half done.
void Put(SourceMap& map, std::uint32_t hash, std::span<const std::byte> code) {
  map.WithShardExclusive(hash, [&](SourceMap::Table& table) {
    *table.EmplaceHashed(hash, SourceMap::HashOf(hash)).first = SpanOf(code);
  });
}

void RegisterCode(CustomShaderMap& shaders) {
  utils::shader::Sources& sources = utils::shader::ModuleSources();
  shaders.for_each([&](const std::uint32_t& hash, const CustomShader& shader) {
    // In these two modes the compile-time sources stay untouched. Per-API code goes to that API's
    // runtime source, and the general bytecode, if there is any, to the global one.
    if (runtime_replacement_only || tracked_layout_mode) {
      for (const auto& [api, code] : shader.code_by_api) Put(utils::shader::ApiSource(sources.api_runtime, api), hash, code);
      if (!shader.bytecode.empty()) Put(sources.runtime, hash, shader.bytecode);
      return;
    }
    // Code may be swapped in at pipeline creation only if nothing has to be decided later. A
    // shader with an allow_replace callback, or with tracking_index 2, goes to the runtime sources
    // alone; one with no callback and index -1 goes to both compile-time and runtime.
    const bool at_create = !shader.allow_replace && shader.tracking_index == -1;
    for (const auto& [api, code] : shader.code_by_api)
      RegisterReplacementCode({{hash, code}}, at_create, true, {api});
    if (!shader.bytecode.empty()) {
      if (at_create) Put(sources.compile_time, hash, shader.bytecode);
      Put(sources.runtime, hash, shader.bytecode);
    }
  });
}

// The two modes need different events. Normally the create_pipeline_layout handler can alter the
// layout parameters; tracked mode leaves the game's layout alone and instead listens to pushes and
// binds, to repeat them on the clone.
void RegisterLayoutHandlers() {
  if (!tracked_layout_mode) frame::RegisterEvent<addon_event::create_pipeline_layout>(&OnCreatePipelineLayout);
  frame::RegisterEvent<addon_event::init_pipeline_layout>(&OnInitPipelineLayout);
  frame::RegisterEvent<addon_event::destroy_pipeline_layout>(&OnDestroyPipelineLayout);
  if (tracked_layout_mode) {
    frame::RegisterEvent<addon_event::push_constants>(&OnPushConstants);
    frame::RegisterEvent<addon_event::push_descriptors>(&OnPushDescriptors);
    frame::RegisterEvent<addon_event::bind_descriptor_tables>(&OnBindDescriptorTables);
  }
}

void Detach() {
  // Unregisters the events of every mode without asking which were registered, so an option that
  // changed since the attach can't leave a handler behind. The actions go by owner tag, which
  // drops the pointers into the shader map. The map itself keeps its entries until the next attach
  // empties it.
  flags.attached = false;
  frame::UnregisterEvent<addon_event::init_device>(&OnInitDevice);
  frame::UnregisterEvent<addon_event::destroy_device>(&OnDestroyDevice);
  frame::UnregisterEvent<addon_event::present>(&OnPresent);
  utils::command_action::RemoveOwner(OwnerTag());
  utils::command_action::Attach(DLL_PROCESS_DETACH);
  utils::state::Attach(DLL_PROCESS_DETACH);
  frame::UnregisterEvent<addon_event::create_pipeline_layout>(&OnCreatePipelineLayout);
  frame::UnregisterEvent<addon_event::init_pipeline_layout>(&OnInitPipelineLayout);
  frame::UnregisterEvent<addon_event::destroy_pipeline_layout>(&OnDestroyPipelineLayout);
  frame::UnregisterEvent<addon_event::push_constants>(&OnPushConstants);
  frame::UnregisterEvent<addon_event::push_descriptors>(&OnPushDescriptors);
  frame::UnregisterEvent<addon_event::bind_descriptor_tables>(&OnBindDescriptorTables);
  // Freed last, after the handlers and actions that could reach this data are unregistered.
  FreeDeviceData();
  FreeAllLayoutHandOffs();
}

}  // namespace

CustomShaderMap& CustomShaders() {
  static CustomShaderMap map;
  return map;
}

const AttachFlags& Flags() { return flags; }
std::uint64_t OwnerTag() { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&shader_mod_owner)); }

void Attach(DWORD reason, const CustomShaderTable& custom_shaders, float* constants) {
  std::vector<CustomShader> list;
  list.reserve(custom_shaders.size());
  // The table's keys are dropped here: the other overload files each shader under its own
  // shader_hash. The temporary list is enough because that overload copies the shaders into the
  // map.
  for (const auto& [hash, shader] : custom_shaders) list.push_back(shader);
  Attach(reason, list, constants);
}

void Attach(DWORD reason, const std::vector<CustomShader>& custom_shaders, float* constants) {
  if (reason == DLL_PROCESS_ATTACH) {
    // 1-4. A custom shader that decides per command needs the choice at draw time, so the
    // replacement is then not offered at every bind.
    flags.any_allow_replace = false;
    flags.any_allow_constants = false;
    flags.any_tracking_index = false;
    // Each flag is true if at least one shader has the property. With ten shaders of which one has
    // allow_constants, substitution at bind is turned off for all ten.
    for (const CustomShader& shader : custom_shaders) {
      flags.any_allow_replace = flags.any_allow_replace || static_cast<bool>(shader.allow_replace);
      flags.any_allow_constants = flags.any_allow_constants || static_cast<bool>(shader.allow_constants);
      flags.any_tracking_index = flags.any_tracking_index || shader.tracking_index != -1;
    }
    utils::shader::substitute_replacement_at_bind = !flags.any_allow_replace && !flags.any_allow_constants;
    // Draw-time injection asks which pipeline is bound; restoring the game's constant
    // buffer needs the full state for capture.
    utils::state::track_bound_pipelines = 1;
    if (restore_game_cbuffer) utils::state::track_all_state = 1;
    utils::state::Attach(DLL_PROCESS_ATTACH);
  }
  // Every reason goes to the utilities, which act on attach and detach only.
  utils::shader::Attach(reason);
  utils::pipeline_layout::Attach(reason);
  utils::descriptor_table::Attach(reason);

  if (reason == DLL_PROCESS_DETACH) {
    // A detach without a completed attach has nothing to undo here; the utilities above have still
    // been told.
    if (flags.attached) Detach();
    return;
  }
  // A repeated attach stops here. Going on would register the events twice and erase map entries
  // that the command actions still point at.
  if (reason != DLL_PROCESS_ATTACH || flags.attached) return;

  // 5-7.
  flags.attached = true;
  Log(LogLevel::info) << "mods::shader attached.";
  frame::RegisterEvent<addon_event::init_device>(&OnInitDevice);
  frame::RegisterEvent<addon_event::destroy_device>(&OnDestroyDevice);
  CustomShaderMap& shaders = CustomShaders();
  // Empties what an earlier attach left, so only shaders from the current list remain.
  shaders.erase_if([](const std::uint32_t&, CustomShader&) { return true; });
  for (const CustomShader& shader : custom_shaders) {
    auto [entry, made] = shaders.try_emplace(shader.shader_hash, shader);
    // With two shaders of the same hash, the later one in the list replaces the earlier one in the
    // same entry.
    if (!made) *entry = shader;
  }
  // Ranges of floats-only bindings are installed once here: each finds its command list's
  // device's slice, so the map stays as it is while attached.
  InstallBindingRanges(shaders);
  // 8.
  if (flags.any_tracking_index || refresh_constants_on_present || d3d12_constants_buffer_mode)
    frame::RegisterEvent<addon_event::present>(&OnPresent);
  // 9.
  if (!skip_replacement_registration) RegisterCode(shaders);
  // 10-11.
  shaders.for_each([](const std::uint32_t& hash, const CustomShader& shader) {
    // The action's data is the address of the map's own copy, not of the caller's shader. Entries
    // with hash 0 stay in the map but get no actions.
    if (hash != 0) AddCommandActionEntry(hash, OwnerTag(), static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&shader)));
  });
  utils::command_action::Attach(DLL_PROCESS_ATTACH);
  // 12.
  Log(LogLevel::info) << "mods::shader(Attached Custom Shaders: " << shaders.size() << " from "
                      << static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&custom_shaders)) << " to "
                      << static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&shaders)) << ")";
  // 13-15.
  if (constants != nullptr || !tracked_layout_mode) {
    // Null constants outside tracked mode end the attach here, with replacement active but no
    // layout handlers. In tracked mode null constants skip this block, so the handlers are
    // registered while the injection fields stay as they were.
    if (constants == nullptr) return;
    // Keeps the pointer, not the values: later changes to the settings block are visible through
    // it, and the block must stay alive while attached. It has to hold kInjectionCount floats.
    flags.injection = constants;
    flags.injection_count = kInjectionCount;
  }
  RegisterLayoutHandlers();
  Log(LogLevel::info) << "mods::shader(Attached Injections: " << flags.injection_count << " at "
                      << static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(flags.injection)) << ")";
}

void RegisterReplacementCode(CodeMap code, bool compile_time, bool runtime,
                             const std::set<reshade::api::device_api>& apis) {
  if (!compile_time && !runtime) return;
  // An empty set means the global sources, not "no API". With two APIs and two hashes, the loops
  // below make four entries in each kind of source asked for.
  if (apis.empty()) {
    AddReplacementCode(code, compile_time, runtime);
    return;
  }
  utils::shader::Sources& sources = utils::shader::ModuleSources();
  for (reshade::api::device_api api : apis)
    for (const auto& [hash, bytes] : code) {
      if (compile_time) Put(utils::shader::ApiSource(sources.api_compile_time, api), hash, bytes);
      if (runtime) Put(utils::shader::ApiSource(sources.api_runtime, api), hash, bytes);
    }
}

void AddReplacementCode(const CodeMap& code, bool compile_time, bool runtime) {
  utils::shader::Sources& sources = utils::shader::ModuleSources();
  for (const auto& [hash, bytes] : code) {
    if (compile_time) Put(sources.compile_time, hash, bytes);
    if (runtime) Put(sources.runtime, hash, bytes);
  }
}

bool AddCommandActionEntry(std::uint32_t hash, std::uint64_t owner, std::uint64_t data) {
  using namespace utils::command_action;
  bool fresh = true;
  // Must look before SetActionCallbacks adds the entry, or the answer would always be false.
  // Without a payload, or with no callbacks for the hash, it stays true. Owner and data must both
  // match: the same owner with another shader's address still counts as new.
  if (CommandActionPayload* payload = Payload()) {
    payload->by_hash.if_contains(hash, [&](const base::Vector<ActionCallback>& callbacks) {
      for (const ActionCallback& c : callbacks) fresh = fresh && !(c.owner == owner && c.data == data);
    });
  }
  SetActionCallbacks(hash, kAllActions, owner, data,
                     {&OnDrawAction, &OnDrawIndexedAction, &OnDispatchAction, &OnDrawOrDispatchIndirectAction,
                      &OnDispatchMeshAction});
  return fresh;
}

namespace {
// The injection clone that tracked-layout mode keeps for the application's layout, or 0.
reshade::api::pipeline_layout CloneOf(reshade::api::pipeline_layout layout) {
  reshade::api::pipeline_layout clone{0};
  if (utils::pipeline_layout::LayoutTable* table = utils::pipeline_layout::Table())
    table->if_contains(layout.handle,
                       [&](const utils::pipeline_layout::PipelineLayoutData& d) { clone = d.clone_layout; });
  // A layout recorded as its own clone counts as having none, so callers don't repeat a call on
  // the layout it came from. Unknown layouts give 0 as well.
  return clone.handle != layout.handle ? clone : reshade::api::pipeline_layout{0};
}
bool IsVulkan(reshade::api::command_list* cmd_list) {
  return cmd_list->get_device()->get_api() == reshade::api::device_api::vulkan;
}
}  // namespace

// Tracked-layout mode: what the game sets on its layout is repeated on the clone that the
// replacement pipelines use.
void OnPushConstants(reshade::api::command_list* cmd_list, reshade::api::shader_stage stages,
                     reshade::api::pipeline_layout layout, std::uint32_t layout_param, std::uint32_t first,
                     std::uint32_t count, const void* values) {
  const reshade::api::pipeline_layout clone = CloneOf(layout);
  if (clone.handle != 0) cmd_list->push_constants(stages, clone, layout_param, first, count, values);
}
void OnPushDescriptors(reshade::api::command_list* cmd_list, reshade::api::shader_stage stages,
                       reshade::api::pipeline_layout layout, std::uint32_t layout_param,
                       const reshade::api::descriptor_table_update& update) {
  const reshade::api::pipeline_layout clone = CloneOf(layout);
  if (clone.handle == 0) return;
  cmd_list->push_descriptors(stages, clone, layout_param, update);
  // Outside Vulkan the same update follows on the game's own layout, so that layout, not the
  // clone, is the last one used. The order of the two calls matters for this.
  if (!IsVulkan(cmd_list)) cmd_list->push_descriptors(stages, layout, layout_param, update);
}
void OnBindDescriptorTables(reshade::api::command_list* cmd_list, reshade::api::shader_stage stages,
                            reshade::api::pipeline_layout layout, std::uint32_t first, std::uint32_t count,
                            const reshade::api::descriptor_table* tables) {
  const reshade::api::pipeline_layout clone = CloneOf(layout);
  if (clone.handle == 0 || tables == nullptr) return;
  const bool vulkan = IsVulkan(cmd_list);
  // Tables are bound one by one so that each clone bind is directly followed by the bind on the
  // game's layout. With first 2 and count 3, parameters 2, 3 and 4 get tables[0], tables[1] and
  // tables[2].
  for (std::uint32_t i = 0; i < count; ++i) {
    cmd_list->bind_descriptor_tables(stages, clone, first + i, 1, &tables[i]);
    if (!vulkan) cmd_list->bind_descriptor_tables(stages, layout, first + i, 1, &tables[i]);
  }
}

}  // namespace talvex::mods::shader
