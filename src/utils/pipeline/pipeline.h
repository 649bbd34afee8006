// PipelineUtil: one shared record per pipeline the application initialises, with the
// CRC-32 of its shaders, and six lists of functions that other utilities hook into
// pipeline creation, initialisation, binding and destruction. The table and the lists are
// one store payload that every module of the framework in the process shares, whichever
// module's handlers the host calls.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/sharded_map.h"
#include "base/vector.h"
#include "host/api.h"
#include "platform/windows.h"
#include "utils/pipeline/shader_entry.h"
#include "utils/pipeline/subobjects.h"
#include "utils/shader/pipeline_shader_details.h"

namespace talvex::utils::pipeline {

enum class PipelineKind : std::uint8_t { unknown = 0, graphics = 1, compute = 2, ray_tracing = 3 };

// One entry per stage slot (the order of kShaderStages): an index into `shaders`.
struct StageIndexEntry {
  std::uint64_t index;
  std::uint8_t present;
  std::uint8_t reserved[7];
};
static_assert(sizeof(StageIndexEntry) == 16);

inline constexpr std::size_t kStageSlots = 8;

struct PipelineData {
  reshade::api::pipeline pipeline{0};
  reshade::api::device* device = nullptr;
  reshade::api::pipeline_layout layout{0};
  PipelineKind kind = PipelineKind::unknown;
  std::uint8_t reserved0[7] = {};
  base::Vector<ShaderEntry> shaders;
  base::Vector<std::uint32_t> replaced_at_create;  // subobject indices whose code a create hook changed
  shader::PipelineShaderDetails details;
  std::uint64_t generation = 0;
  StageIndexEntry stage_index[kStageSlots] = {};
  std::uint8_t initialized = 0;
  std::uint8_t reserved1[7] = {};
};
static_assert(sizeof(PipelineData) == 488);
static_assert(offsetof(PipelineData, pipeline) == 0);
static_assert(offsetof(PipelineData, device) == 8);
static_assert(offsetof(PipelineData, layout) == 16);
static_assert(offsetof(PipelineData, kind) == 24);
static_assert(offsetof(PipelineData, shaders) == 32);
static_assert(offsetof(PipelineData, replaced_at_create) == 56);
static_assert(offsetof(PipelineData, details) == 80);
static_assert(offsetof(PipelineData, details) + offsetof(shader::PipelineShaderDetails, destroyed) == 208);
static_assert(offsetof(PipelineData, details) + offsetof(shader::PipelineShaderDetails, destroy_count) == 336);
static_assert(offsetof(PipelineData, generation) == 344);
static_assert(offsetof(PipelineData, stage_index) == 352);
static_assert(offsetof(PipelineData, initialized) == 480);

// A bind provider's answer: a pipeline, or none.
struct OptionalPipeline {
  reshade::api::pipeline pipeline{0};
  std::uint8_t present = 0;
  std::uint8_t reserved[7] = {};
};
static_assert(sizeof(OptionalPipeline) == 16);
static_assert(offsetof(OptionalPipeline, present) == 8);

using InitPipelineHook = void (*)(PipelineData* record, std::uint32_t subobject_count,
                                  const reshade::api::pipeline_subobject* subobjects);
using BindPipelineObserver = void (*)(reshade::api::command_list* cmd_list, reshade::api::pipeline_stage stages,
                                      reshade::api::pipeline pipeline, PipelineKind kind);
using DestroyPipelineHook = void (*)(PipelineData* record);
// True when it changed the description.
using CreatePipelineHook = bool (*)(reshade::api::device* device, reshade::api::pipeline_layout layout,
                                    std::uint32_t subobject_count, reshade::api::pipeline_subobject* subobjects);
using PipelinesChangedHook = void (*)();
// `record` is null in the second pass, which runs without a lock.
using BindPipelineProvider = OptionalPipeline (*)(reshade::api::command_list* cmd_list,
                                                  reshade::api::pipeline_stage stages,
                                                  reshade::api::pipeline pipeline, PipelineKind kind,
                                                  PipelineData* record);

// The table's node: the 8-byte handle, then the record.
using PipelineTable = base::ShardedMap<std::uint64_t, PipelineData>;
static_assert(sizeof(PipelineTable::Table::node_type) == 496);
static_assert(offsetof(PipelineTable::Table::node_type, value) == 8);

// The store payload. Lists change only at attach and detach, without a lock; the option
// bytes are ORed in by every module that attaches.
struct PipelineStorePayload {
  PipelineTable pipelines;
  base::Vector<InitPipelineHook> on_init_pipeline;
  base::Vector<BindPipelineObserver> on_bind_pipeline;
  base::Vector<DestroyPipelineHook> on_destroy_pipeline;
  base::Vector<CreatePipelineHook> on_create_pipeline;
  base::Vector<PipelinesChangedHook> on_pipelines_changed;
  std::uint8_t hash_shaders = 0;
  std::uint8_t retain_destroyed = 0;
  std::uint8_t reserved0[6] = {};
  std::uint64_t generation_counter = 0;  // through std::atomic_ref
  base::Vector<BindPipelineProvider> bind_providers;
  std::uint8_t clone_subobjects = 0;
  std::uint8_t reserved1[31] = {};
};
static_assert(sizeof(PipelineStorePayload) == 1216);
static_assert(offsetof(PipelineStorePayload, pipelines) == 0);
static_assert(offsetof(PipelineStorePayload, on_init_pipeline) == 1024);
static_assert(offsetof(PipelineStorePayload, on_bind_pipeline) == 1048);
static_assert(offsetof(PipelineStorePayload, on_destroy_pipeline) == 1072);
static_assert(offsetof(PipelineStorePayload, on_create_pipeline) == 1096);
static_assert(offsetof(PipelineStorePayload, on_pipelines_changed) == 1120);
static_assert(offsetof(PipelineStorePayload, hash_shaders) == 1144);
static_assert(offsetof(PipelineStorePayload, retain_destroyed) == 1145);
static_assert(offsetof(PipelineStorePayload, generation_counter) == 1152);
static_assert(offsetof(PipelineStorePayload, bind_providers) == 1160);
static_assert(offsetof(PipelineStorePayload, clone_subobjects) == 1184);

// The shader subobject types that are hashed, in stage-slot order, with their stage bits.
struct ShaderStageRow {
  reshade::api::pipeline_subobject_type type;
  std::uint32_t stage;
};
inline constexpr ShaderStageRow kShaderStages[kStageSlots] = {
    {reshade::api::pipeline_subobject_type::vertex_shader, 0x8},
    {reshade::api::pipeline_subobject_type::hull_shader, 0x10},
    {reshade::api::pipeline_subobject_type::domain_shader, 0x20},
    {reshade::api::pipeline_subobject_type::geometry_shader, 0x40},
    {reshade::api::pipeline_subobject_type::pixel_shader, 0x80},
    {reshade::api::pipeline_subobject_type::compute_shader, 0x800},
    {reshade::api::pipeline_subobject_type::amplification_shader, 0x80000},
    {reshade::api::pipeline_subobject_type::mesh_shader, 0x100000},
};

// The kind that a description's subobject types make.
PipelineKind KindOf(std::uint32_t count, const reshade::api::pipeline_subobject* subobjects);

// Reason 1 attaches (once per module; a second attach only ORs the options in again), 0
// detaches; others do nothing.
void Attach(DWORD reason);
bool IsAttached();

// This module's options, ORed into the shared store when it attaches (and at once when it
// has joined already). Set by the utilities that need them, before they attach this one.
void EnableHashShaders();
void EnableCloneSubobjects();
void EnableRetainDestroyed();

// Adding lists a function once, in the shared list and (for the three kinds that decide
// which events this module wants) in this module's own list; removing drops every
// occurrence from both. The lists are edited whether or not PipelineUtil is attached here,
// so a module may withdraw its functions after the detach; only while it is attached do
// the subscriptions follow the change.
void SubscribeCreatePipeline(CreatePipelineHook hook, bool add);
void SubscribeBindPipeline(BindPipelineObserver observer, bool add);
void SubscribeBindProvider(BindPipelineProvider provider, bool add);
void SubscribeInitPipeline(InitPipelineHook hook, bool add);
void SubscribeDestroyPipeline(DestroyPipelineHook hook, bool add);
void SubscribePipelinesChanged(PipelinesChangedHook hook, bool add);

// Host handlers.
bool OnCreatePipeline(reshade::api::device* device, reshade::api::pipeline_layout layout, std::uint32_t count,
                      reshade::api::pipeline_subobject* subobjects);
void OnInitPipeline(reshade::api::device* device, reshade::api::pipeline_layout layout, std::uint32_t count,
                    const reshade::api::pipeline_subobject* subobjects, reshade::api::pipeline pipeline);
void OnBindPipeline(reshade::api::command_list* cmd_list, reshade::api::pipeline_stage stages,
                    reshade::api::pipeline pipeline);
void OnDestroyPipeline(reshade::api::device* device, reshade::api::pipeline pipeline);
void OnDestroyDevice(reshade::api::device* device);

// The shared payload once this module has joined the store, else null. Readers find a
// record under its shard's shared lock (PipelineTable::ShardOf).
PipelineStorePayload* Payload();

// Runs fn(const PipelineData&) on the pipeline's record while its shard is locked shared;
// false when there is none. Destroyed records that are kept are found too.
template <class Fn>
bool GetPipelineData(reshade::api::pipeline pipeline, Fn&& fn) {
  PipelineStorePayload* payload = Payload();
  if (payload == nullptr || pipeline.handle == 0) return false;
  return payload->pipelines.if_contains(pipeline.handle, fn);
}

}  // namespace talvex::utils::pipeline
