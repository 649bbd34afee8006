/*
 * Swaps registered replacement shaders into the game's pipelines by hash of their original code.
 * Compile-time code is patched into the description before the pipeline is created; runtime code
 * goes into a second pipeline, which the bind provider substitutes for the original. Attach joins
 * the registry shared between modules, OnInitDevice copies this module's sources into it, and
 * OnInitPipeline fills the details of each pipeline record it handles. What is not settled there
 * is settled later by Resolve, behind the two Find functions, and the outcome is stored in the
 * record for later calls. OnDestroyPipeline and OnDestroyDevice remove what was built or
 * registered.
 */
#include "utils/shader/shader.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "frame/crc32.h"
#include "frame/cross_addon.h"
#include "frame/host.h"
#include "frame/log.h"
#include "frame/log_text.h"
#include "utils/pipeline_layout/pipeline_layout.h"
#include "utils/state/state.h"

namespace talvex::utils::shader {

// These five switches are read by Attach, which merges them into the shared option bytes, so they
// have to be set before it runs.
bool replace_at_create = true;
// Takes precedence over replace_at_create: with it on, Attach leaves the create handler
// unsubscribed and BuildPipelineShaderDetails skips runtime code, leaving the work to Resolve.
bool defer_replacement = false;
bool retain_pipeline_copies = false;
// Needs the pipeline copies too, because OnInitPipeline indexes a pipeline only when
// details.shaders was filled, and that happens only with cloning on.
bool track_pipelines_by_hash = false;
bool substitute_replacement_at_bind = true;

namespace {

using reshade::addon_event;
using reshade::api::device_api;
using reshade::api::pipeline_subobject;
using reshade::api::shader_desc;
using pipeline::PipelineData;
using pipeline::ShaderEntry;
namespace cross_addon = utils::cross_addon;

cross_addon::SharedStore<ReplacementRegistry> store(cross_addon::kShaderStore);
// Guards against registering the handler twice, and tells a detach whether there is anything of
// this module to undo.
bool init_device_registered = false;

// The stage value of a bind that names no particular stages; ProvideReplacementPipeline narrows it
// by the pipeline's kind.
constexpr std::uint32_t kAllStages = 0x7FFFFFFF;
// A bind that shares no bit with this mask is passed over by ProvideReplacementPipeline.
constexpr std::uint32_t kShaderStageBits = 0x1808F8;

// Option bytes are written by other modules' attaches while handlers read them.
std::uint8_t LoadByte(const std::uint8_t& byte) {
  // atomic_ref needs a non-const object, hence the cast; the byte is only read. Relaxed order is
  // enough because each option stands alone and publishes no other data.
  return std::atomic_ref<std::uint8_t>(const_cast<std::uint8_t&>(byte)).load(std::memory_order_relaxed);
}
void StoreByte(std::uint8_t& byte, std::uint8_t value) {
  std::atomic_ref<std::uint8_t>(byte).store(value, std::memory_order_relaxed);
}

// Pads to eight digits, so 0x1f prints as 0x0000001f; the ten characters and the terminator fit
// the buffer.
std::string PrintHash(std::uint32_t hash) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08x", hash);
  return text;
}

std::uint64_t Address(const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

// Called from catch blocks and itself noexcept: an exception thrown while logging would end the
// process, so it is swallowed.
void LogFailure(const char* handler, const char* what) noexcept {
  try {
    Log(LogLevel::error) << "utils::shader::" << handler << "(" << what << ")";
  } catch (...) {
  }
}

bool DeferReplacement(const ReplacementRegistry& registry) {
  return LoadByte(registry.defer_replacement) != 0;
}
bool TrackByHash(const ReplacementRegistry& registry) {
  return LoadByte(registry.track_pipelines_by_hash) != 0;
}

// The layout replacement pipelines are made with.
reshade::api::pipeline_layout ReplacementLayout(reshade::api::pipeline_layout layout,
                                                reshade::api::pipeline_layout clone_layout,
                                                reshade::api::pipeline_layout injection_layout) {
  // A zero handle means the layout does not exist. The clone wins over the injection layout, and
  // the game's own layout is the last resort.
  if (clone_layout.handle != 0) return clone_layout;
  if (injection_layout.handle != 0) return injection_layout;
  return layout;
}

// Runtime code for (device, hash), looked up under the shard's shared lock.
bool FindRuntime(ReplacementRegistry& registry, reshade::api::device* device, std::uint32_t hash, CodeSpan* out) {
  // Leaves *out untouched when nothing is registered. What is copied is the pointer and size, not
  // the code bytes, so the registered code must outlive its use.
  const ReplacementKey key{device, hash, 0};
  return registry.runtime.if_contains(key, [&](const CodeSpan& code) { *out = code; });
}

// Emptying the vector after the release matters: PipelineShaderDetails releases its subobjects
// again in its destructor and must find none there.
void FreeCopy(base::Vector<pipeline_subobject>& copy) noexcept {
  pipeline::DestroySubobjects(copy.data(), copy.size());
  copy = {};
}

void Register(SourceMap& source, ReplacementMap& target, reshade::api::device* device, const char* kind) {
  // Collected first, so that no source shard is held while a registry shard is.
  std::vector<std::pair<std::uint32_t, CodeSpan>> entries;
  source.for_each([&](const std::uint32_t& hash, const CodeSpan& code) { entries.emplace_back(hash, code); });
  for (const auto& [hash, code] : entries) {
    const ReplacementKey key{device, hash, 0};
    bool inserted = false;
    target.WithShardExclusive(key, [&](ReplacementMap::Table& table) {
      // For a key already present, EmplaceHashed hands back the existing value with `made` false,
      // so the new code is assigned by hand. The last registration for a device and hash therefore
      // wins.
      auto [value, made] = table.EmplaceHashed(key, ReplacementMap::HashOf(key), code);
      if (!made) *value = code;
      inserted = made;
    });
    // Logged after the shard has been let go, with a warning when an earlier replacement was
    // overwritten.
    Log(inserted ? LogLevel::debug : LogLevel::warning)
        << "utils::shader::OnInitDevice(" << (inserted ? "Registered " : "Overwriting ") << kind
        << " replacement: " << PrintHash(hash) << ")";
  }
}

template <class Map>
void EraseDevice(Map& map, reshade::api::device* device) {
  // Keys are gathered first and erased afterwards, so the map is not changed while it is being
  // walked.
  std::vector<ReplacementKey> keys;
  map.for_each([&](const ReplacementKey& key, const auto&) {
    if (key.device == device) keys.push_back(key);
  });
  for (const ReplacementKey& key : keys) map.erase(key);
}

// One incarnation's state as FindReplacementPipeline reads it.
struct Snapshot {
  // Stays false when the record is marked destroyed, in which case Resolve gives up.
  bool live = false;
  // The outcome is already known, so nothing needs building and the fields from `device` down stay
  // empty.
  bool settled = false;
  reshade::api::pipeline replacement{0};
  std::uint32_t stages = 0;
  // Together with destroy_count this identifies the incarnation of the handle; Resolve compares
  // both before it stores a result, since a handle can be reused while the replacement is being
  // built.
  std::uint64_t generation = 0;
  std::uint64_t destroy_count = 0;
  reshade::api::device* device = nullptr;
  reshade::api::pipeline_layout layout{0};
  std::vector<ShaderEntry> shaders;
  // A deep copy owned by the snapshot, which Resolve must release with FreeCopy on success and
  // failure alike.
  base::Vector<pipeline_subobject> copy;
};

// No replaced stages counts as good, since the original is then the right pipeline. Stages 0x800
// with a zero handle is not good: a replacement is due but missing.
bool Good(reshade::api::pipeline replacement, std::uint32_t stages) { return stages == 0 || replacement.handle != 0; }

// Settles the pipeline's replacement, building it when needed. False when it is not good.
bool Resolve(reshade::api::pipeline pipeline, reshade::api::pipeline* out_replacement, std::uint32_t* out_stages) {
  // Works in three steps: snapshot the record, build the pipeline from the snapshot outside the
  // record callbacks, then store the result if the record is still the same one. Both out pointers
  // must be valid, and they may be written with zeros even when the result is false.
  ReplacementRegistry* registry = store.payload();
  if (pipeline.handle == 0 || registry == nullptr) return false;
  Snapshot s;
  const bool found = pipeline::GetPipelineData(pipeline, [&](const PipelineData& record) {
    const PipelineShaderDetails& d = record.details;
    if (d.destroyed != 0) return;
    s.live = true;
    s.generation = record.generation;
    s.destroy_count = d.destroy_count;
    // Settled with zero handle and zero stages, which Good accepts: the caller simply keeps the
    // original.
    if (d.no_replacement != 0) {
      s.settled = true;
      return;
    }
    if (d.resolved != 0) {
      s.settled = true;
      s.replacement = d.replacement;
      s.stages = d.replaced_stages;
      return;
    }
    // The details may not have been filled with a device yet, so the record's own device is the
    // fallback.
    s.device = d.device != nullptr ? d.device : record.device;
    s.layout = ReplacementLayout(record.layout, d.clone_layout, d.injection_layout);
    s.shaders.assign(record.shaders.begin(), record.shaders.end());
    if (!d.subobjects.empty())
      s.copy = pipeline::CloneSubobjects(d.subobjects.data(), static_cast<std::uint32_t>(d.subobjects.size()));
  });
  if (!found || !s.live) return false;
  if (s.settled) {
    *out_replacement = s.replacement;
    *out_stages = s.stages;
    return Good(s.replacement, s.stages);
  }

  std::uint32_t mask = 0;
  reshade::api::pipeline made{0};
  // Starts true so that a pipeline with no matching runtime code, or with no copy to build from,
  // is stored as settled with stage mask 0 instead of being examined at each bind.
  bool created = true;
  try {
    if (!s.copy.empty() && s.device != nullptr) {
      const device_api api = s.device->get_api();
      for (const ShaderEntry& entry : s.shaders) {
        CodeSpan code;
        // A stage without registered runtime code keeps the original code in the copy, so the new
        // pipeline mixes replaced and original stages.
        if (entry.subobject_index >= s.copy.size() || !FindRuntime(*registry, s.device, entry.hash, &code)) continue;
        SetSubobjectCode(s.copy[entry.subobject_index], code, api);
        mask |= entry.stage;
      }
    }
    if (mask != 0)
      created = s.device->create_pipeline(s.layout, static_cast<std::uint32_t>(s.copy.size()), s.copy.data(), &made);
  } catch (...) {
    // SetSubobjectCode can throw when memory runs out, and the copy would leak without this.
    FreeCopy(s.copy);
    throw;
  }
  FreeCopy(s.copy);
  // The record is left unresolved, with its stored copy intact, so a later call tries again.
  if (!created) return false;

  bool stored = false;
  bool good = false;
  reshade::api::pipeline result{0};
  std::uint32_t result_stages = 0;
  pipeline::PipelineStorePayload* payload = pipeline::Payload();
  if (payload != nullptr) {
    // The record is looked up afresh, because it may have been destroyed, reused or settled by
    // another thread during the build.
    payload->pipelines.modify_if(pipeline.handle, [&](PipelineData& record) {
      PipelineShaderDetails& d = record.details;
      // Leaves `stored` and `good` false, so the new pipeline is destroyed below and the caller is
      // told there is no result.
      if (d.destroyed != 0 || record.generation != s.generation || d.destroy_count != s.destroy_count) return;
      if (d.no_replacement != 0) {
        good = true;
      } else if (d.resolved != 0) {
        // Another thread settled it first. Its result is returned and the pipeline made here is
        // discarded, so one record never holds two replacements.
        result = d.replacement;
        result_stages = d.replaced_stages;
        good = Good(result, result_stages);
      } else {
        // From here the record owns the new pipeline, and OnDestroyPipeline destroys it together
        // with the original.
        d.replacement = made;
        d.replaced_stages = mask;
        d.resolved = 1;
        stored = true;
        result = made;
        result_stages = mask;
        good = true;
        // The copy kept for a retry has done its work, unless PipelineUtil keeps copies.
        if (LoadByte(payload->clone_subobjects) == 0) FreeCopy(d.subobjects);
      }
    });
  }
  // Destroys the surplus pipeline after the record callback has ended. A nonzero handle implies a
  // device, because the mask stays 0 without one.
  if (!stored && made.handle != 0) s.device->destroy_pipeline(made);
  *out_replacement = result;
  *out_stages = result_stages;
  return good;
}

}  // namespace

// A function-local static is built on first use, so sources can be added from static initialisers
// in other units, whatever order those run in.
Sources& ModuleSources() {
  static Sources sources;
  return sources;
}

SourceMap& ApiSource(std::map<std::uint32_t, std::unique_ptr<SourceMap>>& maps, device_api api) {
  // Indexing inserts an empty pointer for an API seen for the first time, and the map is then made
  // in place. Even a mere lookup leaves an empty map behind, but callers always get a valid
  // reference.
  std::unique_ptr<SourceMap>& map = maps[static_cast<std::uint32_t>(api)];
  if (map == nullptr) map = std::make_unique<SourceMap>();
  return *map;
}

// Can be null, which is why the handlers here check the payload before using it.
ReplacementRegistry* Registry() { return store.payload(); }

void Attach(DWORD reason) {
  if (reason == DLL_PROCESS_ATTACH) {
    // 1. The options this utility needs of PipelineUtil.
    const bool copies = defer_replacement || retain_pipeline_copies || track_pipelines_by_hash;
    // The options are enabled before PipelineUtil is attached below.
    pipeline::EnableHashShaders();
    if (copies) {
      pipeline::EnableCloneSubobjects();
      pipeline::EnableRetainDestroyed();
    }
    // 2. The utilities it reads.
    pipeline::Attach(DLL_PROCESS_ATTACH);
    pipeline_layout::Attach(DLL_PROCESS_ATTACH);
    // Set before the state utility attaches.
    state::track_bound_pipelines = 1;
    state::Attach(DLL_PROCESS_ATTACH);
    // 3. The registry and this module's option bytes.
    store.Join();
    ReplacementRegistry* registry = store.payload();
    if (registry != nullptr) {
      // Each option moves in one direction only: a module can clear the first two bytes and set
      // the other three, but never undoes another module's choice. If one module turns off
      // replacement at creation, it is off for all that share the registry.
      if (!replace_at_create) StoreByte(registry->replace_at_create, 0);
      if (!substitute_replacement_at_bind) StoreByte(registry->substitute_at_bind, 0);
      if (defer_replacement) StoreByte(registry->defer_replacement, 1);
      if (retain_pipeline_copies) StoreByte(registry->retain_pipeline_copies, 1);
      // Deferring implies tracking by hash, even when this module did not ask for tracking.
      if (track_pipelines_by_hash || defer_replacement) StoreByte(registry->track_pipelines_by_hash, 1);
      cross_addon::ReconcileRegistrations(store.control());
      // 4. Another module's options may need copies too.
      if (LoadByte(registry->defer_replacement) != 0 || LoadByte(registry->retain_pipeline_copies) != 0 ||
          LoadByte(registry->track_pipelines_by_hash) != 0) {
        pipeline::EnableCloneSubobjects();
        pipeline::EnableRetainDestroyed();
      }
    }
    // 5-9.
    store.Join();
    store.Subscribe<addon_event::destroy_device>(&OnDestroyDevice, true);
    // Decided from the shared bytes rather than this module's switches, so the choices other
    // modules have already made count too.
    const bool at_create =
        registry != nullptr && LoadByte(registry->replace_at_create) != 0 && LoadByte(registry->defer_replacement) == 0;
    // Called with false as well, which leaves this handler unsubscribed when creation-time
    // replacement is off or deferred.
    pipeline::SubscribeCreatePipeline(&OnCreatePipeline, at_create);
    pipeline::SubscribeInitPipeline(&OnInitPipeline, true);
    if (registry != nullptr && LoadByte(registry->substitute_at_bind) != 0) {
      // Listing the provider subscribes PipelineUtil's bind handler.
      pipeline::SubscribeBindProvider(&ProvideReplacementPipeline, true);
    }
    pipeline::SubscribeDestroyPipeline(&OnDestroyPipeline, true);
    // 10. Every module registers its own init_device handler: each copies its own sources.
    if (!init_device_registered) {
      Log(LogLevel::info) << "utils::shader attached.";
      frame::RegisterEvent<addon_event::init_device>(&OnInitDevice);
      init_device_registered = true;
    }
  } else if (reason == DLL_PROCESS_DETACH) {
    // Nothing was attached by this module, so a stray detach must not release the utilities.
    if (!init_device_registered && store.participant() == nullptr) return;
    // The callbacks are withdrawn before the store is left, since they read its payload.
    pipeline::SubscribeCreatePipeline(&OnCreatePipeline, false);
    pipeline::SubscribeInitPipeline(&OnInitPipeline, false);
    pipeline::SubscribeBindProvider(&ProvideReplacementPipeline, false);
    pipeline::SubscribeDestroyPipeline(&OnDestroyPipeline, false);
    store.Leave({cross_addon::HandlerOf<addon_event::destroy_device>(&OnDestroyDevice)});
    // The utilities are detached in the reverse of the order in which they were attached.
    state::Attach(DLL_PROCESS_DETACH);
    pipeline_layout::Attach(DLL_PROCESS_DETACH);
    pipeline::Attach(DLL_PROCESS_DETACH);
    if (init_device_registered) {
      frame::UnregisterEvent<addon_event::init_device>(&OnInitDevice);
      init_device_registered = false;
    }
  }
}

void OnInitDevice(reshade::api::device* device) {
  if (device == nullptr) return;
  // Failures are logged and go no further, so no exception escapes into the host.
  try {
    ReplacementRegistry* registry = store.payload();
    if (registry == nullptr) return;
    const device_api api = device->get_api();
    Log(LogLevel::debug) << "utils::shader::OnInitDevice(Hooking device: " << Address(device) << ", api: " << api
                         << ")";
    Sources& sources = ModuleSources();
    // Order matters: the API-specific maps come after the general ones and overwrite them. If both
    // hold hash 0x1f, the entry for this device's API is the one that stays.
    Register(sources.compile_time, registry->compile_time, device, "compile-time");
    Register(sources.runtime, registry->runtime, device, "runtime");
    Register(ApiSource(sources.api_compile_time, api), registry->compile_time, device, "API-based compile-time");
    Register(ApiSource(sources.api_runtime, api), registry->runtime, device, "API-based runtime");
  } catch (const std::exception& e) {
    LogFailure("OnInitDevice", e.what());
  } catch (...) {
    LogFailure("OnInitDevice", "unknown exception");
  }
}

void OnDestroyDevice(reshade::api::device* device) {
  try {
    Log(LogLevel::info) << "utils::shader::OnDestroyDevice(" << Address(device) << ")";
    ReplacementRegistry* registry = store.payload();
    if (registry == nullptr) return;
    // The maps are keyed by device address. Entries left behind would be found by a later device
    // that happens to be created at the same address.
    EraseDevice(registry->compile_time, device);
    EraseDevice(registry->runtime, device);
    EraseDevice(registry->pipelines_by_hash, device);
  } catch (const std::exception& e) {
    LogFailure("OnDestroyDevice", e.what());
  } catch (...) {
    LogFailure("OnDestroyDevice", "unknown exception");
  }
}

// Edits the game's description in place and returns true if at least one shader was changed. With
// two shaders of which one is registered, only that one is altered and the result is still true.
bool OnCreatePipeline(reshade::api::device* device, reshade::api::pipeline_layout, std::uint32_t count,
                      pipeline_subobject* subobjects) {
  ReplacementRegistry* registry = store.payload();
  if (registry == nullptr || subobjects == nullptr || device == nullptr) return false;
  // Checked on each call as well as at subscription, because another module may change these bytes
  // after this one has attached.
  if (LoadByte(registry->replace_at_create) == 0 || DeferReplacement(*registry)) return false;
  bool replaced = false;
  const bool vulkan = device->get_api() == device_api::vulkan;
  for (std::uint32_t i = 0; i < count; ++i) {
    bool shader = false;
    // Only the types listed in kShaderStages carry a shader_desc; casting the data of another type
    // would read unrelated memory.
    for (const pipeline::ShaderStageRow& row : pipeline::kShaderStages) shader = shader || row.type == subobjects[i].type;
    if (!shader || subobjects[i].data == nullptr) continue;
    auto* desc = static_cast<shader_desc*>(subobjects[i].data);
    if (desc->code == nullptr || desc->code_size == 0) continue;
    // The hash is taken from the code as passed in, before the lines below overwrite the pointer
    // and size.
    const std::uint32_t h = ComputeCrc32(desc->code, static_cast<std::size_t>(desc->code_size));
    CodeSpan code;
    const bool found =
        registry->compile_time.if_contains(ReplacementKey{device, h, 0}, [&](const CodeSpan& c) { code = c; });
    // An empty replacement is ignored and the original shader is kept.
    if (!found || code.size == 0) continue;
    // The description now points at the registered bytes without copying them, so they must stay
    // valid while the pipeline is created.
    desc->code = code.code;
    desc->code_size = code.size;
    // Vulkan selects the entry point by name, so the replacement must define `main`; for the other
    // APIs no name is passed.
    desc->entry_point = vulkan ? "main" : nullptr;
    replaced = true;
    char at[24];
    std::snprintf(at, sizeof(at), "%016llX", static_cast<unsigned long long>(Address(code.code)));
    Log(LogLevel::info) << "utils::shader::OnCreatePipeline(replacing " << PrintHash(h) << " with " << code.size
                        << " bytes " << " at " << at << ")";
  }
  return replaced;
}

// For deep copies only: the old entry point and code are released to the heap, which must never
// happen to memory the game owns. Replaces both with fresh allocations that FreeCopy can release
// later.
void SetSubobjectCode(pipeline_subobject& subobject, CodeSpan code, device_api api) {
  if (subobject.data == nullptr) return;
  auto* desc = static_cast<shader_desc*>(subobject.data);
  base::HeapRelease(const_cast<char*>(desc->entry_point));
  // Cleared before the next allocation, so that if it throws, the cleanup of the copy does not
  // release the old text a second time.
  desc->entry_point = nullptr;
  if (api == device_api::vulkan) {
    // Four letters and the terminator.
    void* text = base::TryHeapAllocate(5);
    if (text == nullptr) throw std::bad_alloc();
    std::memcpy(text, "main", 5);
    desc->entry_point = static_cast<const char*>(text);
  }
  if (desc->code_size != 0) base::HeapRelease(const_cast<void*>(desc->code));
  // Cleared for the same reason as the entry point: the old bytes are gone and a failed allocation
  // must not leave a dangling pointer.
  desc->code = nullptr;
  desc->code_size = code.size;
  if (code.size != 0) {
    void* bytes = base::TryHeapAllocate(static_cast<std::size_t>(code.size));
    if (bytes == nullptr) {
      // Keeps size and pointer in agreement, with null code of size 0, so the half-edited
      // description can still be destroyed before the exception reaches the caller.
      desc->code_size = 0;
      throw std::bad_alloc();
    }
    std::memcpy(bytes, code.code, static_cast<std::size_t>(code.size));
    desc->code = bytes;
  }
}

// Builds the details as a separate value and leaves the record alone, so an exception part-way
// leaves the record as it was. Layout data is copied first, because the injection layouts decide
// which layout the replacement is created with.
PipelineShaderDetails BuildPipelineShaderDetails(reshade::api::pipeline pipeline, reshade::api::device* device,
                                                 reshade::api::pipeline_layout layout,
                                                 const pipeline_subobject* subobjects, std::uint32_t count,
                                                 const base::Vector<ShaderEntry>& shaders,
                                                 const base::Vector<std::uint32_t>& replaced_at_create) {
  PipelineShaderDetails d;
  d.pipeline = pipeline;
  d.device = device;
  d.layout = layout;
  if (layout.handle != 0) {
    if (pipeline_layout::LayoutTable* layouts = pipeline_layout::Table()) {
      layouts->if_contains(layout.handle, [&](const pipeline_layout::PipelineLayoutData& data) {
        d.clone_layout = data.clone_layout;
        d.injection_layout = data.injection_layout;
        d.injection_index = data.injection_index;
        d.cbv_index = data.cbv_index;
        d.injection_offset = data.injection_offset;
        // The index is -1 when there is no injection parameter. In that case, or when it is past
        // the end, push_constant_stages keeps its default.
        if (data.injection_index >= 0 && static_cast<std::size_t>(data.injection_index) < data.params.size()) {
          const reshade::api::pipeline_layout_param& param = data.params[data.injection_index];
          // The parameter is a union, so the push constant range may be read only after its type
          // has been checked.
          if (param.type == reshade::api::pipeline_layout_param_type::push_constants)
            d.push_constant_stages = static_cast<std::uint32_t>(param.push_constants.visibility);
        }
        data.descriptor_locations.for_each(
            [&](const pipeline_layout::DescriptorLocationKey& key, const pipeline_layout::DescriptorLocation& at) {
              // Translates entries of the layout utility's key and location types into this
              // module's own fixed-layout ones.
              d.descriptor_locations[{key.type, key.register_index, key.register_space}] = {at.param_index,
                                                                                            at.binding};
            });
      });
    }
  }

  ReplacementRegistry* registry = store.payload();
  const device_api api = device != nullptr ? device->get_api() : device_api{};
  const bool vulkan = api == device_api::vulkan;
  // Cloned at the first shader that has runtime code and then shared by all stages, so a pipeline
  // with nothing to replace costs no copy.
  base::Vector<pipeline_subobject> pending;
  bool have_pending = false;
  try {
    for (const ShaderEntry& entry : shaders) {
      // Guards the indexing below, since the entries are kept apart from the subobject array.
      if (entry.subobject_index >= count || subobjects == nullptr) continue;
      const pipeline_subobject& subobject = subobjects[entry.subobject_index];
      const auto* desc = static_cast<const shader_desc*>(subobject.data);
      const auto stage = static_cast<reshade::api::pipeline_stage>(entry.stage);
      // A stage without code has nothing to replace; it is logged and skipped.
      if (desc == nullptr || desc->code_size == 0) {
        auto line = Log(LogLevel::debug);
        line << "utils::shader::PipelineShaderDetails(" << "Pipeline: " << PrintHandle(pipeline.handle)
             << ", Index: " << entry.subobject_index << ", Type: " << subobject.type << ", Stage: " << stage;
        if (vulkan) line << ", Entry Point: " << (desc != nullptr && desc->entry_point ? desc->entry_point : "");
        line << ", Count: " << subobject.count << ", Code Size: " << 0 << ", Code: (empty)" << ")";
        continue;
      }
      bool at_create = false;
      for (std::uint32_t index : replaced_at_create) at_create = at_create || index == entry.subobject_index;
      if (at_create) {
        // The original pipeline already contains the replacement code. Marking it resolved with no
        // replaced stages makes binds keep it.
        d.resolved = 1;
      } else if (registry != nullptr) {
        const ReplacementKey key{device, entry.hash, 0};
        registry->runtime.if_contains(key, [&](const CodeSpan& code) {
          // Nothing is cloned, so the details stay unresolved and Resolve builds the pipeline when
          // it is first asked for.
          if (DeferReplacement(*registry)) return;
          if (!have_pending) {
            pending = pipeline::CloneSubobjects(subobjects, count);
            have_pending = true;
          }
          Log(LogLevel::debug) << "utils::shader::BuildReplacementPipeline(Replacing " << PrintHash(entry.hash) << ")";
          SetSubobjectCode(pending[entry.subobject_index], code, api);
          // Collects the stages the new pipeline covers; a bind is redirected only if it touches
          // one of them.
          d.replaced_stages |= entry.stage;
        });
      }
      if (have_pending)
        Log(LogLevel::debug) << "utils::shader::PipelineShaderDetails(" << "Replacing pipeline for "
                             << PrintHash(entry.hash) << ", pipeline: " << PrintHandle(pipeline.handle)
                             << ", index: " << entry.subobject_index << ", type: " << subobject.type
                             << ", stage: " << stage << ")";
    }
  } catch (...) {
    FreeCopy(pending);
    throw;
  }
  // `resolved` keeps the value from the loop: 1 after a replacement at creation, otherwise 0, so
  // Resolve looks again later and finds runtime code registered in the meantime if a copy was
  // kept.
  if (!have_pending) {
    d.replacement = {0};
    d.replaced_stages = 0;
    return d;
  }
  reshade::api::pipeline made{0};
  const bool created =
      device != nullptr && device->create_pipeline(ReplacementLayout(layout, d.clone_layout, d.injection_layout),
                                                   count, pending.data(), &made);
  // The description is needed only during creation, so it is released whatever the outcome.
  FreeCopy(pending);
  if (created) {
    d.replacement = made;
    d.resolved = 1;
  } else {
    Log(LogLevel::error) << "utils::shader::PipelineShaderDetails(Failed to replace pipeline" << ")";
    d.replacement = {0};
    // Drops the stages gathered in the loop, so the mask does not claim a replacement that was
    // never made.
    d.replaced_stages = 0;
    // Kept for the retry at the next bind or draw: without it the lazy path would settle
    // the pipeline without its replacement.
    if (subobjects != nullptr && count != 0) d.subobjects = pipeline::CloneSubobjects(subobjects, count);
  }
  return d;
}

void OnInitPipeline(PipelineData* record, std::uint32_t count, const pipeline_subobject* subobjects) {
  // The record is shared between modules; only the leader fills it, so the replacement is not
  // built once per module.
  if (!store.IsLeader() || record == nullptr || record->pipeline.handle == 0) return;
  PipelineShaderDetails d = BuildPipelineShaderDetails(record->pipeline, record->device, record->layout, subobjects,
                                                       count, record->shaders, record->replaced_at_create);
  pipeline::PipelineStorePayload* payload = pipeline::Payload();
  if (payload != nullptr && LoadByte(payload->clone_subobjects) != 0 && count != 0) {
    // A failed build may already have left a copy here, which would leak if it were simply
    // overwritten.
    FreeCopy(d.subobjects);
    d.subobjects = pipeline::CloneSubobjects(subobjects, count);
    d.shaders.assign(record->shaders.begin(), record->shaders.end());
  }
  // Kept across a re-initialisation of the same handle.
  d.destroy_count = record->details.destroy_count;
  // Move assignment releases the previous deep copy before it takes over the new one.
  record->details = std::move(d);
  ReplacementRegistry* registry = store.payload();
  if (registry != nullptr && TrackByHash(*registry) && !record->details.shaders.empty()) {
    for (const ShaderEntry& entry : record->shaders) {
      const ReplacementKey key{record->device, entry.hash, 0};
      registry->pipelines_by_hash.WithShardExclusive(key, [&](PipelinesByHash::Table& table) {
        // Finds the set for this device and hash or creates an empty one. Two pipelines using the
        // same shader end up in one set.
        auto [set, made] = table.EmplaceHashed(key, PipelinesByHash::HashOf(key));
        (void)made;
        set->handles.insert(record->pipeline.handle);
      });
    }
  }
}

// Answers which pipeline to bind instead. A zero handle means no substitution, and the second
// field is 0 only when a supplied record still lacks a usable result.
pipeline::OptionalPipeline ProvideReplacementPipeline(reshade::api::command_list*, reshade::api::pipeline_stage stages,
                                                      reshade::api::pipeline pipeline, pipeline::PipelineKind kind,
                                                      PipelineData* record) {
  const pipeline::OptionalPipeline none{{0}, 1, {}};
  ReplacementRegistry* registry = store.payload();
  if (!store.IsLeader() || registry == nullptr || LoadByte(registry->substitute_at_bind) != 1 || pipeline.handle == 0)
    return none;
  auto bits = static_cast<std::uint32_t>(stages);
  // A bind for all stages is narrowed to those of the pipeline's kind; without a known kind
  // nothing is substituted.
  if (bits == kAllStages) {
    if (kind == pipeline::PipelineKind::graphics)
      bits = 0x1807FE;
    else if (kind == pipeline::PipelineKind::compute)
      bits = 0x800;
    else
      return none;
  } else if ((bits & kShaderStageBits) == 0) {
    return none;
  }
  // With a record at hand the answer comes straight from its fields, and nothing is looked up or
  // created.
  if (record != nullptr) {
    const PipelineShaderDetails& d = record->details;
    if (d.destroyed != 0 || d.no_replacement != 0) return none;
    // Not settled yet, or settled without the pipeline its stages call for.
    if (d.resolved == 0 || (d.replaced_stages != 0 && d.replacement.handle == 0)) return {{0}, 0, {}};
    // With replaced_stages 0x80, a graphics bind (0x1807FE & 0x80 is nonzero) gets the
    // replacement, while a compute bind (0x800 & 0x80 is 0) gets a zero handle.
    return {(bits & d.replaced_stages) != 0 ? d.replacement : reshade::api::pipeline{0}, 1, {}};
  }
  reshade::api::pipeline replacement{0};
  // Without a record the pipeline is resolved by handle, which may create the replacement during
  // this call.
  if (!FindReplacementPipelineForStages(pipeline, bits, &replacement)) return none;
  return {replacement, 1, {}};
}

void OnDestroyPipeline(PipelineData* record) {
  if (!store.IsLeader() || record == nullptr) return;
  ReplacementRegistry* registry = store.payload();
  if (registry != nullptr && TrackByHash(*registry)) {
    for (const ShaderEntry& entry : record->shaders) {
      const ReplacementKey key{record->device, entry.hash, 0};
      // A cheap test first, so that pipelines that were never indexed do not take the shard
      // exclusively.
      if (!registry->pipelines_by_hash.contains(key)) continue;
      registry->pipelines_by_hash.WithShardExclusive(key, [&](PipelinesByHash::Table& table) {
        const std::uint64_t h = PipelinesByHash::HashOf(key);
        // Looked up again under the exclusive lock, because the set may have been erased since the
        // test above.
        PipelineSet* set = table.FindHashed(key, h);
        if (set == nullptr) return;
        set->handles.erase(record->pipeline.handle);
        // Empty sets are removed, so the index does not grow with shaders that are no longer in
        // use.
        if (set->handles.empty()) table.EraseHashed(key, h);
      });
    }
  }
  if (record->details.replacement.handle != 0 && record->device != nullptr) {
    record->device->destroy_pipeline(record->details.replacement);
    // Zeroed so that the handle can be neither bound nor destroyed again through this record.
    record->details.replacement = {0};
  }
}

// Either out pointer may be null, and both are written only on success. Success with a zero handle
// and zero stages means the original needs no replacement.
bool FindReplacementPipeline(reshade::api::pipeline pipeline, reshade::api::pipeline* out_replacement,
                             std::uint32_t* out_stages) {
  reshade::api::pipeline replacement{0};
  std::uint32_t stages = 0;
  const bool good = Resolve(pipeline, &replacement, &stages);
  if (good) {
    if (out_replacement != nullptr) *out_replacement = replacement;
    if (out_stages != nullptr) *out_stages = stages;
  }
  return good;
}

// The result tells whether the pipeline is settled, not whether these stages are replaced. When
// they are not, it returns true and leaves *out_replacement alone, so callers should set it to
// zero first, as ProvideReplacementPipeline does.
bool FindReplacementPipelineForStages(reshade::api::pipeline pipeline, std::uint32_t stages,
                                      reshade::api::pipeline* out_replacement) {
  reshade::api::pipeline replacement{0};
  std::uint32_t mask = 0;
  const bool good = Resolve(pipeline, &replacement, &mask);
  if (good && replacement.handle != 0 && (mask & stages) != 0 && out_replacement != nullptr)
    *out_replacement = replacement;
  return good;
}

}  // namespace talvex::utils::shader
