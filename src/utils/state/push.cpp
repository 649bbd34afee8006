// The push-constant and push-descriptor trackers, per device API.
#include <algorithm>
#include <bit>
#include <span>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "utils/state/links.h"
#include "utils/state/state.h"

namespace talvex::utils::state {

namespace {

using namespace reshade::api;

// Common form for plain ranges and ranges with static samplers, so the mappers need one callback.
// The type is held as an integer because the update records and lists store it that way.
struct Range {
  std::uint32_t binding;
  std::uint32_t dx_register_index;
  std::uint32_t dx_register_space;
  std::uint32_t count;
  std::uint32_t type;
};

// Calls fn(Range) for each descriptor range of a parameter; false for a parameter type that
// has none.
template <class Fn>
bool ForEachRange(const pipeline_layout_param& p, Fn&& fn) {
  switch (p.type) {
    case pipeline_layout_param_type::push_descriptors: {
      const descriptor_range& r = p.push_descriptors;
      fn(Range{r.binding, r.dx_register_index, r.dx_register_space, r.count, static_cast<std::uint32_t>(r.type)});
      return true;
    }
    case pipeline_layout_param_type::descriptor_table:
    case pipeline_layout_param_type::push_descriptors_with_ranges:
      // A null range pointer gives no calls but still returns true, so the parameter counts as one
      // that can hold ranges and has none.
      for (std::uint32_t i = 0; i < p.descriptor_table.count && p.descriptor_table.ranges != nullptr; ++i) {
        const descriptor_range& r = p.descriptor_table.ranges[i];
        fn(Range{r.binding, r.dx_register_index, r.dx_register_space, r.count, static_cast<std::uint32_t>(r.type)});
      }
      return true;
    // Read through its own union member because these range elements have a different type, and
    // indexing must step by that type's size.
    case pipeline_layout_param_type::descriptor_table_with_static_samplers:
    case pipeline_layout_param_type::push_descriptors_with_static_samplers: {
      const auto& t = p.descriptor_table_with_static_samplers;
      for (std::uint32_t i = 0; i < t.count && t.ranges != nullptr; ++i) {
        const auto& r = t.ranges[i];
        fn(Range{r.binding, r.dx_register_index, r.dx_register_space, r.count, static_cast<std::uint32_t>(r.type)});
      }
      return true;
    }
    default:
      return false;
  }
}

// What the two numbers mean depends on the mapper that made them: register and space from MapD3D9,
// binding and array element from MapBinding.
struct Mapped {
  std::uint32_t first;
  std::uint32_t second;
};

// D3D9: descriptor i of the update as (register, register space).
std::optional<Mapped> MapD3D9(const pipeline_layout_param& p, const descriptor_table_update& u, std::uint32_t i) {
  // Widened to 64 bits so that a high binding plus i can't wrap round to a low one.
  const std::uint64_t b = std::uint64_t{u.binding} + i;
  std::optional<Mapped> out;
  ForEachRange(p, [&](const Range& r) {
    // ForEachRange can't be stopped early, so once a range has matched, the remaining calls return
    // here and the first match wins. Checking r.binding against b also keeps the subtraction below
    // from going negative.
    if (out || r.type != static_cast<std::uint32_t>(u.type) || r.binding > b) return;
    if (r.count != UINT32_MAX && b - r.binding >= r.count) return;
    // With update binding 4 and i = 2, b is 6; a range at binding 5 with register 10 and count 4
    // gives register 6 + 10 - 5 = 11.
    out = Mapped{static_cast<std::uint32_t>(b + r.dx_register_index - r.binding), r.dx_register_space};
  });
  return out;
}

// OpenGL, Vulkan: descriptor i of the update as (binding, array element); an update runs on
// into the following bindings when it passes the end of one.
std::optional<Mapped> MapBinding(const pipeline_layout_param& p, const descriptor_table_update& u, std::uint32_t i) {
  std::uint32_t ranges = 0;
  // The number of ranges bounds the walk below, and a parameter type without ranges ends here.
  if (!ForEachRange(p, [&](const Range&) { ++ranges; })) return std::nullopt;
  std::uint64_t e = i;
  std::uint32_t binding = u.binding;
  std::uint64_t offset = u.array_offset;
  for (std::uint32_t step = 0; step <= ranges; ++step) {
    std::optional<Range> found;
    ForEachRange(p, [&](const Range& r) {
      if (!found && r.type == static_cast<std::uint32_t>(u.type) && r.binding == binding) found = r;
    });
    if (!found) return std::nullopt;
    // An unbounded range takes all remaining elements, so the walk can't run past its end.
    if (found->count == UINT32_MAX) return Mapped{binding, static_cast<std::uint32_t>(offset + e)};
    // A start at or past the end of the range has no mapping. This also stops the walk at a range
    // of count 0.
    if (offset >= found->count) return std::nullopt;
    // With counts 4 at binding 0 and 8 at binding 1, an update at binding 0, offset 2, and i = 3
    // has two elements left in binding 0. So e drops to 1, offset to 0, and the next step returns
    // binding 1, element 1.
    if (e >= found->count - offset) {
      e -= found->count - offset;
      offset = 0;
      ++binding;
      continue;
    }
    return Mapped{binding, static_cast<std::uint32_t>(offset + e)};
  }
  return std::nullopt;
}

// True when no bit of stage lies outside stages: 0x10 passes for 0x30, but 0x30 fails for 0x10. A
// binding record shared by several stages is therefore touched just when the push names all of
// them.
bool AllIn(std::uint32_t stage, std::uint32_t stages) { return (stage & ~stages) == 0; }

// Part of the key in MergeBindings. Types 3 and 5 share one class and the other view types share
// another, so pushing type 4 over type 2 at the same binding and element replaces the entry, while
// type 3 gets an entry of its own.
std::uint32_t ViewClass(std::uint32_t type) { return (type == 3 || type == 5) ? 3 : 2; }

// Types whose descriptor carries a view handle that ViewOf can read; other types leave the binding
// entries untouched.
bool IsViewType(std::uint32_t type) {
  return type == 1 || type == 2 || type == 3 || type == 4 || type == 5 || type == 10;
}

const std::uint8_t* DescriptorAt(const descriptor_table_update& u, std::uint32_t i) {
  return static_cast<const std::uint8_t*>(u.descriptors) + std::size_t{i} * DescriptorSize(static_cast<std::uint32_t>(u.type));
}

// A sampler with a view is two 8-byte handles with the view second, hence the offset of 8. The
// copy avoids assuming how the caller's data is aligned.
std::uint64_t ViewOf(const descriptor_table_update& u, std::uint32_t i) {
  std::uint64_t v = 0;
  std::memcpy(&v, DescriptorAt(u, i) + (u.type == descriptor_type::sampler_with_resource_view ? 8 : 0), 8);
  return v;
}

// The next update record in use: a spare element past the count, else a new one.
DescriptorUpdateRecord& NextUpdate(StageBindings& s) {
  // Spare elements are reused as they are, old contents included, so the caller must fill in the
  // whole record. The returned reference should be used before the next call, which may grow the
  // list.
  if (s.update_record_count == s.update_records.size()) s.update_records.emplace_back();
  return s.update_records[s.update_record_count++];
}

// Overwrites the whole record, as needed for a reused one. The kind is set before the resize and
// copy because it decides the width of an element. The source must be tightly packed and must not
// lie in r's own array, which is cleared before the copy.
void FillUpdate(DescriptorUpdateRecord& r, std::uint32_t param, std::uint32_t binding, std::uint32_t array_offset,
                std::uint32_t count, std::uint32_t type, const void* descriptors) {
  r.parameter = param;
  r.binding = binding;
  r.array_offset = array_offset;
  r.count = count;
  r.type = type;
  r.descriptors.SetKind(type);
  r.descriptors.Clear();
  r.descriptors.Resize(count);
  if (count > 0) std::memcpy(r.descriptors.At(0), descriptors, KindWords(r.descriptors.kind) * 8 * count);
}

// One descriptor as its own update record: an equal record is replaced and moved to the
// end of those in use, else one is appended.
void PutSingle(StageBindings& s, std::uint32_t param, std::uint32_t binding, std::uint32_t array_offset,
               std::uint32_t type, const void* descriptor) {
  for (std::uint64_t i = 0; i < s.update_record_count; ++i) {
    DescriptorUpdateRecord& r = s.update_records[i];
    if (r.parameter == param && r.type == type && r.binding == binding && r.array_offset == array_offset &&
        r.count == 1) {
      FillUpdate(r, param, binding, array_offset, 1, type, descriptor);
      // Keeps the records in use ordered from oldest to newest push: a match on A in A B C gives B
      // C A. The range ends at the count in use, so spare elements stay behind it.
      std::rotate(s.update_records.begin() + i, s.update_records.begin() + i + 1,
                  s.update_records.begin() + s.update_record_count);
      return;
    }
  }
  FillUpdate(NextUpdate(s), param, binding, array_offset, 1, type, descriptor);
}

// The descriptor list of (param, type), emptied when it is taken anew.
DescriptorList& ListOf(StageBindings& s, std::uint32_t param, std::uint32_t type) {
  for (std::uint64_t i = 0; i < s.descriptor_list_count; ++i)
    if (s.descriptor_lists[i].parameter == param && s.descriptor_lists[i].type == type) return s.descriptor_lists[i];
  if (s.descriptor_list_count == s.descriptor_lists.size()) s.descriptor_lists.emplace_back();
  DescriptorList& l = s.descriptor_lists[s.descriptor_list_count++];
  // A spare list may still hold slots and presence flags from an earlier use; left in place, they
  // would pass for descriptors of the new parameter and type.
  l.array.Clear();
  l.present.clear();
  l.parameter = param;
  l.type = type;
  return l;
}

// Slots are indexed by binding number, and present tells written slots from gaps. A push of two
// descriptors at binding 3 into an empty list makes five slots with flags 0 0 0 1 1.
void StoreList(StageBindings& s, std::uint32_t param, std::uint32_t type, std::uint32_t binding,
               std::uint32_t count, const void* descriptors) {
  const std::uint64_t end = std::uint64_t{binding} + count;
  // Tested before ListOf, so an update that is too large to hold doesn't take up a list either.
  if (end > kMaxGrowableSlots) return;
  DescriptorList& l = ListOf(s, param, type);
  l.array.SetKind(type);
  if (l.array.size() < end) l.array.Resize(end);
  if (l.present.size() < end) l.present.resize(end, 0);
  const std::size_t bytes = KindWords(l.array.kind) * 8;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::memcpy(l.array.At(binding + i), static_cast<const std::uint8_t*>(descriptors) + i * bytes, bytes);
    l.present[binding + i] = 1;
  }
}

void MergeBindings(StageBindings& s, const base::Vector<BindingEntry>& scratch) {
  for (const BindingEntry& e : scratch) {
    auto it = std::find_if(s.binding_entries.begin(), s.binding_entries.end(), [&](const BindingEntry& b) {
      return b.view_class == e.view_class && b.binding == e.binding && b.element == e.element;
    });
    if (it != s.binding_entries.end()) {
      // A null view means unbound, so its entry is dropped by overwriting it with the last one.
      // Order is not kept: removing A from A B C leaves C B. A null view without an entry adds
      // nothing.
      if (e.view != 0) {
        it->view = e.view;
      } else {
        *it = s.binding_entries.back();
        s.binding_entries.pop_back();
      }
    } else if (e.view != 0) {
      s.binding_entries.push_back(e);
    }
  }
}

// The pointer leads into the vector itself, so it must not be kept across an insertion into
// binding_ranges.
BindingRange* FindRange(StageBindings& s, std::uint32_t param, std::uint32_t type, std::uint32_t binding) {
  for (BindingRange& r : s.binding_ranges)
    if (r.parameter == param && r.type == type && r.binding == binding) return &r;
  return nullptr;
}

bool HasRangeOf(StageBindings& s, std::uint32_t param, std::uint32_t type) {
  for (BindingRange& r : s.binding_ranges)
    if (r.parameter == param && r.type == type) return true;
  return false;
}

// The record store: binding ranges flattened into update records once, then the update
// whole, replacing the records of its binding whose span it covers.
void RecordStore(StageBindings& s, std::uint32_t param, const descriptor_table_update& u) {
  const auto type = static_cast<std::uint32_t>(u.type);
  if (s.ranges_flattened == 0) {
    for (BindingRange& r : s.binding_ranges) {
      for (std::uint32_t e = 0; e < r.capacity; ++e) {
        // One presence bit per element in 64-bit words: element 70 is bit 6 of word 1. Elements
        // that were not written get no record.
        if (((r.present[e / 64] >> (e % 64)) & 1) == 0) continue;
        FillUpdate(NextUpdate(s), r.parameter, r.binding, e, 1, r.type, r.array.At(e));
      }
      // The contents now live in the update records; clearing the bits keeps them from being
      // present in both places.
      std::fill(r.present.begin(), r.present.end(), 0);
    }
    // From here on StoreBindingUpdate writes mapped descriptors as single update records instead
    // of into the ranges.
    s.ranges_flattened = 1;
  }
  const std::uint64_t lo = u.array_offset;
  const std::uint64_t hi = lo + u.count;
  std::uint64_t w = 0;
  for (std::uint64_t i = 0; i < s.update_record_count; ++i) {
    DescriptorUpdateRecord& r = s.update_records[i];
    // Replaced records must lie wholly inside the new span. An update at offset 2 with count 4
    // spans 2 to 5: a record at 3 with count 2 goes, one at 5 with count 2 reaches 6 and stays.
    const bool covered = r.parameter == param && r.type == type && r.binding == u.binding && r.array_offset >= lo &&
                         std::uint64_t{r.array_offset} + r.count <= hi;
    if (covered) continue;
    // Compacts the survivors in their old order. Swapping instead of overwriting moves dropped
    // records behind the count, where NextUpdate can reuse them.
    if (w != i) std::swap(s.update_records[w], s.update_records[i]);
    ++w;
  }
  for (std::uint64_t i = w; i < s.update_record_count; ++i) s.update_records[i].count = 0;
  s.update_record_count = w;
  FillUpdate(NextUpdate(s), param, u.binding, u.array_offset, u.count, type, u.descriptors);
}

// Starts with the flat list when the array offset is 0, then keeps the update in one further form:
// binding ranges while they are not flattened, single records after that, or one whole record when
// the layout can't place every descriptor.
void StoreBindingUpdate(StageBindings& s, std::uint32_t param, const descriptor_table_update& u,
                        const pipeline_layout_param* p) {
  const auto type = static_cast<std::uint32_t>(u.type);
  if (u.array_offset == 0) StoreList(s, param, type, u.binding, u.count, u.descriptors);
  // Probes the last descriptor, the one that reaches furthest. RecordPushDescriptors has already
  // turned away a count of 0, so the subtraction can't wrap.
  const bool mode = p != nullptr && MapBinding(*p, u, u.count - 1).has_value();
  if (mode && s.ranges_flattened == 0) {
    // Ranges are made for all bindings of this parameter and type at once, so finding one means
    // that step is done.
    bool made = HasRangeOf(s, param, type);
    if (!made) {
      bool unbounded = false;
      ForEachRange(*p, [&](const Range& r) {
        // A range too large to hold is kept as update records.
        if (r.type == type && (r.count == UINT32_MAX || r.count > kMaxGrowableSlots)) unbounded = true;
      });
      if (!unbounded) {
        ForEachRange(*p, [&](const Range& r) {
          // Empty ranges need no storage, and a binding listed twice keeps the range made first.
          if (r.type != type || r.count == 0 || FindRange(s, param, type, r.binding) != nullptr) return;
          BindingRange& b = s.binding_ranges.emplace_back();
          b.parameter = param;
          b.binding = r.binding;
          b.capacity = r.count;
          b.type = type;
          b.array.SetKind(type);
          b.array.Resize(r.count);
          // Rounds up to whole words: 64 elements need one word, 65 need two.
          b.present.resize((r.count + 63) / 64, 0);
        });
        made = true;
      }
    }
    if (made) {
      // Checks the whole update before writing any of it, so a descriptor that doesn't fit sends
      // the update to RecordStore without leaving half of it in the ranges.
      bool all = true;
      for (std::uint32_t i = 0; i < u.count && all; ++i) {
        auto m = MapBinding(*p, u, i);
        BindingRange* r = m ? FindRange(s, param, type, m->first) : nullptr;
        all = r != nullptr && m->second < r->capacity;
      }
      if (all) {
        for (std::uint32_t i = 0; i < u.count; ++i) {
          auto m = MapBinding(*p, u, i);
          BindingRange* r = FindRange(s, param, type, m->first);
          r->array.Assign(m->second, DescriptorAt(u, i));
          r->present[m->second / 64] |= std::uint64_t{1} << (m->second % 64);
        }
        return;
      }
    }
  } else if (mode) {
    // Same check-then-write order for the flattened state, where each descriptor becomes a record
    // under the binding and element it maps to.
    bool all = true;
    for (std::uint32_t i = 0; i < u.count && all; ++i) all = MapBinding(*p, u, i).has_value();
    if (all) {
      for (std::uint32_t i = 0; i < u.count; ++i) {
        auto m = MapBinding(*p, u, i);
        PutSingle(s, param, m->first, m->second, type, DescriptorAt(u, i));
      }
      return;
    }
  }
  // Reached when the layout is unknown or can't hold the update. If the ranges were still in use,
  // this call flattens them, so later mapped updates take the single-record path.
  RecordStore(s, param, u);
}

void StoreD3D9(StageBindings& s, std::uint32_t param, const descriptor_table_update& u) {
  auto type = static_cast<std::uint32_t>(u.type);
  auto split = [&](std::uint32_t t, const std::uint8_t* descriptors, std::size_t bytes) {
    // Consecutive descriptors go to consecutive bindings, each as its own record, so a later push
    // of one register replaces just that register's record.
    for (std::uint32_t i = 0; i < u.count; ++i) PutSingle(s, param, u.binding + i, u.array_offset, t, descriptors + i * bytes);
  };
  // The flat list has no place for an array offset, so such an update is kept as single records
  // alone.
  if (u.array_offset != 0) {
    split(type, static_cast<const std::uint8_t*>(u.descriptors), DescriptorSize(type));
    return;
  }
  base::Vector<std::uint64_t> pairs;
  const void* descriptors = u.descriptors;
  // For these two stage and parameter pairs, type 2 views are stored as type 1, a sampler and view
  // pair. Views A and B become the words 0, A, 0, B, which puts each view where a type 1
  // descriptor has it.
  if (type == 2 && ((s.stage == 0x1 && param == 0) || (s.stage == 0x10 && param == 1))) {
    pairs.resize(std::size_t{u.count} * 2, 0);
    for (std::uint32_t i = 0; i < u.count; ++i) std::memcpy(&pairs[2 * i + 1], DescriptorAt(u, i), 8);
    descriptors = pairs.data();
    type = 1;
  }
  StoreList(s, param, type, u.binding, u.count, descriptors);
  // The size is looked up again because type may have changed above, and with it the stride. The
  // pairs buffer has to live until this call has copied from it.
  split(type, static_cast<const std::uint8_t*>(descriptors), DescriptorSize(type));
}

template <class R>
constexpr bool kIsD3D1011 = std::is_same_v<R, D3D10Record> || std::is_same_v<R, D3D11Record>;

// Takes one stage index, not a mask. The layout is noted before any test, so it is updated even
// when the descriptors are not stored.
void StoreStageSet(StageDescriptorMaps& maps, int k, std::uint64_t layout, const descriptor_table_update& u) {
  StageDescriptorSet& set = maps.sets[k];
  set.layout = layout;
  TrackingOptions* payload = StorePayload();
  // With this option byte at 0 the push leaves just the layout behind; without a payload, storing
  // goes ahead.
  if (payload != nullptr && payload->bytes[7] == 0) return;
  const std::uint64_t first = u.binding;
  const std::uint64_t n = u.count;
  switch (u.type) {
    case descriptor_type::sampler:
      // Comparing n with the room left avoids an overflowing first + n. An update that doesn't fit
      // is dropped whole, not cut: first 10 with n 7 exceeds the 6 slots left. The cases below use
      // the same test with their own limits.
      if (first <= 16 && n <= 16 - first) set.samplers.Write(first, static_cast<const std::uint64_t*>(u.descriptors), n);
      break;
    case descriptor_type::texture_shader_resource_view:
    case descriptor_type::buffer_shader_resource_view:
      if (first <= 128 && n <= 128 - first) set.views.Write(first, static_cast<const std::uint64_t*>(u.descriptors), n);
      break;
    case descriptor_type::texture_unordered_access_view:
    case descriptor_type::buffer_unordered_access_view:
      // These views are kept once per pipeline side and not per stage, so pushes for other stage
      // indexes store nothing.
      if ((k == 4 || k == 5) && first <= 64 && n <= 64 - first)
        (k == 4 ? maps.pixel_uavs : maps.compute_uavs).Write(first, static_cast<const std::uint64_t*>(u.descriptors), n);
      break;
    case descriptor_type::constant_buffer:
      if (first <= 14 && n <= 14 - first)
        set.constant_buffers.Write(first, static_cast<const buffer_range*>(u.descriptors), n);
      break;
    default:
      break;
  }
}

}  // namespace

// D3D12 constants go to one of two root constant stores, while other APIs write a block per
// parameter into each matching stage binding.
void RecordPushConstants(CommandListState* record, std::uint32_t stages, std::uint64_t layout, std::uint32_t param,
                         std::uint32_t first, std::uint32_t count, const void* values) {
  if (record == nullptr) return;
  if (record->api == 0xC000) {
    // Runs ahead of the checks, so the switch also sees a null layout or a mask that is neither
    // exactly graphics nor exactly compute; those calls store no constants.
    SwitchRootLayout(record, stages, layout);
    if (layout == 0 || (stages != kGraphicsStages && stages != kComputeStages)) return;
    // The cast relies on the api value tested above identifying the record's concrete type.
    auto& r = *reinterpret_cast<D3D12Record*>(record);
    r.tail.common_tail.root_constants[stages == kGraphicsStages ? 0 : 1].Push(
        param, first, static_cast<const std::uint32_t*>(values), count);
    return;
  }
  VisitRecord(record, [&](auto& r) {
    CommonState& c = r.body.common;
    for (std::uint64_t i = 0; i < c.stage_binding_count; ++i) {
      StageBindings& s = c.stage_bindings[i];
      if (!AllIn(s.stage, stages)) continue;
      // The layout is noted even when the tests below store no constants.
      s.SetLayout(layout);
      if (layout == 0) continue;
      // A count without values, or one past the growable bound, stores nothing.
      if (count > 0 && (values == nullptr || std::uint64_t{first} + count > kMaxGrowableSlots)) continue;
      PushConstantBlock* block = nullptr;
      for (std::uint64_t b = 0; b < s.push_constant_block_count; ++b)
        if (s.push_constant_blocks[b].parameter == param) block = &s.push_constant_blocks[b];
      if (block == nullptr) {
        if (s.push_constant_block_count == s.push_constant_blocks.size()) s.push_constant_blocks.emplace_back();
        // A reused block may carry another parameter's constants, so it is renamed and cleared
        // before use.
        block = &s.push_constant_blocks[s.push_constant_block_count++];
        block->parameter = param;
        block->constants.Clear();
      }
      // A count of 0 still leaves a block for the parameter, without writing to it.
      if (count > 0) block->constants.Write(first, static_cast<const std::uint32_t*>(values), count);
    }
  });
}

void RecordPushDescriptors(CommandListState* record, std::uint32_t stages, std::uint64_t layout, std::uint32_t param,
                           const descriptor_table_update& u) {
  if (record == nullptr) return;
  const auto type = static_cast<std::uint32_t>(u.type);
  // Later code counts on this: StoreBindingUpdate subtracts 1 from the count, and the copies need
  // a source and a nonzero descriptor size.
  if (u.count == 0 || u.descriptors == nullptr || DescriptorSize(type) == 0) return;
  VisitRecord(record, [&](auto& r) {
    using R = std::decay_t<decltype(r)>;
    CommonState& c = r.body.common;
    if constexpr (kIsD3D1011<R>) {
      if (c.stage_descriptor_maps.empty()) c.stage_descriptor_maps.emplace_back();
      StageDescriptorMaps& maps = c.stage_descriptor_maps[0];
      // Stands for "not a single stage". A mask with one bit below bit 14 becomes its index, so
      // 0x10 gives 4.
      int k = 14;
      if (std::popcount(stages) == 1 && stages < (1u << 14)) k = std::countr_zero(stages);
      if (k >= 0 && k <= 5) {
        StoreStageSet(maps, k, layout, u);
      } else {
        // Other masks are spread over the sets of their stages: 0x11 writes sets 0 and 4. Bits
        // above 0x20 match no set and are ignored.
        for (int s = 0; s < 5; ++s)
          if ((stages & (1u << s)) != 0) StoreStageSet(maps, s, layout, u);
        if ((stages & 0x20) != 0) StoreStageSet(maps, 5, layout, u);
      }
    } else if constexpr (std::is_same_v<R, D3D12Record>) {
      SwitchRootLayout(record, stages, layout);
      if (layout == 0 || (stages != kGraphicsStages && stages != kComputeStages)) return;
      const int k = stages == kGraphicsStages ? 0 : 1;
      auto& storage = r.body.stage_record_storage;
      // A lone descriptor of these types at binding 0 and offset 0 is kept as a root descriptor in
      // the slot of its parameter; anything else becomes an update record.
      if (param < 64 && u.count == 1 && u.binding == 0 && u.array_offset == 0 &&
          (type == 4 || type == 5 || type == 6 || type == 10)) {
        RootDescriptor d;
        d.type = type;
        if (type == 6)
          std::memcpy(&d.range, u.descriptors, sizeof(buffer_range));
        else
          std::memcpy(&d.view, u.descriptors, 8);
        r.body.root_descriptors[k].entries.Write(param, &d, 1);
        // A parameter is held in one form at a time, so its older update record is emptied. The
        // size tests come first because the stage records may not have been made yet.
        if (storage.size() > static_cast<std::size_t>(k)) {
          StageBindings& s = storage[k];
          if (param < s.update_record_count && param < s.update_records.size()) {
            s.update_records[param].count = 0;
            s.update_records[param].descriptors.Clear();
          }
        }
        return;
      }
      // Update records are indexed by root parameter, of which a signature has 64.
      if (param >= 64) return;
      r.body.EnsureStageRecords();
      StageBindings& s = storage[k];
      // Records made under another layout are discarded, since parameter indexes mean nothing
      // across layouts.
      if (layout != s.layout) {
        s.Empty();
        s.binding_ranges.clear();
      }
      s.layout = layout;
      // The reverse of the step above: the parameter now holds an update record, so its root
      // descriptor goes.
      r.body.root_descriptors[k].entries.Reset(param);
      if (s.update_records.size() < param + 1u) s.update_records.resize(param + 1u);
      // Raising the count brings spare elements into use, so their stale counts are zeroed first.
      // With 2 in use and param 5, records 2 to 5 are zeroed and the count becomes 6.
      for (std::uint64_t i = s.update_record_count; i < param + 1u; ++i) s.update_records[i].count = 0;
      if (s.update_record_count < param + 1u) s.update_record_count = param + 1u;
      FillUpdate(s.update_records[param], param, u.binding, u.array_offset, u.count, type, u.descriptors);
    } else {
      constexpr bool kD3D9 = std::is_same_v<R, D3D9Record>;
      const pipeline_layout_param* p = nullptr;
      std::span<const pipeline_layout_param> params;
      if (layout != 0) {
        if constexpr (kD3D9) {
          if (IsViewType(type)) params = links::ParamsOf(links::FindLayout(layout));
        } else {
          // Vulkan has a cache entry each for masks with 0x20, for ray tracing masks and for the
          // rest, so alternating between them doesn't evict the others' layout. 0x20 wins when a
          // mask has both.
          int entry = 0;
          if constexpr (std::is_same_v<R, VulkanRecord>)
            entry = (stages & 0x20) != 0 ? 1 : (stages & kRayTracingStages) != 0 ? 2 : 0;
          LayoutCacheEntry& e = c.layout_cache[entry];
          if (e.layout != layout) e = {layout, nullptr};
          // A failed lookup stays null in the cache and is tried again on the next push, so a
          // layout recorded later is still found.
          if (e.data == nullptr) e.data = links::FindLayout(layout);
          params = links::ParamsOf(e.data);
        }
      }
      // A parameter index past the layout's end leaves p null: no view entries are made, and the
      // update is stored without mapping.
      if (param < params.size()) p = &params[param];
      c.binding_scratch.clear();
      if (IsViewType(type) && p != nullptr) {
        // The view entries are worked out once and then merged into each matching stage. The first
        // descriptor without a mapping ends the loop, but those before it are kept.
        for (std::uint32_t i = 0; i < u.count; ++i) {
          auto m = kD3D9 ? MapD3D9(*p, u, i) : MapBinding(*p, u, i);
          if (!m) break;
          c.binding_scratch.push_back({ViewClass(type), m->first, m->second, 0, ViewOf(u, i)});
        }
      }
      for (std::uint64_t i = 0; i < c.stage_binding_count; ++i) {
        StageBindings& s = c.stage_bindings[i];
        if (!AllIn(s.stage, stages)) continue;
        s.SetLayout(layout);
        MergeBindings(s, c.binding_scratch);
        // Without a layout there were no parameters and so no entries to merge; such a push
        // changes nothing but the noted layout.
        if (layout == 0) continue;
        if constexpr (kD3D9)
          StoreD3D9(s, param, u);
        else
          StoreBindingUpdate(s, param, u, p);
      }
    }
  });
}

// The record may be null here; RecordPushConstants returns at once in that case, so no check is
// needed.
void OnPushConstants(command_list* cmd_list, shader_stage stages, reshade::api::pipeline_layout layout, std::uint32_t layout_param,
                     std::uint32_t first, std::uint32_t count, const void* values) {
  RecordPushConstants(GetRecord(cmd_list), static_cast<std::uint32_t>(stages), layout.handle, layout_param, first,
                      count, values);
}

void OnPushDescriptors(command_list* cmd_list, shader_stage stages, reshade::api::pipeline_layout layout, std::uint32_t layout_param,
                       const descriptor_table_update& update) {
  RecordPushDescriptors(GetRecord(cmd_list), static_cast<std::uint32_t>(stages), layout.handle, layout_param, update);
}

}  // namespace talvex::utils::state
