// The per-command-list state record and its parts. Whichever module leads the State store
// makes a command list's record and any module of the framework reads or frees it, so
// every record here is fixed to the byte (the static_asserts below) on both compilers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <variant>

#include "base/bucket_table.h"
#include "base/vector.h"
#include "host/enums.h"
#include "host/objects.h"
#include "host/structs.h"
#include "utils/state/slot_map.h"

namespace talvex::utils::pipeline_layout {
struct PipelineLayoutData;
}

namespace talvex::utils::state {

// Shader-stage groups of the records.
inline constexpr std::uint32_t kGraphicsStages = 0xDF;
inline constexpr std::uint32_t kComputeStage = 0x20;
inline constexpr std::uint32_t kRayTracingStages = 0x3F00;
inline constexpr std::uint32_t kComputeStages = 0x3F20;
inline constexpr std::uint32_t kAllStages = 0x7FFFFFFF;

// Indexes of CommonState::changed.
enum Changed : std::size_t {
  kChangedRenderTargets = 0,
  kChangedViewports = 6,
  kChangedScissors = 7,
  kChangedGraphicsTables = 8,
  kChangedComputeTables = 9,
  kChangedRayTracingTables = 10,
  kChangedIndexBuffer = 11,
};

// Bytes of one descriptor of a type; 0 for a type that is not tracked.
constexpr std::uint32_t DescriptorSize(std::uint32_t type) {
  switch (type) {
    case 0: case 2: case 3: case 4: case 5: case 10:
      return 8;
    case 1:
      return 16;
    case 6: case 7:
      return 24;
    default:
      return 0;
  }
}

// The kind of a typed descriptor array that a type selects: 0 samplers, 1 views, 2 buffer
// ranges, 3 sampler and view pairs, 0xFF none.
constexpr std::uint8_t DescriptorKind(std::uint32_t type) {
  switch (type) {
    case 0:
      return 0;
    case 1:
      return 3;
    case 2: case 3: case 4: case 5: case 10:
      return 1;
    case 6: case 7:
      return 2;
    default:
      return 0xFF;
  }
}
// 64-bit words per element of a kind.
constexpr std::size_t KindWords(std::uint8_t kind) {
  return kind == 2 ? 3 : kind == 3 ? 2 : kind == 0xFF ? 0 : 1;
}

struct VertexBufferSlot {
  std::uint64_t buffer = 0;
  std::uint64_t offset = 0;
  std::uint32_t stride = 0;
  std::uint32_t reserved = 0;
};
static_assert(sizeof(VertexBufferSlot) == 24);

struct RootDescriptor {
  std::uint32_t type = 6;
  std::uint32_t reserved = 0;
  reshade::api::buffer_range range{{0}, 0, UINT64_MAX};
  std::uint64_t view = 0;
};
static_assert(sizeof(RootDescriptor) == 40);
static_assert(offsetof(RootDescriptor, range) == 8 && offsetof(RootDescriptor, view) == 32);

struct RootDescriptorTable {
  SlotMap<RootDescriptor, 64> entries;
};
static_assert(sizeof(RootDescriptorTable) == 2568);

struct RootConstantEntry {
  std::uint8_t start;
  std::uint8_t last;
  std::uint8_t size;
  std::uint8_t contiguous;
};

// The root constants of up to 64 root parameters in one shared pool of 64 cells.
struct RootConstantArena {
  RootConstantEntry entries[64] = {};
  std::uint64_t entry_mask = 0;
  std::uint32_t cells[64] = {};
  std::uint64_t cell_mask = 0;
  std::uint8_t next[64] = {};
  std::uint32_t cells_used = 0;
  std::uint32_t reserved = 0;

  // Packs count constants of parameter p from constant `first`; a push out of bounds or
  // beyond the free cells changes nothing.
  void Push(std::uint32_t p, std::uint32_t first, const std::uint32_t* values, std::uint32_t count);
  void Clear() {
    entry_mask = 0;
    cell_mask = 0;
    cells_used = 0;
  }
};
static_assert(sizeof(RootConstantArena) == 600);
static_assert(offsetof(RootConstantArena, entry_mask) == 256);
static_assert(offsetof(RootConstantArena, cells) == 264);
static_assert(offsetof(RootConstantArena, cell_mask) == 520);
static_assert(offsetof(RootConstantArena, next) == 528);
static_assert(offsetof(RootConstantArena, cells_used) == 592);

// Per root parameter {low byte: first packed constant, high byte: count}, then the packed
// constants; `in_use` is the number of packed constants.
struct ConstantBlock {
  SlotMap<std::uint16_t, 64> parameters;
  SlotMap<std::uint32_t, 64> constants;
  std::uint32_t in_use = 0;
  std::uint32_t reserved = 0;

  void Empty() {
    parameters.Clear();
    constants.Clear();
    in_use = 0;
  }
};
static_assert(sizeof(ConstantBlock) == 408);
static_assert(offsetof(ConstantBlock, constants) == 136 && offsetof(ConstantBlock, in_use) == 400);

// Descriptors of one kind as 64-bit words (1, 1, 3 or 2 a descriptor).
struct TypedDescriptorArray {
  base::Vector<std::uint64_t> words;
  std::uint8_t kind = 0xFF;
  std::uint8_t reserved[7] = {};

  std::size_t size() const { return kind == 0xFF ? 0 : words.size() / KindWords(kind); }
  // Empties the array when `type` is of another kind, and takes that kind.
  void SetKind(std::uint32_t type) {
    const std::uint8_t k = DescriptorKind(type);
    if (k != kind) {
      words.clear();
      kind = k;
    }
  }
  void Resize(std::size_t n) { words.resize(n * KindWords(kind), 0); }
  std::uint64_t* At(std::size_t i) { return words.data() + i * KindWords(kind); }
  const std::uint64_t* At(std::size_t i) const { return words.data() + i * KindWords(kind); }
  void Assign(std::size_t i, const void* descriptor) {
    std::memcpy(At(i), descriptor, KindWords(kind) * 8);
  }
  void Clear() { words.clear(); }
};
static_assert(sizeof(TypedDescriptorArray) == 32 && offsetof(TypedDescriptorArray, kind) == 24);

struct DescriptorList {
  std::uint32_t parameter = 0;
  std::uint32_t type = 0;
  TypedDescriptorArray array;
  base::Vector<std::uint8_t> present;
};
static_assert(sizeof(DescriptorList) == 64);
static_assert(offsetof(DescriptorList, array) == 8 && offsetof(DescriptorList, present) == 40);

struct DescriptorUpdateRecord {
  std::uint32_t parameter = 0;
  std::uint32_t binding = 0;
  std::uint32_t array_offset = 0;
  std::uint32_t count = 0;
  std::uint32_t type = 0;
  std::uint32_t reserved = 0;
  TypedDescriptorArray descriptors;
};
static_assert(sizeof(DescriptorUpdateRecord) == 56 && offsetof(DescriptorUpdateRecord, descriptors) == 24);

struct PushConstantBlock {
  std::uint32_t parameter = 0;
  std::uint32_t reserved = 0;
  GrowableSlotMap<std::uint32_t> constants;
};
static_assert(sizeof(GrowableSlotMap<std::uint32_t>) == 296);
static_assert(sizeof(PushConstantBlock) == 304);
static_assert(offsetof(PushConstantBlock, constants) == 8);

struct BindingEntry {
  std::uint32_t view_class = 0;  // 2 shader resource, 3 unordered access
  std::uint32_t binding = 0;
  std::uint32_t element = 0;
  std::uint32_t reserved = 0;
  std::uint64_t view = 0;
};
static_assert(sizeof(BindingEntry) == 24 && offsetof(BindingEntry, view) == 16);

struct BindingRange {
  std::uint32_t parameter = 0;
  std::uint32_t binding = 0;
  std::uint32_t capacity = 0;
  std::uint32_t type = 0;
  TypedDescriptorArray array;
  base::Vector<std::uint64_t> present;
};
static_assert(sizeof(BindingRange) == 72);
static_assert(offsetof(BindingRange, array) == 16 && offsetof(BindingRange, present) == 48);

// The push state of one shader stage (on D3D12, of one root signature).
struct StageBindings {
  std::uint32_t stage = kAllStages;
  std::uint32_t reserved = 0;
  std::uint64_t layout = 0;
  base::Vector<DescriptorList> descriptor_lists;
  base::Vector<DescriptorUpdateRecord> update_records;
  base::Vector<PushConstantBlock> push_constant_blocks;
  base::Vector<BindingEntry> binding_entries;
  std::uint64_t descriptor_list_count = 0;
  std::uint64_t update_record_count = 0;
  std::uint64_t push_constant_block_count = 0;
  base::Vector<BindingRange> binding_ranges;
  std::uint8_t ranges_flattened = 0;
  std::uint8_t reserved1[7] = {};
  RootDescriptorTable* root_descriptors = nullptr;

  StageBindings() = default;
  explicit StageBindings(std::uint32_t s) : stage(s) {}
  // Capture copies every stage record and most hold no vectors: an empty one is not built
  // through the vectors' copies, and one test finds that out for all five.
  StageBindings(const StageBindings& o)
      : stage(o.stage),
        reserved(o.reserved),
        layout(o.layout),
        descriptor_list_count(o.descriptor_list_count),
        update_record_count(o.update_record_count),
        push_constant_block_count(o.push_constant_block_count),
        ranges_flattened(o.ranges_flattened),
        root_descriptors(o.root_descriptors) {
    std::memcpy(reserved1, o.reserved1, sizeof(reserved1));
    if (!o.HoldsNone()) CopyVectors(o);
  }
  StageBindings(StageBindings&&) = default;
  StageBindings& operator=(const StageBindings&) = default;
  StageBindings& operator=(StageBindings&&) = default;
  ~StageBindings() = default;

  void SetLayout(std::uint64_t l) {
    if (l != layout) Empty();
    layout = l;
  }
  void Empty();
  // Reset runs on every stage record at each list reset and table-layout change; a record
  // that holds nothing only drops its layout, without the call.
  void Reset() {
    layout = 0;
    // One test of all five (no branch per part): the common case is a record with none.
    if ((descriptor_list_count | update_record_count | push_constant_block_count | Span(binding_entries) |
         Span(binding_ranges)) == 0) {
      if (root_descriptors != nullptr) root_descriptors->entries.Clear();
      ranges_flattened = 0;
      return;
    }
    ResetFilled();
  }

  // Stores into a record need a layout, and every way to layout 0 empties it: a record at
  // layout 0 without binding ranges (which only Reset drops) is as Reset leaves it, so long
  // as it has no root descriptors (D3D12's records have them).
  bool ResetWouldKeep() const { return (layout | Span(binding_ranges)) == 0; }

  // True when none of the five vectors has an element (whatever the counts say).
  bool HoldsNone() const {
    return (Span(descriptor_lists) | Span(update_records) | Span(push_constant_blocks) | Span(binding_entries) |
            Span(binding_ranges)) == 0;
  }

 private:
  void ResetFilled();
  void CopyVectors(const StageBindings& o);

 public:
  // Zero for an empty vector, without a branch.
  template <class V>
  static std::uintptr_t Span(const V& v) {
    return reinterpret_cast<std::uintptr_t>(v.data()) ^ reinterpret_cast<std::uintptr_t>(v.data() + v.size());
  }
};
static_assert(sizeof(StageBindings) == 176);
static_assert(offsetof(StageBindings, layout) == 8);
static_assert(offsetof(StageBindings, descriptor_lists) == 16);
static_assert(offsetof(StageBindings, update_records) == 40);
static_assert(offsetof(StageBindings, push_constant_blocks) == 64);
static_assert(offsetof(StageBindings, binding_entries) == 88);
static_assert(offsetof(StageBindings, descriptor_list_count) == 112);
static_assert(offsetof(StageBindings, update_record_count) == 120);
static_assert(offsetof(StageBindings, push_constant_block_count) == 128);
static_assert(offsetof(StageBindings, binding_ranges) == 136);
static_assert(offsetof(StageBindings, ranges_flattened) == 160);
static_assert(offsetof(StageBindings, root_descriptors) == 168);

// Resets each of the n stage records whose stage `wanted` takes. With the body's own count
// (N), which its links give unless the record was made otherwise, the loop unrolls. Records
// without root descriptors (`kUnrooted`) that a reset would leave as they are are passed
// over; the callers first test all at once (StageRecordsAtRest), the usual case.
template <std::size_t N, bool kUnrooted, class Wanted>
void ResetEachStageRecord(StageBindings* records, std::uint64_t n, Wanted wanted) {
  const auto reset = [&](StageBindings& s) {
    if (!wanted(s.stage)) return;
    if constexpr (kUnrooted) {
      if (s.ResetWouldKeep()) return;
    }
    s.Reset();
  };
  if (n == N) {
#pragma GCC unroll 16
    for (std::size_t i = 0; i < N; ++i) reset(records[i]);
    return;
  }
  for (std::uint64_t i = 0; i < n; ++i) reset(records[i]);
}

// True when the n records are a body's own N and none holds a layout or a binding range, so
// that a reset would leave every one of them (without root descriptors) as it is. One test
// for all: the usual case. The ranges' lengths are summed rather than each tested: none is
// negative, so the sum is zero only when all are, and a record costs three instructions.
template <std::size_t N>
bool StageRecordsAtRest(const StageBindings* records, std::uint64_t n) {
  if (n != N) return false;
  std::uint64_t layouts = 0;
  std::uintptr_t lengths = 0;
#pragma GCC unroll 16
  for (std::size_t i = 0; i < N; ++i) {
    layouts |= records[i].layout;
    lengths += reinterpret_cast<std::uintptr_t>(records[i].binding_ranges.end());
    lengths -= reinterpret_cast<std::uintptr_t>(records[i].binding_ranges.begin());
  }
  return (layouts | lengths) == 0;
}

struct StageDescriptorSet {
  std::uint64_t layout = 0;
  SlotMap<std::uint64_t, 16> samplers;
  SlotMap<std::uint64_t, 128> views;
  SlotMap<reshade::api::buffer_range, 14> constant_buffers;
  void ClearPresence() {
    samplers.Clear();
    views.Clear();
    constant_buffers.Clear();
  }
};
static_assert(sizeof(SlotMap<std::uint64_t, 128>) == 1048);
static_assert(sizeof(StageDescriptorSet) == 1536);
static_assert(offsetof(StageDescriptorSet, samplers) == 8);
static_assert(offsetof(StageDescriptorSet, views) == 144);
static_assert(offsetof(StageDescriptorSet, constant_buffers) == 1192);

// Sets for vertex, hull, domain, geometry, pixel and compute, then the unordered-access
// views of the pixel and the compute stage (D3D10, D3D11).
struct StageDescriptorMaps {
  StageDescriptorSet sets[6];
  SlotMap<std::uint64_t, 64> pixel_uavs;
  SlotMap<std::uint64_t, 64> compute_uavs;
};
static_assert(sizeof(StageDescriptorMaps) == 10256);
static_assert(offsetof(StageDescriptorMaps, pixel_uavs) == 9216);
static_assert(offsetof(StageDescriptorMaps, compute_uavs) == 9736);

struct LayoutCacheEntry {
  std::uint64_t layout = 0;
  const pipeline_layout::PipelineLayoutData* data = nullptr;
};
static_assert(sizeof(LayoutCacheEntry) == 16);

struct BoundPipelineSlot {
  std::uint32_t stage = kAllStages;
  std::uint32_t reserved = 0;
  std::uint64_t pipeline = 0;
  std::uint8_t kind = 0;
  std::uint8_t reserved1[7] = {};
  std::uint64_t sequence = 0;
};
static_assert(sizeof(BoundPipelineSlot) == 32);
static_assert(offsetof(BoundPipelineSlot, pipeline) == 8 && offsetof(BoundPipelineSlot, kind) == 16 &&
              offsetof(BoundPipelineSlot, sequence) == 24);

// The first part of every body; it starts at offset 16 of the record.
struct CommonState {
  std::uint64_t* render_targets = nullptr;
  std::uint64_t render_target_count = 0;
  std::uint64_t depth_stencil = 0;
  std::uint64_t reserved40 = 0;
  std::int32_t reserved48 = -1;
  std::uint32_t reserved52[2] = {};
  base::Vector<reshade::api::viewport> viewports;
  base::Vector<std::uint8_t> viewport_present;
  base::Vector<reshade::api::rect> scissors;
  base::Vector<std::uint8_t> scissor_present;
  std::uint64_t graphics_table_layout = 0;
  std::uint64_t compute_table_layout = 0;
  std::uint64_t ray_tracing_table_layout = 0;
  StageBindings* stage_bindings = nullptr;
  std::uint64_t stage_binding_count = 0;
  ConstantBlock* constant_blocks = nullptr;
  std::uint64_t constant_block_count = 0;
  base::Vector<std::uint64_t> vertex_buffers;
  base::Vector<std::uint64_t> vertex_buffer_offsets;
  base::Vector<std::uint32_t> vertex_buffer_strides;
  base::Vector<std::uint8_t> vertex_buffer_present;
  std::uint64_t index_buffer = 0;
  std::uint64_t index_buffer_offset = 0;
  std::uint32_t index_size = 0;
  std::uint8_t changed[12] = {};
  base::BucketMap<std::uint32_t, std::uint32_t> dynamic_states;
  base::Vector<std::uint32_t> dynamic_state_order;
  std::uint32_t body_api = 0;
  std::uint32_t reserved436 = 0;
  std::uint64_t graphics_root_layout = 0;
  std::uint64_t compute_root_layout = 0;
  base::Vector<StageDescriptorMaps> stage_descriptor_maps;
  SlotMap<reshade::api::viewport, 16> fixed_viewports;
  SlotMap<reshade::api::rect, 16> fixed_scissors;
  base::Vector<BindingEntry> binding_scratch;
  std::uint32_t render_pass_depth = 0;
  std::uint32_t reserved1164 = 0;
  base::Vector<BoundPipelineSlot> ordered_pipelines;
  std::uint64_t reserved1192[3] = {};
  LayoutCacheEntry layout_cache[3];
  RootDescriptorTable* root_descriptor_tables = nullptr;
  std::uint64_t root_descriptor_table_count = 0;

  explicit CommonState(std::uint32_t api) : body_api(api) {}
  CommonState(const CommonState&) = default;
  CommonState(CommonState&&) = default;
  CommonState& operator=(const CommonState&) = default;
  CommonState& operator=(CommonState&&) = default;

  StageDescriptorMaps* descriptor_maps() {
    return stage_descriptor_maps.empty() ? nullptr : &stage_descriptor_maps[0];
  }
  const StageDescriptorMaps* descriptor_maps() const {
    return stage_descriptor_maps.empty() ? nullptr : &stage_descriptor_maps[0];
  }
};

// Offsets of CommonState fields within the record (the record's header is 16 bytes).
#define TALVEX_COMMON_AT(field, at) static_assert(offsetof(CommonState, field) + 16 == (at), #field)
TALVEX_COMMON_AT(render_targets, 16);
TALVEX_COMMON_AT(render_target_count, 24);
TALVEX_COMMON_AT(depth_stencil, 32);
TALVEX_COMMON_AT(reserved40, 40);
TALVEX_COMMON_AT(reserved48, 48);
TALVEX_COMMON_AT(reserved52, 52);
TALVEX_COMMON_AT(viewports, 64);
TALVEX_COMMON_AT(viewport_present, 88);
TALVEX_COMMON_AT(scissors, 112);
TALVEX_COMMON_AT(scissor_present, 136);
TALVEX_COMMON_AT(graphics_table_layout, 160);
TALVEX_COMMON_AT(compute_table_layout, 168);
TALVEX_COMMON_AT(ray_tracing_table_layout, 176);
TALVEX_COMMON_AT(stage_bindings, 184);
TALVEX_COMMON_AT(stage_binding_count, 192);
TALVEX_COMMON_AT(constant_blocks, 200);
TALVEX_COMMON_AT(constant_block_count, 208);
TALVEX_COMMON_AT(vertex_buffers, 216);
TALVEX_COMMON_AT(vertex_buffer_offsets, 240);
TALVEX_COMMON_AT(vertex_buffer_strides, 264);
TALVEX_COMMON_AT(vertex_buffer_present, 288);
TALVEX_COMMON_AT(index_buffer, 312);
TALVEX_COMMON_AT(index_buffer_offset, 320);
TALVEX_COMMON_AT(index_size, 328);
TALVEX_COMMON_AT(changed, 332);
TALVEX_COMMON_AT(dynamic_states, 344);
TALVEX_COMMON_AT(dynamic_state_order, 408);
TALVEX_COMMON_AT(body_api, 432);
TALVEX_COMMON_AT(graphics_root_layout, 440);
TALVEX_COMMON_AT(compute_root_layout, 448);
TALVEX_COMMON_AT(stage_descriptor_maps, 456);
TALVEX_COMMON_AT(fixed_viewports, 480);
TALVEX_COMMON_AT(fixed_scissors, 872);
TALVEX_COMMON_AT(binding_scratch, 1136);
TALVEX_COMMON_AT(render_pass_depth, 1160);
TALVEX_COMMON_AT(ordered_pipelines, 1168);
TALVEX_COMMON_AT(reserved1192, 1192);
TALVEX_COMMON_AT(layout_cache, 1216);
TALVEX_COMMON_AT(root_descriptor_tables, 1264);
TALVEX_COMMON_AT(root_descriptor_table_count, 1272);
#undef TALVEX_COMMON_AT
static_assert(sizeof(CommonState) == 1264);
static_assert(sizeof(base::BucketMap<std::uint32_t, std::uint32_t>) == 64);

// The body of D3D9, D3D10, D3D11, OpenGL and Vulkan: N stage records, one per shader stage.
template <std::uint32_t Api, std::size_t N>
struct StageState {
  static constexpr std::size_t kStages = N;
  CommonState common{Api};
  base::Vector<std::uint64_t> render_target_storage;
  std::uint64_t reserved1304[8] = {};
  GrowableSlotMap<std::uint64_t> graphics_tables;
  GrowableSlotMap<std::uint64_t> compute_tables;
  GrowableSlotMap<std::uint64_t> ray_tracing_tables;
  ConstantBlock reserved_constant_block;
  RootDescriptorTable reserved_root_descriptors;
  StageBindings stage_records[N];

  StageState();
  StageState(const StageState& other);
  StageState(StageState&& other) noexcept;
  StageState& operator=(const StageState& other);
  StageState& operator=(StageState&& other) noexcept;

  void Relink();
  void Reset();

 private:
  // The copy, with the stage records copy-made in place.
  template <std::size_t... I>
  StageState(const StageState& other, std::index_sequence<I...>);
};

using D3D9State = StageState<0x9000, 2>;
using D3D10State = StageState<0xA000, 3>;
using D3D11State = StageState<0xB000, 6>;
using OpenGLState = StageState<0x10000, 6>;
using VulkanState = StageState<0x20000, 14>;

static_assert(sizeof(GrowableSlotMap<std::uint64_t>) == 552);
#define TALVEX_STAGE_AT(field, at) static_assert(offsetof(D3D11State, field) + 16 == (at), #field)
TALVEX_STAGE_AT(render_target_storage, 1280);
TALVEX_STAGE_AT(reserved1304, 1304);
TALVEX_STAGE_AT(graphics_tables, 1368);
TALVEX_STAGE_AT(compute_tables, 1920);
TALVEX_STAGE_AT(ray_tracing_tables, 2472);
TALVEX_STAGE_AT(reserved_constant_block, 3024);
TALVEX_STAGE_AT(reserved_root_descriptors, 3432);
TALVEX_STAGE_AT(stage_records, 6000);
#undef TALVEX_STAGE_AT

struct D3D12State {
  CommonState common{0xC000};
  std::uint64_t render_target_storage[8] = {};
  std::uint64_t reserved1344[2] = {};
  SlotMap<std::uint64_t, 64> graphics_tables;
  SlotMap<std::uint64_t, 64> compute_tables;
  std::uint64_t reserved2400[2] = {};
  RootDescriptorTable root_descriptors[2];
  base::Vector<StageBindings> stage_record_storage;

  D3D12State();
  D3D12State(const D3D12State& other);
  D3D12State(D3D12State&& other) noexcept;
  D3D12State& operator=(const D3D12State& other);
  D3D12State& operator=(D3D12State&& other) noexcept;

  void Relink();
  void Reset();
  // Gives the storage its two records (graphics, compute) when it has none.
  void EnsureStageRecords();
};
#define TALVEX_D3D12_AT(field, at) static_assert(offsetof(D3D12State, field) + 16 == (at), #field)
TALVEX_D3D12_AT(render_target_storage, 1280);
TALVEX_D3D12_AT(reserved1344, 1344);
TALVEX_D3D12_AT(graphics_tables, 1360);
TALVEX_D3D12_AT(compute_tables, 1880);
TALVEX_D3D12_AT(reserved2400, 2400);
TALVEX_D3D12_AT(root_descriptors, 2416);
TALVEX_D3D12_AT(stage_record_storage, 7552);
#undef TALVEX_D3D12_AT
static_assert(sizeof(D3D12State) + 16 == 7576);

// Dynamic states that a D3D12 record keeps in fixed slots, by slot.
inline constexpr std::uint32_t kD3D12DynamicStates[7] = {1000, 193, 57, 1008, 195, 1002, 175};

struct CommonTail {
  SlotMap<std::uint32_t, 7> dynamic_state_values;
  SlotMap<VertexBufferSlot, 32> vertex_buffer_slots;
  RootConstantArena root_constants[2];
};
static_assert(sizeof(CommonTail) == 2016);
static_assert(offsetof(CommonTail, vertex_buffer_slots) == 40);
static_assert(offsetof(CommonTail, root_constants) == 816);

template <std::size_t S>
struct StateTail {
  static constexpr std::size_t kSlots = S;
  BoundPipelineSlot bound_pipelines[S];
  std::uint64_t bound_pipeline_mask = 0;
  std::uint64_t bind_sequence = 0;
  CommonTail common_tail;
};

// The record's header; every reader interprets the rest by `api`.
struct CommandListState {
  std::uint32_t api = 0;
  std::uint32_t reserved = 0;
  CommandListState* self = nullptr;

  void Reset();
};
static_assert(sizeof(CommandListState) == 16);

template <class Body, std::size_t S>
struct TypedRecord {
  using body_type = Body;
  using tail_type = StateTail<S>;
  CommandListState header;
  Body body;
  StateTail<S> tail;
};

using D3D9Record = TypedRecord<D3D9State, 3>;
using D3D10Record = TypedRecord<D3D10State, 7>;
using D3D11Record = TypedRecord<D3D11State, 10>;
using D3D12Record = TypedRecord<D3D12State, 3>;
using OpenGLRecord = TypedRecord<OpenGLState, 10>;
using VulkanRecord = TypedRecord<VulkanState, 3>;

#define TALVEX_RECORD(R, SIZE, AT)                                                 \
  static_assert(sizeof(R) == (SIZE), #R);                                            \
  static_assert(offsetof(R, body) == 16 && offsetof(R, tail) == (AT), #R " tail");   \
  static_assert(offsetof(R, tail) + offsetof(R::tail_type, bound_pipeline_mask) ==   \
                (AT) + R::tail_type::kSlots * 32);                                   \
  static_assert(offsetof(R::tail_type, common_tail) == R::tail_type::kSlots * 32 + 16)
TALVEX_RECORD(D3D9Record, 8480, 6352);
TALVEX_RECORD(D3D10Record, 8784, 6528);
TALVEX_RECORD(D3D11Record, 9408, 7056);
TALVEX_RECORD(OpenGLRecord, 9408, 7056);
TALVEX_RECORD(VulkanRecord, 10592, 8464);
TALVEX_RECORD(D3D12Record, 9704, 7576);
#undef TALVEX_RECORD

// The record size of an API, 0 for one outside the six.
std::size_t RecordSize(std::uint32_t api);
// Builds the API's record in `memory` (of RecordSize bytes, contents undefined); null for an
// API outside the six.
CommandListState* ConstructRecord(void* memory, std::uint32_t api);
// Runs the body's destructor; the caller frees the memory.
void DestroyRecord(CommandListState* record);

// Calls fn(typed record) for the record's API; false when the API is not one of the six.
template <class Fn>
bool VisitRecord(CommandListState* record, Fn&& fn) {
  // On the API's thousands: 9 to 32, a table jump where the six values themselves made a
  // tree of compares in every handler. Rotated rather than shifted: a value with any of its
  // low twelve bits set lands far past 32, so the jump's own range check refuses it too.
  switch (std::rotr(record->api, 12)) {
    case 0x9:
      fn(*reinterpret_cast<D3D9Record*>(record));
      return true;
    case 0xA:
      fn(*reinterpret_cast<D3D10Record*>(record));
      return true;
    case 0xB:
      fn(*reinterpret_cast<D3D11Record*>(record));
      return true;
    case 0xC:
      fn(*reinterpret_cast<D3D12Record*>(record));
      return true;
    case 0x10:
      fn(*reinterpret_cast<OpenGLRecord*>(record));
      return true;
    case 0x20:
      fn(*reinterpret_cast<VulkanRecord*>(record));
      return true;
    default:
      return false;
  }
}

// The D3D12 alternative of a snapshot body.
struct D3D12SnapshotState {
  CommonState common{0xC000};
  std::uint64_t render_target_storage[8] = {};
  std::uint64_t reserved[2] = {};
  SlotMap<std::uint64_t, 64> graphics_tables;
  SlotMap<std::uint64_t, 64> compute_tables;
  SlotMap<std::uint64_t, 64> reserved_tables;
  ConstantBlock constant_blocks[2];
  RootDescriptorTable root_descriptors[2];
  StageBindings stage_records[2]{StageBindings(kGraphicsStages), StageBindings(kComputeStages)};

  D3D12SnapshotState();
  // The parts a record's body shares with a snapshot, copied in as they are built: a
  // default-made snapshot fills its root descriptors and tables only to have them replaced.
  explicit D3D12SnapshotState(const D3D12State& body);
  D3D12SnapshotState(const D3D12SnapshotState& other);
  D3D12SnapshotState(D3D12SnapshotState&& other) noexcept;
  D3D12SnapshotState& operator=(const D3D12SnapshotState& other);
  D3D12SnapshotState& operator=(D3D12SnapshotState&& other) noexcept;
  void Relink();
};

struct SamplerStateValue {
  std::uint32_t sampler;
  std::uint32_t type;
  std::uint32_t value;
};

// A captured copy of a command list's state, kept by the module that took it.
struct Snapshot {
  using Body = std::variant<std::monostate, D3D9State, D3D10State, D3D11State, D3D12SnapshotState,
                            OpenGLState, VulkanState>;
  reshade::api::command_list* command_list = nullptr;
  base::Vector<SamplerStateValue> sampler_states;
  Body body;

  // Provided, so that a value-initialised snapshot (optional's emplace) does not first
  // zero the whole variant: its largest body is over ten kilobytes.
  Snapshot() {}

  // 0 d3d9, 1 d3d10, 2 d3d11, 3 d3d12, 4 opengl, 5 vulkan; 0xFF when it holds none.
  std::uint32_t index() const { return body.index() == 0 ? 0xFF : static_cast<std::uint32_t>(body.index() - 1); }
};

}  // namespace talvex::utils::state
