// The injection planner: the settings constants (and the custom shaders' views) get a
// parameter in every pipeline layout the game creates, and the layout's record says where.
#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/sharded_map.h"
#include "frame/log.h"
#include "frame/log_text.h"
#include "mods/shader/device_data.h"
#include "mods/shader/injection.h"
#include "mods/shader/shader.h"
#include "utils/pipeline_layout/pipeline_layout.h"

namespace talvex::mods::shader {

// Plans where the injected settings constants and descriptors go in each game pipeline layout, and
// remembers it until the layout is destroyed. At creation the game's parameters are scanned for
// used registers, root DWORDs and push-constant stages, then an extended list owned here goes to
// the host and is parked by address. At init that address claims the list back, and the injected
// positions are read from it and stored in the shared layout record; outside Direct3D 12 and
// Vulkan, wanted constants get a separate one-parameter layout instead. Destroying the layout or
// device drops the records. A mutex guards the parked lists, and a generation counter tells draw
// threads when counts may have changed.
bool allow_oversized_injection = true;
std::uint32_t vulkan_binding_alignment = 4;
std::uint32_t vulkan_push_constant_stages = 0x30;
std::uint32_t injection_first_constant = 0;
float* injection_render_target_tag = nullptr;
LayoutHook on_create_pipeline_layout_hook = nullptr;
LayoutHook on_init_pipeline_layout_hook = nullptr;

namespace {

using reshade::api::descriptor_range;
using reshade::api::descriptor_range_with_static_samplers;
using reshade::api::descriptor_type;
using reshade::api::device_api;
using reshade::api::pipeline_layout;
using reshade::api::pipeline_layout_param;
using reshade::api::pipeline_layout_param_type;
using reshade::api::shader_stage;
using PT = pipeline_layout_param_type;

constexpr std::uint32_t kAllStages = 0x7FFFFFFF;
// Direct3D 12 limits a root signature to 64 DWORDs: a root constant costs 1, a root descriptor 2
// and a descriptor table 1. The same ceiling is applied to the constants on the other APIs.
constexpr std::uint32_t kRootBudget = 64;

// A parameter list the create handler handed the host, with the range storage it points
// into. It stays alive until its layout is destroyed (or its device, when the host never
// made the layout).
struct HandOff {
  // Lets FreeLayoutHandOffs find lists of this device that no init ever claimed.
  reshade::api::device* device = nullptr;
  // The address of this buffer is both what the host receives and the key in Pending(), so the
  // vector must not grow or be reassigned once it is handed out.
  std::vector<pipeline_layout_param> params;
  // Runs parallel to params. An entry is filled only for a parameter whose ranges were merged or
  // added here; copied parameters keep pointing at the game's own range arrays.
  std::vector<std::vector<descriptor_range>> ranges;
  std::int32_t constants_index = -1;  // the injected settings parameter, or -1
};

// What this module keeps per game layout once it is initialised.
struct LayoutRecord {
  reshade::api::device* device = nullptr;
  // Held only for its lifetime: the host's parameter list points into this storage, so it goes
  // away together with the record.
  std::unique_ptr<HandOff> hand_off;        // the claimed list, or none
  // Owned by the record. It is destroyed through the device when the layout or the device goes,
  // and merely forgotten in FreeAllLayoutHandOffs.
  pipeline_layout made_injection_layout{0};  // the separate layout this module made, or 0
  std::uint32_t injected_count = 0;          // values declared from the first constant on
};

// Lists handed out and not yet claimed by an init, by their address. The host creates and
// initialises a layout on one thread, back to back; a create whose layout the host failed to
// make leaves its list here until the device goes. One store for the module, so that a
// layout destroyed on another thread finds what its create made.
std::mutex pending_lock;
// Hold pending_lock for as long as the returned map or an iterator into it is in use; the function
// itself takes no lock.
std::unordered_map<const pipeline_layout_param*, std::unique_ptr<HandOff>>& Pending() {
  static std::unordered_map<const pipeline_layout_param*, std::unique_ptr<HandOff>> map;
  return map;
}
using LayoutRecords = base::ShardedMap<std::uint64_t, LayoutRecord>;
// Starts at 1, so a reader whose saved generation begins at 0 sees a difference on its first check
// and looks the count up.
std::atomic<std::uint64_t> count_generation{1};
void CountsChanged() { count_generation.fetch_add(1, std::memory_order_acq_rel); }

LayoutRecords& Records() {
  static LayoutRecords map;
  return map;
}

// Direct3D 10 is left out on purpose of the test, so it follows the same path as OpenGL: no
// register tracking, and a register of 0 at creation.
bool IsDirectX(device_api api) {
  return api == device_api::d3d9 || api == device_api::d3d11 || api == device_api::d3d12;
}
// These are the kinds Direct3D 12 can bind straight in the root signature; textures and samplers
// need a descriptor table.
bool BufferLike(descriptor_type type) {
  return type == descriptor_type::buffer_shader_resource_view || type == descriptor_type::buffer_unordered_access_view ||
         type == descriptor_type::constant_buffer || type == descriptor_type::acceleration_structure;
}
// A single buffer at binding 0 is priced as a root descriptor, anything else as a table. One
// constant buffer at binding 0 gives 2, four shader resource views give 1, and an empty range
// gives 0.
std::uint32_t PushDescriptorCost(const descriptor_range& r) {
  if (r.count == 0) return 0;
  return r.count == 1 && r.binding == 0 && BufferLike(r.type) ? 2 : 1;
}

// Result of one Scan over a parameter list. CreateLayout uses it to choose the register, the
// budget and the position of what it adds; InitLayout uses it for the register when no injected
// one can be read back.
struct Plan {
  bool direct_x = false;
  std::uint32_t root_dwords = 0;
  // One past the highest constant buffer register used in the injection space, and so the first
  // register free above all of them. Gaps below it are not looked for.
  std::uint32_t highest_end = 0;
  std::uint32_t push_count = 0;
  // One past the last push-constant value that any Vulkan range uses; the injected block starts
  // here, after rounding.
  std::uint32_t vk_push_end = 0;
  // Configured stages that no scanned range has taken yet. A new range is given exactly these,
  // because Vulkan does not let two push-constant ranges of one layout name the same stage.
  std::uint32_t vk_remaining = kAllStages;
  // Index of the last range that overlapped the configured stages. It is a valid target for reuse
  // only when vk_covered is set, since a partial overlap writes it too.
  std::int32_t vk_push_index = -1;
  bool vk_covered = false;
  // Index of the first parameter that starts with static samplers, or -1. New Direct3D parameters
  // go in front of it.
  std::int32_t insert_index = -1;
};

// Registers in other spaces cannot collide with the injected one, so they are ignored. A constant
// buffer range at register 3 with count 2 raises the end to 5.
void RaiseEnd(Plan& plan, const descriptor_range& r, std::uint32_t space) {
  if (r.type == descriptor_type::constant_buffer && r.dx_register_space == space)
    plan.highest_end = std::max(plan.highest_end, r.dx_register_index + r.count);
}
template <class Range>
void RaiseEnds(Plan& plan, const Range* ranges, std::uint32_t count, std::uint32_t space) {
  if (ranges == nullptr) return;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Copies the shared fields into a plain range, so that one body serves tables with and without
    // static samplers.
    descriptor_range r{ranges[i].binding, ranges[i].dx_register_index, ranges[i].dx_register_space, ranges[i].count,
                       ranges[i].visibility, ranges[i].array_size, ranges[i].type};
    RaiseEnd(plan, r, space);
  }
}

// The root-DWORD rule over the parameters. `skip` is a parameter to leave out (the one the
// planner injected, when init reads back its own list); `count_every_push` makes every
// push-constant range count its DWORDs (init on Direct3D 12).
Plan Scan(device_api api, std::uint32_t space, std::uint32_t count, const pipeline_layout_param* params,
          std::int32_t skip, bool count_every_push) {
  Plan plan;
  plan.direct_x = IsDirectX(api);
  const bool d3d12 = api == device_api::d3d12;
  const bool vulkan = api == device_api::vulkan;
  // Only Vulkan narrows the stages; elsewhere the mask stays at its full default.
  if (vulkan) plan.vk_remaining = vulkan_push_constant_stages;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (static_cast<std::int32_t>(i) == skip) continue;
    const pipeline_layout_param& p = params[i];
    if (p.type == PT::push_constants) {
      const auto& c = p.push_constants;
      ++plan.push_count;
      if (vulkan) {
        plan.vk_push_end = std::max(plan.vk_push_end, c.offset + c.count);
        // Looks for one range that alone covers every configured stage, and stops at the first.
        // With stages 0x30, a range visible to 0x30 sets vk_covered. Two ranges of 0x10 and 0x20
        // leave vk_remaining at 0 without setting it, and CreateLayout then refuses the layout, as
        // there is neither a range to widen nor a stage for a new one.
        if (!plan.vk_covered) {
          const std::uint32_t visibility = static_cast<std::uint32_t>(c.visibility);
          plan.vk_remaining &= ~visibility;
          const std::uint32_t overlap = visibility & vulkan_push_constant_stages;
          if (overlap != 0) {
            plan.vk_push_index = static_cast<std::int32_t>(i);
            plan.vk_covered = overlap == vulkan_push_constant_stages;
          }
        }
        continue;
      }
      const bool raises = plan.direct_x && c.dx_register_space == space &&
                          c.dx_register_index + c.count > plan.highest_end;
      if (raises) plan.highest_end = c.dx_register_index + c.count;
      if (!raises || count_every_push) plan.root_dwords += c.count;
      continue;
    }
    if (!plan.direct_x) continue;
    // Both names view the same union storage, so which of them is meaningful depends on p.type;
    // each case below must read only its own.
    const auto& t = p.descriptor_table;
    const auto& s = p.descriptor_table_with_static_samplers;
    switch (p.type) {
      case PT::descriptor_table:
        // A table costs one DWORD however many ranges it has. One whose first range is empty is
        // taken as costing nothing.
        if (d3d12 && t.count != 0 && t.ranges != nullptr && t.ranges[0].count != 0) plan.root_dwords += 1;
        RaiseEnds(plan, t.ranges, t.count, space);
        break;
      case PT::push_descriptors:
        plan.root_dwords += d3d12 ? PushDescriptorCost(p.push_descriptors) : 2;
        RaiseEnd(plan, p.push_descriptors, space);
        break;
      case PT::descriptor_table_with_static_samplers: {
        // On Direct3D 12 a table made only of static samplers takes no root space, so at least one
        // non-empty range must be something else, or a sampler without static data, before the
        // DWORD is counted. The other APIs count it regardless.
        bool counts = !d3d12;
        if (d3d12 && s.count != 0 && s.ranges != nullptr && s.ranges[0].count != 0)
          for (std::uint32_t r = 0; r < s.count; ++r)
            counts = counts || (s.ranges[r].count != 0 && (s.ranges[r].type != descriptor_type::sampler ||
                                                           s.ranges[r].static_samplers == nullptr));
        if (counts) plan.root_dwords += 1;
        RaiseEnds(plan, s.ranges, s.count, space);
        break;
      }
      case PT::push_descriptors_with_static_samplers: {
        // Only the first such parameter sets the insert position, and it adds no root DWORDs.
        if (s.count != 0 && s.ranges != nullptr && s.ranges[0].static_samplers != nullptr) {
          if (plan.insert_index == -1) plan.insert_index = static_cast<std::int32_t>(i);
        } else if (!d3d12) {
          plan.root_dwords += 2;
        } else if (s.count == 1 && s.ranges != nullptr && s.ranges[0].count == 1 && s.ranges[0].binding == 0 &&
                   BufferLike(s.ranges[0].type)) {
          plan.root_dwords += 2;
        } else {
          bool counts = false;
          for (std::uint32_t r = 0; s.ranges != nullptr && r < s.count; ++r)
            counts = counts || (s.ranges[r].count != 0 && (s.ranges[r].type != descriptor_type::sampler ||
                                                           s.ranges[r].static_samplers == nullptr));
          if (counts) plan.root_dwords += 1;
        }
        RaiseEnds(plan, s.ranges, s.count, space);
        break;
      }
      // Reached by the remaining types, such as push_descriptors_with_ranges, whose description
      // has the layout of a descriptor table.
      default:
        if (d3d12 && t.count != 0 && t.ranges != nullptr && t.ranges[0].count != 0) plan.root_dwords += 1;
        RaiseEnds(plan, t.ranges, t.count, space);
        break;
    }
  }
  return plan;
}

// Prices the device's own descriptor parameter by the same rule as Scan, so that both sums can be
// taken from one budget. Only the first entry matters here, because outside Vulkan a single
// descriptor parameter is added.
std::uint32_t DescriptorInjectionCost(device_api api, const InjectionDeviceData& data) {
  if (data.descriptor_injection_params.empty() || api == device_api::vulkan) return 0;
  if (api != device_api::d3d12) return 2;
  const pipeline_layout_param& p = data.descriptor_injection_params[0];
  if (p.type == PT::push_descriptors) return PushDescriptorCost(p.push_descriptors);
  if (p.type == PT::push_descriptors_with_ranges && p.descriptor_table.count != 0 &&
      p.descriptor_table.ranges != nullptr && p.descriptor_table.ranges[0].count != 0) {
    const descriptor_range& r = p.descriptor_table.ranges[0];
    return p.descriptor_table.count == 1 && r.count == 1 && r.binding == 0 && BufferLike(r.type) ? 2 : 1;
  }
  return 0;
}

// The sum of the counts of the device's descriptor ranges (not on Vulkan).
std::uint32_t DescriptorTotal(device_api api, const InjectionDeviceData& data) {
  if (api == device_api::vulkan || data.descriptor_injection_params.empty()) return 0;
  std::uint32_t total = 0;
  for (const auto& list : data.descriptor_injection_ranges)
    for (const descriptor_range& r : list) total += r.count;
  return total;
}

// Placeholder for the slots of a new list. CreateLayout then writes the game's parameters, the
// constants and the descriptors over them.
pipeline_layout_param DefaultParam() {
  pipeline_layout_param p{};
  p.type = PT::push_descriptors;
  p.push_descriptors.visibility = static_cast<shader_stage>(kAllStages);
  p.push_descriptors.array_size = 1;
  return p;
}

// Visibility and array_size are left out of the comparison, so ranges that differ only in those
// still match.
bool SameRange(const descriptor_range& a, const descriptor_range& b) {
  return a.binding == b.binding && a.dx_register_index == b.dx_register_index &&
         a.dx_register_space == b.dx_register_space && a.count == b.count && a.type == b.type;
}

// Merges the device's set into the layout's own set `param` (both descriptor tables). False
// on a binding conflict that refuses the whole layout.
bool MergeSet(HandOff& made, std::uint32_t param, const pipeline_layout_param& device_set) {
  pipeline_layout_param& p = made.params[param];
  // A set that claims ranges it does not give keeps them as they are.
  if (p.descriptor_table.ranges == nullptr && p.descriptor_table.count != 0) return true;
  // Works on a copy, so that leaving early on a type conflict keeps the set exactly as the game
  // declared it.
  std::vector<descriptor_range> merged(p.descriptor_table.ranges, p.descriptor_table.ranges + p.descriptor_table.count);
  // Checked for the whole device set before anything is merged. Only single descriptors can be
  // placed by their binding alone, so any larger range or array refuses the layout.
  for (std::uint32_t i = 0; i < device_set.descriptor_table.count; ++i) {
    const descriptor_range& d = device_set.descriptor_table.ranges[i];
    if (d.count != 1 || d.array_size != 1) {
      Log(LogLevel::error) << "mods::shader::OnCreatePipelineLayout(Vulkan descriptor binding conflict)";
      return false;
    }
  }
  for (std::uint32_t i = 0; i < device_set.descriptor_table.count; ++i) {
    const descriptor_range& d = device_set.descriptor_table.ranges[i];
    bool placed = false;
    for (descriptor_range& r : merged) {
      // Tests whether the binding falls inside an existing range. For a range at binding 0 with
      // count 4, device binding 2 shares that slot and only widens its visibility, while binding 5
      // matches nothing and is appended below.
      if (d.binding < r.binding || d.binding >= r.binding + r.count) continue;
      // Inside a range of another type: this set keeps its own ranges.
      if (r.type != d.type) return true;
      r.visibility = static_cast<shader_stage>(static_cast<std::uint32_t>(r.visibility) |
                                               static_cast<std::uint32_t>(d.visibility));
      placed = true;
      break;
    }
    if (!placed) merged.push_back(d);
  }
  std::sort(merged.begin(), merged.end(),
            [](const descriptor_range& a, const descriptor_range& b) { return a.binding < b.binding; });
  // The parameter must point at the moved vector, not at the local one, and its count must follow,
  // since merging may have added ranges.
  made.ranges[param] = std::move(merged);
  p.descriptor_table.count = static_cast<std::uint32_t>(made.ranges[param].size());
  p.descriptor_table.ranges = made.ranges[param].data();
  return true;
}

// Returns true only when params has been replaced. Until the new list is complete, param_count and
// params are not written, so every refusal leaves the game's own list in force. The steps depend
// on their order: scan, choose the register, size the list, copy, merge, then place the constants
// and after them the descriptors.
bool CreateLayout(reshade::api::device* device, std::uint32_t& param_count, pipeline_layout_param*& params) {
  if (param_count == 0) {
    Log(LogLevel::debug) << "mods::shader::OnCreatePipelineLayout(Skipping empty pipeline layout creation)";
    return false;
  }
  if (param_count == 0xFFFFFFFF) {
    Log(LogLevel::debug) << "mods::shader::OnCreatePipelineLayout(Wrong param count: 4294967295)";
    return false;
  }
  if (params == nullptr) return false;
  if (on_create_pipeline_layout_hook != nullptr && !on_create_pipeline_layout_hook(device, params, param_count))
    return false;
  InjectionDeviceData* data = GetDeviceData(device);
  if (data == nullptr) {
    Log(LogLevel::error) << "mods::shader::OnCreatePipelineLayout(Device data not found on "
                         << PrintHandle(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(device))) << ")";
    return false;
  }
  const device_api api = device->get_api();
  const bool vulkan = api == device_api::vulkan;
  const bool d3d12 = api == device_api::d3d12;
  const std::uint32_t space = data->injection_space;
  const Plan plan = Scan(api, space, param_count, params, -1, false);
  // In constants-buffer mode on Direct3D 12 no root constants are planned, though descriptors may
  // still be.
  const bool constants_wanted = Flags().injection_count != 0 && !(d3d12_constants_buffer_mode && d3d12);
  const bool descriptors_wanted = !data->descriptor_injection_params.empty();
  const std::uint32_t cost = DescriptorInjectionCost(api, *data);

  // 5.
  std::uint32_t reg = plan.highest_end;
  // A configured register overrides the computed one but may not fall among registers in use. With
  // highest_end 5, an expected 3 refuses the layout, an expected 7 is taken, and -1 keeps 5.
  if (plan.direct_x && data->expected_cbuffer_register != -1) {
    const auto expected = static_cast<std::uint32_t>(data->expected_cbuffer_register);
    if (expected < plan.highest_end) {
      Log(LogLevel::debug) << "mods::shader::OnCreatePipelineLayout(Pipeline layout index mismatch, actual: "
                           << plan.highest_end << ", expected: " << expected << ")";
      return false;
    }
    reg = expected;
  } else if (!plan.direct_x) {
    reg = 0;
  }
  // 6-7.
  const bool reuse = vulkan && plan.vk_covered;
  if (plan.push_count != 0 && !inject_beside_push_constants && !reuse) {
    auto line = Log(LogLevel::warning);
    line << "mods::shader::OnCreatePipelineLayout(Pipeline layout already has push constants: " << plan.push_count;
    if (plan.direct_x) line << " with cbv_index: " << reg;
    line << ")";
    return false;
  }
  // 8.
  const std::uint32_t add_constants = constants_wanted && !reuse ? 1 : 0;
  std::vector<std::uint32_t> own_sets;  // Vulkan: the layout's non-push-constant parameters
  if (vulkan)
    for (std::uint32_t i = 0; i < param_count; ++i)
      if (params[i].type != PT::push_constants) own_sets.push_back(i);
  std::uint32_t add_descriptors = 0;
  const auto device_sets = static_cast<std::uint32_t>(data->descriptor_injection_params.size());
  // On Vulkan the device's sets pair up with the layout's own sets by order, and only the surplus
  // is appended. Three device sets against two own sets give two merges and one new set. Other
  // APIs add at most one descriptor parameter.
  if (vulkan)
    add_descriptors = device_sets > own_sets.size() ? device_sets - static_cast<std::uint32_t>(own_sets.size()) : 0;
  else
    add_descriptors = descriptors_wanted ? 1 : 0;
  const std::uint32_t added = add_constants + add_descriptors;
  if (added == 0 && !descriptors_wanted && !reuse) return false;

  // 9.
  auto made = std::make_unique<HandOff>();
  made->device = device;
  const std::uint32_t new_count = param_count + added;
  made->params.assign(new_count, DefaultParam());
  // Sized once and never resized, because parameters will hold pointers into the inner vectors.
  made->ranges.resize(new_count);
  std::uint32_t position = param_count;
  if (plan.direct_x && plan.insert_index >= 0) {
    position = static_cast<std::uint32_t>(plan.insert_index);
    // Opens a gap of `added` slots at the insert position. With 5 parameters, position 3 and 2
    // added, indices 0 to 2 stay, 3 and 4 move to 5 and 6, and slots 3 and 4 are free for the
    // injection.
    for (std::uint32_t i = 0; i < param_count; ++i) made->params[i < position ? i : i + added] = params[i];
  } else {
    for (std::uint32_t i = 0; i < param_count; ++i) made->params[i] = params[i];
  }
  // 10.
  if (vulkan && descriptors_wanted) {
    for (std::size_t i = 0; i < own_sets.size() && i < device_sets; ++i) {
      const std::uint32_t own = own_sets[i];  // Vulkan has no insert index: same place
      const pipeline_layout_param& device_set = data->descriptor_injection_params[i];
      if (made->params[own].type != PT::descriptor_table || device_set.type != PT::descriptor_table) continue;
      if (!MergeSet(*made, own, device_set)) return false;
    }
  }
  // 11.
  std::int32_t constants_index = -1;
  std::uint32_t slots = 0;
  std::uint32_t push_end = plan.vk_push_end;
  if (constants_wanted) {
    constants_index = reuse ? plan.vk_push_index : static_cast<std::int32_t>(position);
    // Moves on so that the descriptors land right behind the constants; a widened game range uses
    // no slot, so the position stays.
    if (!reuse) ++position;
    const std::uint32_t used = plan.root_dwords + cost;
    // The comparison comes first because the subtraction is unsigned and would wrap once the
    // game's parameters and the descriptors use more than 64.
    const std::uint32_t budget = used >= kRootBudget ? 0 : kRootBudget - used;
    if (budget == 0) {
      Log(LogLevel::warning) << "mods::shader::OnCreatePipelineLayout(no dword budget left for constant injection, "
                                "root_dwords: "
                             << plan.root_dwords << ", descriptor_injection_cost: " << cost << ")";
      return false;
    }
    // A range without stages would carry nothing to any shader.
    if (vulkan && !reuse && plan.vk_remaining == 0) {
      Log(LogLevel::warning) << "mods::shader::OnCreatePipelineLayout(no push constant stage left for constant "
                                "injection, configured stages: 0x"
                             << std::hex << vulkan_push_constant_stages << std::dec << ")";
      return false;
    }
    // Rounds up to the next multiple: with alignment 4, an end of 18 becomes 20 and 16 stays 16.
    // An alignment of 0 turns rounding off and avoids a division by zero.
    if (vulkan && vulkan_binding_alignment != 0)
      push_end = (push_end + vulkan_binding_alignment - 1) / vulkan_binding_alignment * vulkan_binding_alignment;
    // The block is cut to what fits. With 50 root DWORDs in use and a descriptor cost of 2, the
    // budget is 12, so a longer block declares 12 values, or is refused below when oversized
    // injection is not allowed.
    slots = std::min(kInjectionCount, budget);
    pipeline_layout_param& c = made->params[static_cast<std::uint32_t>(constants_index)];
    if (reuse) {
      // Stretches the game's range so that it ends at push_end + slots. With offset 0, push_end 16
      // and 20 slots the count becomes 36: the game keeps values 0 to 15 and the block takes 16 to
      // 35.
      c.push_constants.count = slots - c.push_constants.offset + push_end;
    } else {
      c = {};
      c.type = PT::push_constants;
      c.push_constants.offset = vulkan ? push_end : 0;
      c.push_constants.dx_register_index = reg;
      c.push_constants.dx_register_space = space;
      c.push_constants.count = slots;
      // On Vulkan only the untaken stages are named, so that the new range does not overlap the
      // visibility of the game's ranges.
      c.push_constants.visibility = static_cast<shader_stage>(vulkan ? plan.vk_remaining : kAllStages);
    }
    if (kInjectionCount > budget) {
      Log(LogLevel::warning) << "mods::shader::OnCreatePipelineLayout(shader injection oversized: " << kInjectionCount
                             << "/" << budget << ", root_dwords: " << plan.root_dwords
                             << ", descriptor_injection_cost: " << cost << " )";
      if (!allow_oversized_injection) return false;
    }
  }
  // 12.
  const std::uint32_t descriptors_at = position;
  if (vulkan) {
    for (std::uint32_t i = 0; i < add_descriptors; ++i) {
      // The first own_sets.size() device sets were paired with the game's sets above, so appending
      // starts after them.
      const pipeline_layout_param& set = data->descriptor_injection_params[own_sets.size() + i];
      made->params[position + i] = set;
      made->ranges[position + i].assign(set.descriptor_table.ranges,
                                        set.descriptor_table.ranges + set.descriptor_table.count);
      made->params[position + i].descriptor_table.ranges = made->ranges[position + i].data();
    }
  } else if (add_descriptors != 0) {
    const pipeline_layout_param& d = data->descriptor_injection_params[0];
    made->params[position] = d;
    // A push_descriptors parameter holds its range inline and the copy is complete; other types
    // point at ranges, which are copied so that the list does not depend on the device data's
    // storage.
    if (d.type != PT::push_descriptors) {
      made->ranges[position].assign(d.descriptor_table.ranges, d.descriptor_table.ranges + d.descriptor_table.count);
      made->params[position].descriptor_table.ranges = made->ranges[position].data();
    }
  }
  // Init skips this index when it scans the list. A widened range belongs to the game, so it is
  // not reported as injected.
  made->constants_index = reuse ? -1 : constants_index;

  // 13.
  auto line = Log(LogLevel::info);
  line << "mods::shader::OnCreatePipelineLayout(";
  if (constants_wanted) {
    if (plan.direct_x)
      line << "will insert cbuffer " << reg;
    else
      line << "will insert push constants ";
    // The block's length: a budget below it shows in the constant cost and the warning.
    line << " at root_index " << constants_index << " with slot count " << kInjectionCount;
  }
  auto new_size = [&] {
    line << " creating new size of " << new_count;
    if (d3d12)
      line << ", root_dwords: " << plan.root_dwords << " => " << plan.root_dwords + slots + cost
           << ", constant_injection_cost: " << slots << ", descriptor_injection_cost: " << cost;
  };
  if (!descriptors_wanted) {
    new_size();
  } else {
    if (constants_wanted) line << ", ";
    if (vulkan) {
      line << "will insert vulkan descriptor sets from " << descriptors_at << " count " << device_sets
           << " creating new size of " << new_count;
    } else {
      const pipeline_layout_param& d = data->descriptor_injection_params[0];
      const descriptor_range& first =
          d.type == PT::push_descriptors ? d.push_descriptors : data->descriptor_injection_ranges[0][0];
      line << "will insert descriptor type " << first.type << " at root_index " << descriptors_at
           << " mapped to register " << first.dx_register_index << " space " << first.dx_register_space << " count "
           << DescriptorTotal(api, *data);
      new_size();
    }
  }
  if (vulkan && (constants_wanted || descriptors_wanted)) {
    line << ", vulkan_binding_offset: " << push_end;
    if (descriptors_wanted) line << ", descriptor_sets: " << device_sets;
  }
  line << ", newParams: " << static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(made->params.data())) << " )";

  param_count = new_count;
  params = made->params.data();
  {
    std::lock_guard lock(pending_lock);
    // std::move is only a cast here, so the key is read while `made` still owns the list. Moving
    // the unique_ptr does not move the vector's buffer, and the pointer given to the host stays
    // valid.
    Pending().emplace(made->params.data(), std::move(made));
  }
  return true;
}

// The list the host passes to init, when it is one this module handed out: taken out of
// the pending store.
std::unique_ptr<HandOff> Claim(const pipeline_layout_param* params) {
  // A claim works once: the entry is erased, and from then on the caller alone owns the list. Null
  // and foreign lists give nullptr.
  if (params == nullptr) return nullptr;
  std::lock_guard lock(pending_lock);
  auto it = Pending().find(params);
  if (it == Pending().end()) return nullptr;
  std::unique_ptr<HandOff> claimed = std::move(it->second);
  Pending().erase(it);
  return claimed;
}

// Carries InitLayout's findings through the void pointer of UpdatePipelineLayoutData. It lives on
// InitLayout's stack, so the callback must not keep the address.
struct Injection {
  pipeline_layout layout{0};
  pipeline_layout injection_layout{0};
  std::int32_t injection_index = -1;
  std::int32_t cbv_index = 0;
  std::uint32_t first_constant = 0;
  std::int32_t descriptor_index = -1;
  device_api api{};
  const InjectionDeviceData* data = nullptr;
};

// Besides the indices, this builds the map from a descriptor's (type, register, space) to its
// (parameter or set, binding). A range at register 50, binding 0, count 2 under parameter 6 yields
// 50 to (6, 0) and 51 to (6, 1).
void StoreLayoutInjection(utils::pipeline_layout::PipelineLayoutData& record, void* context) {
  const Injection& in = *static_cast<const Injection*>(context);
  record.layout = in.layout;
  record.clone_layout = in.injection_layout;
  record.injection_layout = in.injection_layout;
  record.injection_index = in.injection_index;
  record.cbv_index = in.cbv_index;
  record.injection_offset = in.first_constant;
  // Cleared first, so that no location from earlier contents of the record survives.
  record.descriptor_locations = {};
  const InjectionDeviceData& data = *in.data;
  if (in.api == device_api::vulkan) {
    // On Vulkan the first half of a location is the set's place in the device's list, because sets
    // are matched by order rather than by parameter index.
    for (std::size_t set = 0; set < data.descriptor_injection_params.size(); ++set) {
      const pipeline_layout_param& p = data.descriptor_injection_params[set];
      for (std::uint32_t r = 0; p.descriptor_table.ranges != nullptr && r < p.descriptor_table.count; ++r) {
        const descriptor_range& range = p.descriptor_table.ranges[r];
        for (std::uint32_t j = 0; j < range.count; ++j)
          record.descriptor_locations[{static_cast<std::uint32_t>(range.type), range.dx_register_index + j,
                                       range.dx_register_space}] = {static_cast<std::uint32_t>(set),
                                                                    range.binding + j};
      }
    }
  } else if (!data.descriptor_injection_params.empty() && in.descriptor_index >= 0 &&
             !data.descriptor_injection_ranges.empty()) {
    for (const descriptor_range& range : data.descriptor_injection_ranges[0])
      for (std::uint32_t j = 0; j < range.count; ++j)
        record.descriptor_locations[{static_cast<std::uint32_t>(range.type), range.dx_register_index + j,
                                     range.dx_register_space}] = {static_cast<std::uint32_t>(in.descriptor_index),
                                                                  range.binding + j};
  }
  record.flag = 0;
}

// Keeps what init claimed or made for the layout, replacing anything an earlier layout of
// the same handle left.
void Keep(pipeline_layout layout, LayoutRecord record) {
  if (record.hand_off == nullptr && record.made_injection_layout.handle == 0 && record.injected_count == 0) return;
  Records().erase(layout.handle);
  Records().emplace(layout.handle, std::move(record));
  // Raised only after the new record is in place. The other way round, a draw thread could read
  // the old count and keep it under the new generation.
  CountsChanged();
}

// Finds where the injection ended up and publishes it. Direct3D 12 and Vulkan read it from the
// claimed list, since the game's layout itself carries it; other APIs create a separate layout
// when constants are wanted. Ownership goes to Keep before the shared record is updated.
void InitLayout(reshade::api::device* device, std::uint32_t count, const pipeline_layout_param* params,
                pipeline_layout layout) {
  // Claimed first: a list this module handed out goes with its layout even when the hook
  // stops the rest.
  std::unique_ptr<HandOff> claimed = Claim(params);
  LayoutRecord keep;
  keep.device = device;
  const bool hooked = on_init_pipeline_layout_hook == nullptr || on_init_pipeline_layout_hook(device, params, count);
  InjectionDeviceData* data = hooked ? GetDeviceData(device) : nullptr;
  if (data == nullptr) {
    // The list is still tied to the layout, so that its storage is freed with it, but no injection
    // is recorded.
    keep.hand_off = std::move(claimed);
    Keep(layout, std::move(keep));
    return;
  }
  const device_api api = device->get_api();
  const bool vulkan = api == device_api::vulkan;
  const bool d3d12 = api == device_api::d3d12;
  const bool direct_x = IsDirectX(api);
  const bool constants_wanted = Flags().injection_count != 0 && !(d3d12_constants_buffer_mode && d3d12);
  Injection in;
  in.layout = layout;
  in.injection_layout = layout;
  in.api = api;
  in.data = data;
  const std::int32_t skip = claimed != nullptr ? claimed->constants_index : -1;
  const Plan plan = Scan(api, data->injection_space, count, params, skip, d3d12);
  const std::uint32_t total = DescriptorTotal(api, *data);

  if (d3d12 || vulkan) {
    if (claimed == nullptr) {
      Log(LogLevel::warning) << "mods::shader::OnInitPipelineLayout(Params not created for: " << PrintHandle(layout.handle)
                             << ")";
      return;
    }
    std::uint32_t push_end = 0;
    const pipeline_layout_param* device_param =
        data->descriptor_injection_params.empty() ? nullptr : &data->descriptor_injection_params[0];
    for (std::uint32_t i = 0; i < count; ++i) {
      const pipeline_layout_param& p = params[i];
      if (p.type == PT::push_constants) {
        // Direct3D 12 recognises the injected constants by their register space; if several
        // parameters match, the last one wins.
        if (!vulkan && p.push_constants.dx_register_space == data->injection_space) {
          in.injection_index = static_cast<std::int32_t>(i);
          in.cbv_index = static_cast<std::int32_t>(p.push_constants.dx_register_index);
        }
        if (vulkan) push_end = std::max(push_end, p.push_constants.offset + p.push_constants.count);
        continue;
      }
      // Looks for the device's descriptor parameter by content, since its index shifted when the
      // list was built. For ranges, the number and each range in order must agree.
      if (device_param != nullptr && !vulkan && p.type == device_param->type) {
        bool same = false;
        if (p.type == PT::push_descriptors) {
          const descriptor_range& a = p.push_descriptors;
          const descriptor_range& b = device_param->push_descriptors;
          same = a.type == b.type && a.dx_register_index == b.dx_register_index &&
                 a.dx_register_space == b.dx_register_space && a.count == b.count;
        } else if (p.type == PT::push_descriptors_with_ranges && p.descriptor_table.ranges != nullptr &&
                   p.descriptor_table.count == device_param->descriptor_table.count) {
          same = true;
          for (std::uint32_t r = 0; r < p.descriptor_table.count; ++r)
            same = same && SameRange(p.descriptor_table.ranges[r], device_param->descriptor_table.ranges[r]);
        }
        if (same) in.descriptor_index = static_cast<std::int32_t>(i);
      }
    }
    if (constants_wanted && vulkan) {
      for (std::uint32_t i = 0; i < count; ++i) {
        const auto& c = params[i].push_constants;
        // The injected block always sits at the very end of the push-constant area, so only a
        // range reaching push_end, long enough for the block and visible to a configured stage can
        // hold it.
        if (params[i].type != PT::push_constants || c.offset + c.count != push_end || c.count < kInjectionCount ||
            (static_cast<std::uint32_t>(c.visibility) & vulkan_push_constant_stages) == 0)
          continue;
        in.injection_index = static_cast<std::int32_t>(i);
        // Skips the game's values at the front of a widened range: offset 0 and count 36 with a
        // block of 20 give 16. A range of exactly the block's length starts at its own offset.
        in.first_constant = c.offset + (c.count > kInjectionCount ? c.count - kInjectionCount : 0);
        break;
      }
    }
    if (in.injection_index >= 0 && static_cast<std::uint32_t>(in.injection_index) < count) {
      const auto& c = params[in.injection_index].push_constants;
      // Counts what was really declared, which on Direct3D 12 can be less than the full block when
      // the budget cut it. Offset 16, count 20 and first constant 16 give 20.
      keep.injected_count = c.offset + c.count > in.first_constant ? c.offset + c.count - in.first_constant : 0;
    }
    keep.hand_off = std::move(claimed);
    if (constants_wanted && in.injection_index < 0) {
      Log(LogLevel::warning) << "mods::shader::OnInitPipelineLayout(Injection index not found for "
                             << PrintHandle(layout.handle) << " )";
      // The list is kept for its lifetime, but the shared layout record is not updated with an
      // injection.
      Keep(layout, std::move(keep));
      return;
    }
  } else if (constants_wanted) {
    // The register the create handler injected at on a Direct3D 9 or 11 device, when this
    // is its list: init then agrees with it without a second look. (On Direct3D 10 and
    // OpenGL the create handler keeps no register books.)
    const std::int32_t injected_at =
        direct_x && claimed != nullptr && claimed->constants_index >= 0 &&
                static_cast<std::uint32_t>(claimed->constants_index) < count
            ? static_cast<std::int32_t>(params[claimed->constants_index].push_constants.dx_register_index)
            : -1;
    // Moved only now because the register above was read through `claimed`. The list itself stays
    // where it is; just its owner changes.
    keep.hand_off = std::move(claimed);
    reshade::api::constant_range c{};
    c.count = kInjectionCount;
    c.visibility = static_cast<shader_stage>(kAllStages);
    const char* what = "Creating D3D9 Injection Layout ";
    if (api != device_api::d3d9) {
      std::uint32_t reg = injected_at >= 0 ? static_cast<std::uint32_t>(injected_at) : plan.highest_end;
      // The configured register matters only when the injected one could not be read back;
      // otherwise creation has already applied it.
      if (injected_at < 0 && data->expected_cbuffer_register != -1 &&
          static_cast<std::uint32_t>(data->expected_cbuffer_register) != reg) {
        reg = static_cast<std::uint32_t>(data->expected_cbuffer_register);
        Log(LogLevel::warning) << "mods::shader::OnInitPipelineLayout(Forcing cbuffer index "
                               << PrintHandle(layout.handle) << ": " << reg << " )";
      }
      // Direct3D 11 offers constant buffer slots 0 to 13, so 14 is one past the end and the last
      // slot is taken instead.
      if (reg == 14) {
        reg = 13;
        Log(LogLevel::warning) << "mods::shader::OnInitPipelineLayout(Using last slot for buffer injection "
                               << PrintHandle(layout.handle) << ": 13 )";
      }
      c.dx_register_index = reg;
      in.cbv_index = static_cast<std::int32_t>(reg);
      what = "Creating D3D11 Layout ";
    }
    pipeline_layout_param p{};
    p.type = PT::push_constants;
    p.push_constants = c;
    pipeline_layout made{0};
    const bool ok = device->create_pipeline_layout(1, &p, &made);
    Log(LogLevel::info) << "mods::shader::OnInitPipelineLayout(" << what << PrintHandle(layout.handle) << ": "
                        << (ok ? 1 : 0) << " )";
    // A failed creation leaves handle 0, so there is nothing to destroy later and the injected
    // count is 0.
    if (!ok) made = {0};
    in.injection_layout = made;
    // The separate layout has a single parameter, so the index refers to that layout and not to
    // the game's.
    in.injection_index = 0;
    keep.made_injection_layout = made;
    keep.injected_count = made.handle != 0 ? kInjectionCount : 0;
  } else {
    keep.hand_off = std::move(claimed);
  }
  // Comes before the update below, so the list and the made layout have an owner even if that
  // update fails.
  Keep(layout, std::move(keep));

  // 4.
  if (!utils::pipeline_layout::UpdatePipelineLayoutData(layout, &StoreLayoutInjection, &in)) return;
  // 5.
  auto line = Log(LogLevel::info);
  line << "mods::shader::OnInitPipelineLayout(" << PrintHandle(layout.handle) << ", injection index: "
       << in.injection_index << ", descriptor injection index: " << in.descriptor_index
       << ", descriptor injection count: " << total
       << ", injection layout: " << PrintHandle(in.injection_layout.handle);
  if (vulkan) line << ", injection offset: " << in.first_constant;
  if (direct_x) line << ", cbvIndex:" << in.cbv_index;
  line << " )";
}

// Runs inside catch handlers at the boundary to the host. Logging may itself throw, and under
// noexcept that would end the process, so such an exception is swallowed.
void Report(const char* handler, const char* what) noexcept {
  try {
    Log(LogLevel::error) << "mods::shader::" << handler << "(" << what << ")";
  } catch (...) {
  }
}

}  // namespace

// Exceptions must not cross into the host; they are logged and turned into false, the same answer
// as a refusal.
bool OnCreatePipelineLayout(reshade::api::device* device, std::uint32_t& param_count,
                            reshade::api::pipeline_layout_param*& params) {
  try {
    return CreateLayout(device, param_count, params);
  } catch (const std::exception& e) {
    Report("OnCreatePipelineLayout", e.what());
  } catch (...) {
    Report("OnCreatePipelineLayout", "unknown exception");
  }
  return false;
}

void OnInitPipelineLayout(reshade::api::device* device, std::uint32_t param_count,
                          const reshade::api::pipeline_layout_param* params, reshade::api::pipeline_layout layout) {
  try {
    InitLayout(device, param_count, params, layout);
  } catch (const std::exception& e) {
    Report("OnInitPipelineLayout", e.what());
  } catch (...) {
    Report("OnInitPipelineLayout", "unknown exception");
  }
}

void OnDestroyPipelineLayout(reshade::api::device* device, reshade::api::pipeline_layout layout) {
  try {
    LayoutRecord gone;
    bool found = false;
    // Moves the record out, so that the erase below cannot free the parameter list or lose the
    // handle that still has to be destroyed.
    Records().modify_if(layout.handle, [&](LayoutRecord& r) {
      gone = std::move(r);
      found = true;
    });
    if (!found) return;
    Records().erase(layout.handle);
    CountsChanged();
    if (gone.made_injection_layout.handle != 0) {
      // The injection layout must be destroyed on the device that made it, so the recorded device
      // goes before the argument.
      reshade::api::device* owner = gone.device != nullptr ? gone.device : device;
      if (owner != nullptr) owner->destroy_pipeline_layout(gone.made_injection_layout);
    }
    if (gone.hand_off != nullptr)
      Log(LogLevel::info) << "mods::shader::OnDestroyPipelineLayout(" << PrintHandle(layout.handle) << ")";
  } catch (const std::exception& e) {
    Report("OnDestroyPipelineLayout", e.what());
  } catch (...) {
    Report("OnDestroyPipelineLayout", "unknown exception");
  }
}

std::uint32_t InjectedConstantCount(std::uint64_t layout) {
  std::uint32_t count = 0;
  // Copies the value inside the callback, so that no reference to the record outlives the lookup.
  // An unknown layout gives 0.
  Records().if_contains(layout, [&](const LayoutRecord& r) { count = r.injected_count; });
  return count;
}

void FreeLayoutHandOffs(reshade::api::device* device) {
  // The handles are gathered first because erasing the records drops them; the device is called
  // only afterwards, once no record refers to these layouts.
  std::vector<pipeline_layout> made;
  Records().for_each_exclusive([&](const std::uint64_t&, LayoutRecord& r) {
    if (r.device == device && r.made_injection_layout.handle != 0) made.push_back(r.made_injection_layout);
  });
  Records().erase_if([&](const std::uint64_t&, LayoutRecord& r) { return r.device == device; });
  CountsChanged();
  for (pipeline_layout l : made) device->destroy_pipeline_layout(l);
  std::lock_guard lock(pending_lock);
  // Also drops the lists whose layout was never initialised. The map's erase returns the next
  // iterator, which keeps the loop valid.
  for (auto it = Pending().begin(); it != Pending().end();)
    it = it->second->device == device ? Pending().erase(it) : std::next(it);
}

// The acquire load pairs with the increment in CountsChanged, so a reader that sees a new
// generation also sees the record changes made before it.
std::uint64_t InjectedCountGeneration() { return count_generation.load(std::memory_order_acquire); }

// Only memory is released here: handles of layouts made by init are forgotten without being
// destroyed, so devices that are still alive should go through FreeLayoutHandOffs first.
void FreeAllLayoutHandOffs() {
  Records().clear();
  CountsChanged();
  std::lock_guard lock(pending_lock);
  Pending().clear();
}

}  // namespace talvex::mods::shader
