// Shader replacement: a registry, shared by every module of the framework in the process,
// from (device, CRC-32 of a game shader) to replacement code, and the replacement
// pipelines built from it. A game pipeline whose shader has runtime code gets a second
// pipeline, kept in its PipelineUtil record and bound in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_set>

#include "base/heap.h"
#include "base/sharded_map.h"
#include "host/api.h"
#include "platform/windows.h"
#include "utils/pipeline/pipeline.h"

namespace talvex::utils::shader {

// Registry key: device and shader hash.
struct ReplacementKey {
  reshade::api::device* device;
  std::uint32_t hash;
  std::uint32_t reserved;

  friend constexpr bool operator==(const ReplacementKey& a, const ReplacementKey& b) {
    return a.device == b.device && a.hash == b.hash;
  }
};
static_assert(sizeof(ReplacementKey) == 16);

// The key's hash before the map's own mix: FNV-1a over the device address's bytes (least
// significant first), then the shader hash folded in with the 64-bit multiply-shift steps.
constexpr std::uint64_t ReplacementKeyHashOf(std::uint64_t device, std::uint32_t hash) {
  constexpr std::uint64_t m = 0xc6a4a7935bd1e995ull;
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (int i = 0; i < 8; ++i) {
    h ^= (device >> (8 * i)) & 0xff;
    h *= 0x100000001b3ull;
  }
  std::uint64_t k = std::uint64_t{hash} * m;
  k ^= k >> 47;
  k *= m;
  h ^= k;
  h *= m;
  h += 0xe6546b64ull;
  return h;
}

struct ReplacementKeyHash {
  std::uint64_t operator()(const ReplacementKey& key) const {
    return base::Mix(ReplacementKeyHashOf(reinterpret_cast<std::uintptr_t>(key.device), key.hash));
  }
};

// Code the registering module keeps: never copied into the registry.
struct CodeSpan {
  const void* code = nullptr;
  std::uint64_t size = 0;
};
static_assert(sizeof(CodeSpan) == 16);

using ReplacementMap = base::ShardedMap<ReplacementKey, CodeSpan, ReplacementKeyHash>;
static_assert(sizeof(ReplacementMap) == 1024);
static_assert(sizeof(ReplacementMap::Table::node_type) == 32);

// A set of pipeline handles on the process heap, padded to the shared 64 bytes.
struct PipelineSet {
  std::unordered_set<std::uint64_t, std::hash<std::uint64_t>, std::equal_to<std::uint64_t>,
                     base::HeapAllocator<std::uint64_t>>
      handles;
  std::uint8_t reserved[64 - sizeof(handles)] = {};
};
static_assert(sizeof(PipelineSet) == 64);

using PipelinesByHash = base::ShardedMap<ReplacementKey, PipelineSet, ReplacementKeyHash>;
static_assert(sizeof(PipelinesByHash::Table::node_type) == 80);

// The store payload. The first two option bytes are ANDed over the modules that attach,
// the next three ORed.
struct ReplacementRegistry {
  ReplacementMap compile_time;
  ReplacementMap runtime;
  std::uint8_t replace_at_create = 1;
  std::uint8_t substitute_at_bind = 1;
  std::uint8_t defer_replacement = 0;
  std::uint8_t retain_pipeline_copies = 0;
  std::uint8_t track_pipelines_by_hash = 0;
  std::uint8_t reserved[59] = {};
  PipelinesByHash pipelines_by_hash;
};
static_assert(sizeof(ReplacementRegistry) == 3136);
static_assert(offsetof(ReplacementRegistry, compile_time) == 0);
static_assert(offsetof(ReplacementRegistry, runtime) == 1024);
static_assert(offsetof(ReplacementRegistry, replace_at_create) == 2048);
static_assert(offsetof(ReplacementRegistry, substitute_at_bind) == 2049);
static_assert(offsetof(ReplacementRegistry, defer_replacement) == 2050);
static_assert(offsetof(ReplacementRegistry, retain_pipeline_copies) == 2051);
static_assert(offsetof(ReplacementRegistry, track_pipelines_by_hash) == 2052);
static_assert(offsetof(ReplacementRegistry, pipelines_by_hash) == 2112);

// This module's replacement sources, copied into the registry for every new device.
using SourceMap = base::ShardedMap<std::uint32_t, CodeSpan>;
struct Sources {
  SourceMap compile_time;
  SourceMap runtime;
  std::map<std::uint32_t, std::unique_ptr<SourceMap>> api_compile_time;  // by device_api
  std::map<std::uint32_t, std::unique_ptr<SourceMap>> api_runtime;
};
Sources& ModuleSources();
// The per-API map, made on first use.
SourceMap& ApiSource(std::map<std::uint32_t, std::unique_ptr<SourceMap>>& maps, reshade::api::device_api api);

// Module options (this module leaves them as they start).
extern bool replace_at_create;
extern bool defer_replacement;
extern bool retain_pipeline_copies;
extern bool track_pipelines_by_hash;
// Cleared by the shader mod when a custom shader decides per command.
extern bool substitute_replacement_at_bind;

// Reason 1 attaches (a second one changes nothing in place), 0 detaches; others do nothing.
void Attach(DWORD reason);

// Host handlers.
void OnInitDevice(reshade::api::device* device);
void OnDestroyDevice(reshade::api::device* device);

// PipelineUtil hooks.
bool OnCreatePipeline(reshade::api::device* device, reshade::api::pipeline_layout layout, std::uint32_t count,
                      reshade::api::pipeline_subobject* subobjects);
void OnInitPipeline(pipeline::PipelineData* record, std::uint32_t count,
                    const reshade::api::pipeline_subobject* subobjects);
pipeline::OptionalPipeline ProvideReplacementPipeline(reshade::api::command_list* cmd_list,
                                                      reshade::api::pipeline_stage stages,
                                                      reshade::api::pipeline pipeline, pipeline::PipelineKind kind,
                                                      pipeline::PipelineData* record);
void OnDestroyPipeline(pipeline::PipelineData* record);

// True when the pipeline's replacement is settled and good; builds it first when it is not
// settled yet. Writes the replacement (possibly 0) and the stages it changes.
bool FindReplacementPipeline(reshade::api::pipeline pipeline, reshade::api::pipeline* out_replacement,
                             std::uint32_t* out_stages);
// The same; writes the replacement only when it is non-zero and changes one of `stages`.
bool FindReplacementPipelineForStages(reshade::api::pipeline pipeline, std::uint32_t stages,
                                      reshade::api::pipeline* out_replacement);

// The details of a pipeline, with its replacement built when the registry has runtime code
// for one of its shaders.
PipelineShaderDetails BuildPipelineShaderDetails(reshade::api::pipeline pipeline, reshade::api::device* device,
                                                 reshade::api::pipeline_layout layout,
                                                 const reshade::api::pipeline_subobject* subobjects,
                                                 std::uint32_t count, const base::Vector<pipeline::ShaderEntry>& shaders,
                                                 const base::Vector<std::uint32_t>& replaced_at_create);

// Puts code into a copied shader subobject: its own copy of the bytes, entry point "main"
// on Vulkan and none elsewhere.
void SetSubobjectCode(reshade::api::pipeline_subobject& subobject, CodeSpan code, reshade::api::device_api api);

// The shared payload once this module has joined, else null.
ReplacementRegistry* Registry();

}  // namespace talvex::utils::shader
