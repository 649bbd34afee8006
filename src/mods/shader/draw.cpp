// Draw-time injection: at every draw or dispatch whose pipeline has a custom shader, the
// settings constants go into the slot the planner injected, the replacement (or the
// selected pipeline) is bound and the custom shader's views are pushed.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "base/thread_block.h"
#include "frame/log.h"
#include "frame/log_text.h"
#include "mods/shader/device_data.h"
#include "mods/shader/injection.h"
#include <cstring>
#include <mutex>
#include <cstdio>
#include <string>
#include "mods/shader/shader.h"
#include "platform/windows.h"
#include "utils/command_action/command_action.h"
#include "utils/descriptor_table/descriptor_table.h"
#include "utils/pipeline/pipeline.h"
#include "utils/pipeline_layout/pipeline_layout.h"
#include "utils/resource/resource.h"
#include "utils/shader/shader.h"
#include "utils/state/state.h"
#include "utils/swapchain/swapchain.h"

namespace talvex::mods::shader {

namespace {

using reshade::api::buffer_range;
using reshade::api::command_list;
using reshade::api::descriptor_table;
using reshade::api::descriptor_table_update;
using reshade::api::descriptor_type;
using reshade::api::device_api;
using reshade::api::pipeline_layout;
using reshade::api::pipeline_layout_param;
using reshade::api::pipeline_layout_param_type;
using reshade::api::resource_view;
using reshade::api::shader_stage;
using utils::command_action::ActionPart;
using utils::command_action::CommandActionResult;
using utils::shader::PipelineShaderDetails;
namespace ca = utils::command_action;

constexpr std::uint32_t kComputeStage = 0x800;  // pipeline_stage::compute_shader
// The graphics mask holds 0x1 to 0x10, 0x40 and 0x80. It leaves out 0x20, the bit in kCompute, so
// a push made for a draw never reaches the compute side.
constexpr std::uint32_t kAllGraphics = 0xDF;
constexpr std::uint32_t kCompute = 0x20;
// Stands in for the recorded stage mask on Vulkan pushes while tracked_layout_mode is on.
constexpr std::uint32_t kAllStages = 0x7FFFFFFF;
// The starting range of each view update. Its null buffer handle is passed on unused for bindings
// that carry a view instead of a range.
constexpr buffer_range kViewRange{{0}, 0, UINT64_MAX};

// A captured state with the constant-buffer slot it guards.
struct GuardedSnapshot {
  // Captured before the settings are pushed, so it still describes what the game had bound.
  utils::state::Snapshot snapshot;
  // The layout's cbv_index at the time of capture, which RestoreSnapshotConstantBuffer uses as the
  // slot to put back.
  std::int32_t slot;
};

// What one action leaves to be done after its command. The entry's address travels as after_data
// to RunAfterDraw and to the Finish functions, so the entry must not move or go away before its
// cleanup has run.
struct PendingEntry {
  // Points at the callable inside the CustomShader, not at a copy: that shader has to stay in
  // place until the command is finished.
  const std::function<void(command_list*)>* after_draw = nullptr;
  std::vector<GuardedSnapshot> snapshots;
};

// The outcome of ApplyCustomShader. Its early returns hand back what was gathered so far: when
// allow_replace refuses, for example, after_draw is already set and still runs.
struct Decision {
  bool skip = false;
  const std::function<void(command_list*)>* after_draw = nullptr;
  std::vector<GuardedSnapshot> snapshots;
};

// One view binding resolved to its place in the injection layout. The type decides which of the
// last two fields counts: range for a constant buffer, view for the rest.
struct ViewUpdate {
  std::uint32_t param;
  std::uint32_t binding;
  descriptor_type type;
  resource_view view;
  buffer_range range;
};

// One command kind's scratch: reused for every command, it only grows.
struct KindScratch {
  std::vector<ViewUpdate> updates;
  // The views and ranges of one run of neighbouring bindings. An update takes a pointer to
  // consecutive descriptors, so they are copied out of the update records into plain arrays.
  std::vector<resource_view> views;
  std::vector<buffer_range> ranges;
};

struct ThreadScratch {
  KindScratch kinds[ca::kActionKinds];
  // A deque, because adding at its end leaves the addresses of existing elements valid. A vector
  // could move them when it grows, and the after_data of an earlier action would then dangle.
  std::deque<PendingEntry> pending;
  // The invocation the pending entries belong to; CommandAction empties the deque when a different
  // number arrives.
  std::uint64_t pending_invocation = 0;
  // The last layout's injected count, valid while the planner's generation stays.
  std::uint64_t count_layout = 0;
  std::uint64_t count_generation = 0;
  // The count as InjectedConstantCount returned it. Zero is cached too, and sends PushCount on to
  // the layout record each time.
  std::uint32_t count = 0;
};

// One per thread (base::ThreadBlock): the module may go while game threads live on.
inline ThreadScratch& Scratch() { return base::ThreadBlock<ThreadScratch>::Get(); }

// Turns an action bit into an index for ThreadScratch::kinds. The fallback index 4 serves
// kDispatchMesh, the remaining bit the trampolines use, so kActionKinds must be at least 5.
std::size_t KindIndex(std::uint32_t bit) {
  switch (bit) {
    case ca::kDraw:
      return 0;
    case ca::kDrawIndexed:
      return 1;
    case ca::kDispatch:
      return 2;
    case ca::kDrawOrDispatchIndirect:
      return 3;
    default:
      return 4;
  }
}

// Pads to eight digits: 0x1a2b becomes 0x00001a2b. The result is ten characters and a terminator,
// which fits the buffer of 16.
std::string Hash8(std::uint32_t hash) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08x", hash);
  return text;
}

// Whether an indirect command is a compute one: by its type, or for an unknown type by
// the bound compute pipeline the dispatcher found.
bool IndirectIsCompute(const void* context) {
  // The cast holds only for the indirect command's context, so callers must know the kind first:
  // IsComputeCommand tests the bit, and FinishIndirectAction is set as cleanup for that kind
  // alone.
  const auto& c = *static_cast<const ca::DrawOrDispatchIndirectContext*>(context);
  switch (c.type) {
    case reshade::api::indirect_command::dispatch:
    case reshade::api::indirect_command::dispatch_rays:
      return true;
    case reshade::api::indirect_command::unknown:
      return c.is_dispatch != 0;
    default:
      return false;
  }
}

bool IsComputeCommand(const void* context, std::uint32_t bit) {
  if (bit == ca::kDispatch) return true;
  if (bit == ca::kDrawOrDispatchIndirect) return IndirectIsCompute(context);
  return false;
}

// Returns a reference so that CommandAction can store a looked-up state in the context itself,
// where a later action on the same context finds it present.
ca::SwapchainState& SwapchainStateOf(void* context, std::uint32_t bit) {
  switch (bit) {
    case ca::kDrawIndexed:
      return static_cast<ca::DrawIndexedContext*>(context)->swapchain_state;
    case ca::kDrawOrDispatchIndirect:
      return static_cast<ca::DrawOrDispatchIndirectContext*>(context)->swapchain_state;
    default:
      return static_cast<ca::DrawContext*>(context)->swapchain_state;
  }
}

}  // namespace

// --- The parts the Parts name -------------------------------------------------------------

void RestoreSnapshotConstantBuffer(const utils::state::Snapshot& snapshot, std::int32_t slot, bool compute) {
  // Direct3D 10 and 11 have 14 constant-buffer slots per stage, 0 to 13. A negative slot means
  // there is nothing to restore.
  if (slot < 0 || slot >= 14 || snapshot.command_list == nullptr) return;
  // The index of the variant's active alternative; it must agree with the std::get calls below,
  // which throw on a mismatch.
  const std::uint32_t index = snapshot.index();
  if (index != 1 && index != 2) return;  // d3d10, d3d11
  // Direct3D 10 has no compute stage here, just as the loop below passes over hull and domain for
  // it.
  if (index == 1 && compute) return;
  const utils::state::CommonState& common = index == 1 ? std::get<utils::state::D3D10State>(snapshot.body).common
                                                       : std::get<utils::state::D3D11State>(snapshot.body).common;
  const utils::state::StageDescriptorMaps* maps = common.descriptor_maps();
  if (maps == nullptr) return;
  // Sets in the order vertex, hull, domain, geometry, pixel, compute.
  constexpr std::uint32_t kStages[6] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20};
  for (std::uint32_t s = 0; s < 6; ++s) {
    // Restores one side only. For a dispatch just set 5 passes; for a draw sets 0 to 4 do, so the
    // compute bindings stay untouched.
    if ((s == 5) != compute) continue;
    if (index == 1 && (s == 1 || s == 2)) continue;
    const auto& buffers = maps->sets[s].constant_buffers;
    // A stage with no recorded buffer in this slot is passed over, and nothing is pushed to it.
    if (!buffers.Test(static_cast<std::uint64_t>(slot))) continue;
    const buffer_range range = buffers.slots[slot];
    // The slot number itself is the binding, with an empty layout and parameter 0. The update
    // points at the local range, which therefore has to live until the push below returns.
    descriptor_table_update update{{0}, static_cast<std::uint32_t>(slot), 0, 1, descriptor_type::constant_buffer, &range};
    snapshot.command_list->push_descriptors(static_cast<shader_stage>(kStages[s]), {0}, 0, update);
  }
}

void PushInjectionConstants(command_list* cmd_list, pipeline_layout layout, std::uint32_t param, bool compute,
                            std::span<const float> values, std::uint32_t first, float* target, float marker,
                            std::uint32_t vulkan_stages) {
  // Written before the push on purpose: when target lies inside values, the shader sees the marker
  // of this very draw and not that of the previous one.
  if (target != nullptr) *target = marker;
  const device_api api = cmd_list->get_device()->get_api();
  // Direct3D 9 narrows the mask to the pixel stage, and Vulkan takes the caller's mask in place of
  // the draw or dispatch one.
  std::uint32_t stages = compute ? kCompute : kAllGraphics;
  if (api == device_api::d3d9)
    stages = 0x10;
  else if (api == device_api::vulkan)
    stages = vulkan_stages;
  // The first value lands on constant number first. With first = 4 and 16 values, values[0] to
  // values[15] fill constants 4 to 19.
  cmd_list->push_constants(static_cast<shader_stage>(stages), layout, param, first,
                           static_cast<std::uint32_t>(values.size()), values.data());
}

// Fills the context's details in place, so later users of the same context skip the lookup. They
// stay null when no record is found, and callers have to test them again afterwards.
void ResolvePipelineDetails(ca::PipelineInfo& info) {
  if (info.pipeline.handle == 0 || info.details != nullptr) return;
  utils::pipeline::GetPipelineData(info.pipeline, [&](const utils::pipeline::PipelineData& record) {
    // Records never move while they exist, as the dispatcher's bindings rely on too.
    info.details = const_cast<PipelineShaderDetails*>(&record.details);
  });
}

// Takes over the table in made: it ends up either in the shared store or freed, so the caller must
// not use it after this call, only the one in out.
bool StoreInjectionDescriptorTable(reshade::api::device* device, pipeline_layout layout, std::uint32_t set,
                                   descriptor_table made, descriptor_table* out) {
  // Another thread may have stored a table for the same layout and set in the meantime. The stored
  // one wins, and ours is freed because nobody else knows of it.
  const descriptor_table kept = utils::descriptor_table::InsertDescriptorTable(device, layout, set, made);
  if (kept.handle != made.handle) device->free_descriptor_tables(1, &made);
  if (kept.handle == 0) return false;
  *out = kept;
  return true;
}

bool GetInjectionDescriptorTable(reshade::api::device* device, pipeline_layout layout, pipeline_layout injection_layout,
                                 std::uint32_t set, descriptor_table* out) {
  // Tables are looked up under the pipeline's own layout but allocated from the injection layout,
  // so both handles are required.
  if (device == nullptr || layout.handle == 0 || injection_layout.handle == 0 || out == nullptr) return false;
  const descriptor_table found = utils::descriptor_table::FindDescriptorTable(layout, set);
  if (found.handle != 0) {
    *out = found;
    return true;
  }
  // Reached only when the store has no table for this set. A null handle counts as a failure even
  // if the allocation reports success.
  descriptor_table made{0};
  if (!device->allocate_descriptor_tables(1, injection_layout, set, &made) || made.handle == 0) return false;
  return StoreInjectionDescriptorTable(device, layout, set, made, out);
}

namespace {

// Whether the layout's parameter is one inline buffer UAV at binding 0, the only shape a
// root unordered-access view can take.
bool IsRootUavParam(pipeline_layout layout, std::uint32_t param) {
  // Stays false when the layout has no record, which sends the caller down the ordinary
  // push_descriptors path.
  bool root = false;
  if (utils::pipeline_layout::LayoutTable* table = utils::pipeline_layout::Table())
    table->if_contains(layout.handle, [&](const utils::pipeline_layout::PipelineLayoutData& data) {
      if (param >= data.params.size()) return;
      const pipeline_layout_param& p = data.params[param];
      root = p.type == pipeline_layout_param_type::push_descriptors && p.push_descriptors.binding == 0 &&
             p.push_descriptors.count == 1 && p.push_descriptors.type == descriptor_type::buffer_unordered_access_view;
    });
  return root;
}

// How many settings values go to the injected parameter: never more than it declares.
std::uint32_t PushCount(const PipelineShaderDetails& d, std::uint32_t first) {
  // The result is also limited by kInjectionCount. Zero is possible, and both callers then push
  // nothing.
  ThreadScratch& t = Scratch();
  // The generation is read before the count, so that a change in between only makes the
  // next draw look again.
  const std::uint64_t generation = InjectedCountGeneration();
  // Consecutive draws often share a layout, so one remembered entry saves the lookup. Both the
  // layout and the generation must match, since a count may change while the handle stays the
  // same.
  if (t.count_layout != d.layout.handle || t.count_generation != generation) {
    t.count = InjectedConstantCount(d.layout.handle);
    t.count_layout = d.layout.handle;
    t.count_generation = generation;
  }
  std::uint32_t declared = t.count;
  if (declared == 0) {
    // Planned by another module of the framework: read the shared layout record.
    if (d.injection_layout.handle != d.layout.handle) return kInjectionCount;
    if (utils::pipeline_layout::LayoutTable* table = utils::pipeline_layout::Table())
      table->if_contains(d.layout.handle, [&](const utils::pipeline_layout::PipelineLayoutData& data) {
        // The injection index is -1 when there is none, so the sign is tested before the cast to
        // an unsigned type.
        if (d.injection_index < 0 || static_cast<std::size_t>(d.injection_index) >= data.params.size()) return;
        const auto& c = data.params[d.injection_index].push_constants;
        // What remains of the declared range from first on. An offset of 0 and a count of 20 with
        // first = 4 leave 16; with first = 20 nothing is left, and the comparison keeps the
        // subtraction from wrapping.
        declared = c.offset + c.count > first ? c.offset + c.count - first : 0;
      });
  }
  return std::min(kInjectionCount, declared);
}

// Pushes the views of the custom shader's bindings; false ends the action (logged).
void PushViews(void* context, std::uint32_t bit, const CustomShader& shader, const ActionPart& a,
               PipelineShaderDetails& d, bool applied, pipeline_layout message_layout) {
  command_list* cmd_list = ca::CommandListOf(context);
  const std::uint32_t hash = a.shader_hash;
  const std::uint64_t pipeline = a.pipeline_info.value.pipeline.handle;
  if (tracked_layout_mode && !applied) {
    Log(LogLevel::warning) << "mods::shader::OnCommandAction(descriptor injection unavailable for shader "
                           << Hash8(hash) << ": replacement pipeline was not applied, pipeline: "
                           << PrintHandle(pipeline) << ", injection layout: " << PrintHandle(d.injection_layout.handle)
                           << ")";
    return;
  }
  if (d.injection_layout.handle == 0) {
    Log(LogLevel::warning) << "mods::shader::OnCommandAction(descriptor push unavailable for shader " << Hash8(hash)
                           << ": injection layout missing, pipeline: " << PrintHandle(pipeline)
                           << ", original layout: " << PrintHandle(message_layout.handle) << ")";
    return;
  }
  if (d.descriptor_locations.empty()) {
    Log(LogLevel::warning) << "mods::shader::OnCommandAction(descriptor push unavailable for shader " << Hash8(hash)
                           << ": descriptor push locations missing, pipeline: " << PrintHandle(pipeline)
                           << ", injection layout: " << PrintHandle(d.injection_layout.handle) << ")";
    return;
  }
  // Clearing keeps the capacity, so once the vectors have grown to the largest shader's needs,
  // further commands allocate nothing here.
  KindScratch& k = Scratch().kinds[KindIndex(bit)];
  k.updates.clear();
  // All bindings are resolved before the first one is pushed: a missing location or a null view
  // leaves the loop with no part of the set bound.
  for (const CustomShaderViewBinding& b : shader.view_bindings) {
    const utils::shader::DescriptorLocation* at =
        d.descriptor_locations.find({static_cast<std::uint32_t>(b.type), b.slot, b.space});
    if (at == nullptr) {
      Log(LogLevel::warning) << "mods::shader::OnCommandAction(view binding location missing for shader "
                             << Hash8(hash) << ": type=" << b.type << ", slot=" << b.slot << ", space=" << b.space
                             << ")";
      return;
    }
    ViewUpdate u{at->parameter, at->binding, b.type, {0}, kViewRange};
    // Stays true unless a callable was there and returned a non-null handle, so a missing callable
    // and a null result end the same way.
    bool null = true;
    if (b.type == descriptor_type::constant_buffer) {
      if (b.get_buffer_range) {
        u.range = b.get_buffer_range(cmd_list);
        null = u.range.buffer.handle == 0;
      }
    } else if (b.get_view) {
      u.view = b.get_view(cmd_list);
      null = u.view.handle == 0;
    }
    // A binding without the callable its type needs gives nothing: reported as null.
    if (null) {
      Log(LogLevel::warning) << "mods::shader::OnCommandAction(view binding returned null for shader " << Hash8(hash)
                             << ", slot=" << b.slot << ", space=" << b.space << ")";
      return;
    }
    k.updates.push_back(u);
  }
  // Puts bindings that can share one update next to each other: by parameter, then by type, then
  // by ascending binding number.
  std::sort(k.updates.begin(), k.updates.end(), [](const ViewUpdate& x, const ViewUpdate& y) {
    if (x.param != y.param) return x.param < y.param;
    if (x.type != y.type) return x.type < y.type;
    return x.binding < y.binding;
  });
  const bool compute = a.stage.value == kComputeStage;
  const auto stages = static_cast<shader_stage>(compute ? kCompute : kAllGraphics);
  reshade::api::device* device = cmd_list->get_device();
  const device_api api = device->get_api();
  // Sends each run of consecutive bindings as one update. With bindings 0, 1 and 3 of one
  // parameter and type, the first run covers 0 and 1 with a count of 2, and 3 goes alone. A
  // repeated number also starts a new run.
  for (std::size_t i = 0; i < k.updates.size();) {
    std::size_t end = i + 1;
    while (end < k.updates.size() && k.updates[end].param == k.updates[i].param &&
           k.updates[end].type == k.updates[i].type && k.updates[end].binding == k.updates[end - 1].binding + 1)
      ++end;
    const ViewUpdate& head = k.updates[i];
    const auto count = static_cast<std::uint32_t>(end - i);
    k.views.clear();
    k.ranges.clear();
    for (std::size_t j = i; j < end; ++j) {
      k.views.push_back(k.updates[j].view);
      k.ranges.push_back(k.updates[j].range);
    }
    // Chooses the array that matches the type, because the update carries an untyped pointer and
    // the receiver reads it according to the descriptor type.
    const bool ranges = head.type == descriptor_type::constant_buffer;
    const void* descriptors = ranges ? static_cast<const void*>(k.ranges.data()) : k.views.data();
    if (api == device_api::vulkan) {
      // Vulkan goes through a real descriptor table for the set: written first, then bound with
      // the injection layout. The parameter number serves as the set number.
      descriptor_table table{0};
      if (!GetInjectionDescriptorTable(device, d.layout, d.injection_layout, head.param, &table)) {
        Log(LogLevel::warning) << "mods::shader::OnCommandAction(descriptor table allocation failed for shader "
                               << Hash8(hash) << ": set=" << head.param << ", pipeline: " << PrintHandle(pipeline)
                               << ", injection layout: " << PrintHandle(d.injection_layout.handle) << ")";
        return;
      }
      const descriptor_table_update update{table, head.binding, 0, count, head.type, descriptors};
      device->update_descriptor_tables(1, &update);
      cmd_list->bind_descriptor_tables(stages, d.injection_layout, head.param, 1, &table);
    } else if (api == device_api::d3d12 && !compute && head.type == descriptor_type::buffer_unordered_access_view &&
               head.binding == 0 && count == 1 && IsRootUavParam(d.injection_layout, head.param)) {
      // A root view in Direct3D 12 takes a GPU address rather than a descriptor, so it is set on
      // the native command list. This branch uses the graphics root signature, which is why
      // compute commands are kept out of it.
      const std::uint64_t address = device->get_resource_view_gpu_address(head.view);
      if (auto* native = reinterpret_cast<ID3D12GraphicsCommandList*>(cmd_list->get_native()))
        native->SetGraphicsRootUnorderedAccessView(head.param, address);
    } else {
      const descriptor_table_update update{{0}, head.binding, 0, count, head.type, descriptors};
      cmd_list->push_descriptors(stages, d.injection_layout, head.param, update);
    }
    // Goes on behind the run. Since end starts at i + 1, each pass handles at least one update and
    // the loop ends.
    i = end;
  }
}

// Runs the shader's callbacks in a fixed order: allow_draw, allow_replace, allow_constants,
// select_pipeline. Then it pushes the constants, binds the pipeline and pushes the views. A
// refusal ends the chain at that point, with the decision as it stands.
Decision ApplyCustomShader(void* context, std::uint32_t bit, std::uint32_t stage, const CustomShader& shader,
                           float marker) {
  Decision decision;
  ActionPart& a = ca::ActionPartOf(context, bit);
  ca::PipelineInfo& info = a.pipeline_info.value;
  command_list* cmd_list = ca::CommandListOf(context);
  // 1-3.
  if (info.pipeline.handle == 0) return decision;
  // Used only for the log text in PushViews.
  pipeline_layout message_layout{0};
  if (info.details != nullptr) {
    message_layout = info.details->layout;
  } else {
    utils::pipeline::GetPipelineData(info.pipeline, [&](const utils::pipeline::PipelineData& r) {
      if (r.details.destroyed == 0) message_layout = r.layout;
    });
    ResolvePipelineDetails(info);
  }
  if (info.details == nullptr) return decision;
  PipelineShaderDetails& d = *info.details;
  // 4-7.
  if (shader.allow_draw && !shader.allow_draw(cmd_list)) {
    // Decided before anything was bound or captured, so a skipped command leaves no state behind
    // to undo.
    decision.skip = true;
    return decision;
  }
  if (shader.after_draw) decision.after_draw = &shader.after_draw;
  if (shader.allow_replace && !shader.allow_replace(cmd_list)) return decision;
  // A refusal here holds back only the settings constants; the replacement and the views still
  // follow.
  const bool constants_allowed = shader.allow_constants ? shader.allow_constants(cmd_list) : true;
  // 8.
  reshade::api::pipeline selected{0};
  if (shader.select_pipeline) selected = shader.select_pipeline(cmd_list);
  bool has_replacement = false;
  reshade::api::pipeline replacement{0};
  std::uint32_t replaced_stages = 0;
  // A pipeline chosen by the shader takes precedence, and the replacement is not even looked up
  // then.
  if (selected.handle == 0)
    has_replacement = utils::shader::FindReplacementPipeline(info.pipeline, &replacement, &replaced_stages);
  // 9.
  const AttachFlags& flags = Flags();
  if (flags.injection_count != 0 && flags.injection != nullptr && constants_allowed) {
    const device_api api = cmd_list->get_device()->get_api();
    // In the constants-buffer mode on Direct3D 12 the settings travel in a buffer that OnPresent
    // fills, so nothing is pushed per draw.
    if (!(d3d12_constants_buffer_mode && api == device_api::d3d12)) {
      // Without a place for the constants the replacement is not bound either: a custom shader
      // would otherwise run without its settings.
      if (d.injection_layout.handle == 0 || d.injection_index == -1) return decision;
      const std::uint32_t vulkan_stages = tracked_layout_mode ? kAllStages : d.push_constant_stages;
      // A non-zero global first constant overrides the offset recorded for the layout.
      const std::uint32_t first = injection_first_constant != 0 ? injection_first_constant : d.injection_offset;
      // The push would overwrite the game's own buffer in that slot, so the state is captured
      // first and the restore follows after the command. Only Direct3D 10 and 11 need it, the two
      // whose state the restore function handles.
      if (restore_game_cbuffer && d.cbv_index >= 0 && injection_register_space == 0 &&
          (api == device_api::d3d10 || api == device_api::d3d11)) {
        if (std::optional<utils::state::Snapshot> snap = utils::state::CaptureState(cmd_list))
          decision.snapshots.push_back({std::move(*snap), d.cbv_index});
      }
      // Bounded twice: by what the layout declares and by how many values the settings hold, so
      // the span below never reads past the settings.
      const std::uint32_t count = std::min(PushCount(d, first), flags.injection_count);
      if (count != 0)
        PushInjectionConstants(cmd_list, d.injection_layout, static_cast<std::uint32_t>(d.injection_index),
                               stage == kComputeStage, std::span<const float>(flags.injection, count), first,
                               injection_render_target_tag, marker, vulkan_stages);
    }
  }
  // 10.
  bool applied = false;
  const auto bind_stages = static_cast<reshade::api::pipeline_stage>(info.bind_stages);
  if (selected.handle != 0) {
    cmd_list->bind_pipeline(bind_stages, selected);
    applied = true;
  } else if (has_replacement) {
    if (replacement.handle == 0) {
      // A replacement entry with a null handle leaves nothing to bind but counts as applied, so
      // the views are still pushed in the tracked mode.
      applied = true;
    } else if ((replaced_stages & info.stage) == info.stage) {
      // Reached only when the replacement covers each stage of this action. With info.stage 0x88
      // and replaced_stages 0x80 the masked value is 0x80, not 0x88, and the current pipeline
      // stays bound.
      cmd_list->bind_pipeline(bind_stages, replacement);
      applied = true;
    }
  }
  // 11.
  if (!shader.view_bindings.empty()) PushViews(context, bit, shader, a, d, applied, message_layout);
  return decision;
}

CommandActionResult CommandAction(void* context, std::uint32_t bit) {
  CommandActionResult result{};
  ActionPart& a = ca::ActionPartOf(context, bit);
  // 1.
  if (a.stage.present == 0 || a.shader_hash == 0 || a.pipeline_info.present == 0 || a.current_data == 0)
    return result;
  // current_data holds the address of the CustomShader, put there by the trampoline for the length
  // of this call.
  const auto& shader = *reinterpret_cast<const CustomShader*>(static_cast<std::uintptr_t>(a.current_data));
  // 2.
  ThreadScratch& t = Scratch();
  if (a.invocation != t.pending_invocation) {
    // Entries left over from another invocation are dropped here, so an after_data pointer must
    // not be used beyond its own invocation.
    t.pending.clear();
    t.pending_invocation = a.invocation;
  }
  // 3.
  float marker = -1.0f;
  const bool compute = IsComputeCommand(context, bit);
  // The marker is only looked up for draws and only if somebody wants it; otherwise it stays at
  // -1.
  if (bit != ca::kDispatch && !compute && injection_render_target_tag != nullptr) {
    ca::SwapchainState& state = SwapchainStateOf(context, bit);
    // Marked present even if the lookup gave null, so later actions on this context do not repeat
    // it.
    if (state.present == 0) state = {utils::swapchain::GetCommandListData(ca::CommandListOf(context)), 1};
    if (state.value == nullptr) {
      Log(LogLevel::error) << "mods::shader::OnCommandAction(swapchain state is null)";
    } else if (!state.value->render_targets.empty()) {
      // The tag of the first render target is what the shader receives as its marker.
      marker = utils::resource::GetResourceTag(state.value->render_targets[0]);
    }
  }
  // 4.
  Decision decision = ApplyCustomShader(context, bit, a.stage.value, shader, marker);
  // 5.
  if (decision.skip) {
    for (auto it = decision.snapshots.rbegin(); it != decision.snapshots.rend(); ++it)
      RestoreSnapshotConstantBuffer(it->snapshot, it->slot, compute);
    result.skip = 1;
    return result;
  }
  // 6.
  if (decision.after_draw == nullptr && decision.snapshots.empty()) return result;
  t.pending.push_back({decision.after_draw, std::move(decision.snapshots)});
  result.after = decision.after_draw != nullptr ? &RunAfterDraw : nullptr;
  // Taken after the push_back, so it is the address of the stored entry and not of the temporary.
  result.after_data = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&t.pending.back()));
  result.pending = 1;
  switch (bit) {
    case ca::kDispatch:
      // The cleanup has to restore the same side the action changed. An indirect command can be
      // either, so its cleanup works that out again from the context.
      result.cleanup = &FinishComputeAction;
      break;
    case ca::kDrawOrDispatchIndirect:
      result.cleanup = &FinishIndirectAction;
      break;
    default:
      result.cleanup = &FinishGraphicsAction;
      break;
  }
  return result;
}

// Restores the entry's snapshots in reverse order, so that the oldest capture is written last and
// wins if two guard the same slot.
void Finish(void* context, std::uint64_t entry_data, bool compute) {
  ThreadScratch& t = Scratch();
  auto* entry = reinterpret_cast<PendingEntry*>(static_cast<std::uintptr_t>(entry_data));
  if (entry != nullptr)
    for (auto it = entry->snapshots.rbegin(); it != entry->snapshots.rend(); ++it)
      RestoreSnapshotConstantBuffer(it->snapshot, it->slot, compute);
  (void)context;
  // Removes the newest entry and not the one passed in, so cleanups must run in the reverse order
  // of their actions. It also ends the entry's life, hence the restore before it.
  if (!t.pending.empty()) t.pending.pop_back();
}

// Runs inside the catch blocks, so a failure of the logging itself is swallowed: leaving a
// noexcept function by an exception would end the process.
void Report(const char* handler, const char* what) noexcept {
  try {
    Log(LogLevel::error) << "mods::shader::" << handler << "(" << what << ")";
  } catch (...) {
  }
}

// The trampolines: the custom shader goes into the context for the action's run, and the
// context gets its previous value back. No exception leaves them.
template <std::uint32_t Bit>
void Trampoline(const char* name, void* context, std::uint64_t data, CommandActionResult* result) noexcept {
  ActionPart& a = ca::ActionPartOf(context, Bit);
  // Several actions may share one context, so the old value is kept and put back below, also after
  // an exception.
  const std::uint64_t previous = a.current_data;
  a.current_data = data;
  CommandActionResult r{};
  try {
    r = CommandAction(context, Bit);
  } catch (const std::exception& e) {
    Report(name, e.what());
    // An empty result lets the game's command go ahead and asks for no cleanup.
    r = {};
  } catch (...) {
    Report(name, "unknown exception");
    r = {};
  }
  if (result != nullptr) *result = r;
  a.current_data = previous;
}

}  // namespace

void RunAfterDraw(void* context, std::uint64_t entry_data) {
  const auto* entry = reinterpret_cast<const PendingEntry*>(static_cast<std::uintptr_t>(entry_data));
  // The entry is present whenever only snapshots were captured as well, so a null after_draw is a
  // normal case here.
  if (entry == nullptr || entry->after_draw == nullptr || !*entry->after_draw) return;
  try {
    (*entry->after_draw)(ca::CommandListOf(context));
  } catch (const std::exception& e) {
    Report("RunAfterDraw", e.what());
  } catch (...) {
    Report("RunAfterDraw", "unknown exception");
  }
}

void FinishComputeAction(void* context, std::uint64_t entry) { Finish(context, entry, true); }
void FinishGraphicsAction(void* context, std::uint64_t entry) { Finish(context, entry, false); }
void FinishIndirectAction(void* context, std::uint64_t entry) {
  Finish(context, entry, IndirectIsCompute(context));
}

// Registered only for the constants-buffer mode and the refresh at present (both off here).
void OnPresent(reshade::api::command_queue* queue, reshade::api::swapchain* swapchain, const reshade::api::rect*,
               const reshade::api::rect*, std::uint32_t, const reshade::api::rect*) {
  try {
    if (queue == nullptr || swapchain == nullptr) return;
    reshade::api::device* device = swapchain->get_device();
    InjectionDeviceData* data = GetDeviceData(device);
    const AttachFlags& flags = Flags();
    if (data == nullptr || flags.injection == nullptr) return;
    const device_api api = device->get_api();
    if (d3d12_constants_buffer_mode && api == device_api::d3d12 && data->root_constants_range.buffer.handle != 0) {
      // Keeps others that take this record's lock away from the buffer until it is unmapped.
      std::unique_lock lock(*data->lock);
      void* mapped = nullptr;
      // Map and copy use the same size in bytes: 20 settings give 80.
      const std::uint64_t bytes = std::uint64_t{flags.injection_count} * sizeof(float);
      if (device->map_buffer_region(data->root_constants_range.buffer, 0, bytes, reshade::api::map_access::write_only,
                                    &mapped) &&
          mapped != nullptr) {
        std::memcpy(mapped, flags.injection, static_cast<std::size_t>(bytes));
        device->unmap_buffer_region(data->root_constants_range.buffer);
      }
    }
    if (!refresh_constants_on_present) return;
    command_list* cmd_list = queue->get_immediate_command_list();
    const utils::state::CommandListState* record = cmd_list != nullptr ? utils::state::GetRecord(cmd_list) : nullptr;
    if (record == nullptr) return;
    std::uint64_t bound = utils::state::GetBoundPipeline(record, 0x80, nullptr);  // pixel stage
    // Falls back to the vertex stage when no pipeline is bound for the pixel stage.
    if (bound == 0) bound = utils::state::GetBoundPipeline(record, 0x8, nullptr);  // vertex stage
    pipeline_layout injection_layout{0};
    std::int32_t index = -1;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::uint32_t vulkan_stages = kAllStages;
    // Copies what the push needs out of the record inside the callback. If no record is found, the
    // starting values stay and the test below ends the function.
    utils::pipeline::GetPipelineData({bound}, [&](const utils::pipeline::PipelineData& r) {
      injection_layout = r.details.injection_layout;
      index = r.details.injection_index;
      first = injection_first_constant != 0 ? injection_first_constant : r.details.injection_offset;
      count = PushCount(r.details, first);
      vulkan_stages = tracked_layout_mode ? kAllStages : r.details.push_constant_stages;
    });
    if (injection_layout.handle == 0 || index < 0 || count == 0) return;
    // The same choice of stages as in PushInjectionConstants, without the compute case.
    const std::uint32_t stages = api == device_api::d3d9 ? 0x10 : api == device_api::vulkan ? vulkan_stages : kAllGraphics;
    // The smaller of the two counts again, so neither the declared range nor the settings array is
    // exceeded.
    cmd_list->push_constants(static_cast<shader_stage>(stages), injection_layout, static_cast<std::uint32_t>(index),
                             first, std::min(count, flags.injection_count), flags.injection);
  } catch (const std::exception& e) {
    Report("OnPresent", e.what());
  } catch (...) {
    Report("OnPresent", "unknown exception");
  }
}

// The handlers differ only in the action bit, which selects how the context is read, and in the
// name used in the log when something is thrown.
void OnDrawAction(void* context, std::uint64_t data, CommandActionResult* result) {
  Trampoline<ca::kDraw>("OnDrawAction", context, data, result);
}
void OnDrawIndexedAction(void* context, std::uint64_t data, CommandActionResult* result) {
  Trampoline<ca::kDrawIndexed>("OnDrawIndexedAction", context, data, result);
}
void OnDispatchAction(void* context, std::uint64_t data, CommandActionResult* result) {
  Trampoline<ca::kDispatch>("OnDispatchAction", context, data, result);
}
void OnDrawOrDispatchIndirectAction(void* context, std::uint64_t data, CommandActionResult* result) {
  Trampoline<ca::kDrawOrDispatchIndirect>("OnDrawOrDispatchIndirectAction", context, data, result);
}
void OnDispatchMeshAction(void* context, std::uint64_t data, CommandActionResult* result) {
  Trampoline<ca::kDispatchMesh>("OnDispatchMeshAction", context, data, result);
}

}  // namespace talvex::mods::shader
