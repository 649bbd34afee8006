/*
 * Builds, resets, copies and destroys the state record of a command list, whose concrete type is
 * chosen by the API value in its header. ConstructRecord creates a typed record in the caller's
 * memory, and Reset and DestroyRecord later recover that type through VisitRecord, so the header
 * must stay intact in between. The bodies hold pointers into their own storage, which a
 * member-wise copy or move would leave aimed at the source. Copies and moves therefore end in
 * Relink, once the data is in place. Root constant packing and the emptying of stage records live
 * here too.
 */
#include "utils/state/records.h"

#include <algorithm>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace talvex::utils::state {

// Each parameter owns a chain of cells: start and last are its ends, size its length, and next
// links one cell to the following one. The first `contiguous` constants also lie side by side from
// start, so they can be indexed without walking. Example: p 0 pushes two values (cells 0 and 1), p
// 1 pushes one (cell 2), then p 0 pushes one at f = 2. It gets cell 3, next[1] becomes 3, size is
// 3 and contiguous stays 2.
void RootConstantArena::Push(std::uint32_t p, std::uint32_t f, const std::uint32_t* values, std::uint32_t n) {
  // Testing f > 64 before n > 64 - f keeps the unsigned subtraction from wrapping, and end below
  // can then be at most 64.
  if (p >= 64 || f > 64 || n > 64 - f || n == 0 || values == nullptr) return;
  const std::uint32_t end = f + n;
  // Clear resets the masks but leaves old entries behind, so an entry's size counts only while its
  // mask bit is set.
  const bool present = ((entry_mask >> p) & 1) != 0;
  RootConstantEntry& e = entries[p];
  const std::uint32_t have = present ? e.size : 0;
  const std::uint32_t grow = end > have ? end - have : 0;
  // cells_used never passes 64, so this cannot wrap. It must stay ahead of the writes below, so
  // that a push that does not fit leaves no half-made entry.
  if (grow > 64 - cells_used) return;
  if (have == 0) {
    // A new entry has size 0, so grow equals end, which is at least 1, and the block below fills
    // in last, size and contiguous.
    e = {static_cast<std::uint8_t>(cells_used), 0, 0, 0};
    entry_mask |= std::uint64_t{1} << p;
  }
  if (grow > 0) {
    // The side-by-side run grows only if the whole chain was one run and its last cell is the
    // newest in the pool. Once another parameter's cells come between, the run keeps its length
    // for good, since contiguous then stays below size.
    if (have == 0 || (e.contiguous == have && e.last + 1u == cells_used)) e.contiguous = static_cast<std::uint8_t>(end);
    if (have > 0) next[e.last] = static_cast<std::uint8_t>(cells_used);
    // Links the new cells to one another. The link of the final cell is left unset until a later
    // growth writes it through e.last. A first push with f above 0 also takes the cells before f,
    // but their cell_mask bits stay clear because no value was written there.
    for (std::uint32_t c = cells_used; c + 1 < cells_used + grow; ++c) next[c] = static_cast<std::uint8_t>(c + 1);
    cells_used += grow;
    e.last = static_cast<std::uint8_t>(cells_used - 1);
    e.size = static_cast<std::uint8_t>(end);
  }
  // A range that ends within the run is written by index; any other has to follow the links.
  if (end <= e.contiguous) {
    for (std::uint32_t k = 0; k < n; ++k) {
      cells[e.start + f + k] = values[k];
      cell_mask |= std::uint64_t{1} << (e.start + f + k);
    }
    return;
  }
  std::uint32_t c = e.start;
  // f is below the entry's size here, so these steps stay inside the chain. The write loop reads
  // one link beyond its last value, but that result is not used.
  for (std::uint32_t k = 0; k < f; ++k) c = next[c];
  for (std::uint32_t k = 0; k < n; ++k) {
    cells[c] = values[k];
    cell_mask |= std::uint64_t{1} << c;
    c = next[c];
  }
}

// Drops the contents but not the layout, which SetLayout and Reset write themselves. The three
// counts say how many leading elements are live, so only those are emptied, and the elements stay
// in their vectors. The extra size tests keep a count larger than its vector from reading past the
// end.
void StageBindings::Empty() {
  if (root_descriptors != nullptr) root_descriptors->entries.Clear();
  for (std::uint64_t i = 0; i < descriptor_list_count && i < descriptor_lists.size(); ++i) {
    descriptor_lists[i].array.Clear();
    descriptor_lists[i].present.clear();
  }
  for (std::uint64_t i = 0; i < update_record_count && i < update_records.size(); ++i) {
    update_records[i].count = 0;
    update_records[i].descriptors.Clear();
  }
  for (std::uint64_t i = 0; i < push_constant_block_count && i < push_constant_blocks.size(); ++i)
    push_constant_blocks[i].constants.Clear();
  descriptor_list_count = 0;
  update_record_count = 0;
  push_constant_block_count = 0;
  // The ranges survive with their parameter, binding and capacity; only the marks of which
  // descriptors are present go to zero.
  for (BindingRange& r : binding_ranges) std::fill(r.present.begin(), r.present.end(), 0);
  ranges_flattened = 0;
  binding_entries.clear();
}

void StageBindings::CopyVectors(const StageBindings& o) {
  // Called from the copy only, on empty vectors: the ones that stay empty are left alone.
  const auto copy = [](auto& to, const auto& from) {
    if (!from.empty()) to = from;
  };
  copy(descriptor_lists, o.descriptor_lists);
  copy(update_records, o.update_records);
  copy(push_constant_blocks, o.push_constant_blocks);
  copy(binding_entries, o.binding_entries);
  copy(binding_ranges, o.binding_ranges);
}

// Empty keeps the binding ranges, but ResetWouldKeep and StageRecordsAtRest take a record for
// reset only when it has none, so they are dropped here. Reset has already zeroed the layout.
void StageBindings::ResetFilled() {
  Empty();
  binding_ranges.clear();
}

namespace {

// The part of Reset that every API shares, but for the stage records: built into each
// body's Reset, where the call cost more than the stores.
[[gnu::always_inline]] inline void ResetCommon(CommonState& c) {
  c.render_target_count = 0;
  c.depth_stencil = 0;
  c.fixed_viewports.Clear();
  c.fixed_scissors.Clear();
  c.ordered_pipelines.clear();
  c.reserved40 = 0;
  c.reserved48 = -1;
  c.reserved52[0] = c.reserved52[1] = 0;
  c.graphics_table_layout = c.compute_table_layout = c.ray_tracing_table_layout = 0;
  c.index_buffer = c.index_buffer_offset = 0;
  c.index_size = 0;
  // As two stores: the fill of twelve bytes was a call to the library's memset.
  static_assert(sizeof(c.changed) == 12);
  constexpr std::uint64_t kZero8 = 0;
  constexpr std::uint32_t kZero4 = 0;
  std::memcpy(c.changed, &kZero8, 8);
  std::memcpy(c.changed + 8, &kZero4, 4);
  c.graphics_root_layout = c.compute_root_layout = 0;
  // The entries hold plain pointers to layout data, so handle and pointer are dropped together.
  for (LayoutCacheEntry& e : c.layout_cache) e = {};
  c.binding_scratch.clear();
  c.render_pass_depth = 0;
}

// Maps a record's index to its stage bit. Bodies with two or three records skip stages, so index 1
// gives 0x10 with two and 0x8 with three. Otherwise the index is the bit number: 5 gives 0x20,
// kComputeStage, and 8 to 13 together make up 0x3F00, kRayTracingStages.
template <std::size_t N>
constexpr std::uint32_t StageBit(std::size_t i) {
  if constexpr (N == 2) return i == 0 ? 0x1 : 0x10;
  if constexpr (N == 3) return i == 0 ? 0x1 : i == 1 ? 0x8 : 0x10;
  return std::uint32_t{1} << i;
}

}  // namespace

template <std::uint32_t Api, std::size_t N>
StageState<Api, N>::StageState() {
  for (std::size_t i = 0; i < N; ++i) stage_records[i].stage = StageBit<N>(i);
  common.stage_bindings = stage_records;
  common.stage_binding_count = N;
}

// Points the copied links at this object's own storage. A null render_targets stays null rather
// than turning into a pointer to storage. The root descriptor links are cleared because the
// skipping of untouched records in Reset holds only for records without them.
template <std::uint32_t Api, std::size_t N>
void StageState<Api, N>::Relink() {
  if (common.render_targets != nullptr) common.render_targets = render_target_storage.data();
  common.stage_bindings = stage_records;
  common.stage_binding_count = N;
  common.root_descriptor_tables = nullptr;
  common.root_descriptor_table_count = 0;
  for (StageBindings& s : stage_records) s.root_descriptors = nullptr;
}

template <std::uint32_t Api, std::size_t N>
StageState<Api, N>::StageState(const StageState& o) : StageState(o, std::make_index_sequence<N>()) {}

template <std::uint32_t Api, std::size_t N>
template <std::size_t... I>
StageState<Api, N>::StageState(const StageState& o, std::index_sequence<I...>)
    : common(o.common),
      render_target_storage(o.render_target_storage),
      graphics_tables(o.graphics_tables),
      compute_tables(o.compute_tables),
      ray_tracing_tables(o.ray_tracing_tables),
      reserved_constant_block(o.reserved_constant_block),
      reserved_root_descriptors(o.reserved_root_descriptors),
      // Copy-made rather than default-made and assigned: capture copies every stage record.
      stage_records{o.stage_records[I]...} {
  std::copy(std::begin(o.reserved1304), std::end(o.reserved1304), reserved1304);
  Relink();
}

template <std::uint32_t Api, std::size_t N>
StageState<Api, N>::StageState(StageState&& o) noexcept
    : common(std::move(o.common)),
      render_target_storage(std::move(o.render_target_storage)),
      graphics_tables(std::move(o.graphics_tables)),
      compute_tables(std::move(o.compute_tables)),
      ray_tracing_tables(std::move(o.ray_tracing_tables)),
      reserved_constant_block(o.reserved_constant_block),
      reserved_root_descriptors(o.reserved_root_descriptors) {
  std::copy(std::begin(o.reserved1304), std::end(o.reserved1304), reserved1304);
  for (std::size_t i = 0; i < N; ++i) stage_records[i] = std::move(o.stage_records[i]);
  Relink();
  // The default move of common copies its raw pointers, so the source would still name the render
  // targets it gave up. The pointer is nulled before Relink, which then leaves it null.
  o.common.render_targets = nullptr;
  o.common.render_target_count = 0;
  o.Relink();
}

template <std::uint32_t Api, std::size_t N>
StageState<Api, N>& StageState<Api, N>::operator=(const StageState& o) {
  if (this != &o) {
    // All copying happens into a temporary, so if it throws, this object is unchanged; the move
    // that follows is noexcept.
    StageState copy(o);
    *this = std::move(copy);
  }
  return *this;
}

template <std::uint32_t Api, std::size_t N>
StageState<Api, N>& StageState<Api, N>::operator=(StageState&& o) noexcept {
  // Without this test a self-move would reach the lines below that clear the source's render
  // targets and lose this object's own.
  if (this == &o) return *this;
  common = std::move(o.common);
  render_target_storage = std::move(o.render_target_storage);
  std::copy(std::begin(o.reserved1304), std::end(o.reserved1304), reserved1304);
  graphics_tables = std::move(o.graphics_tables);
  compute_tables = std::move(o.compute_tables);
  ray_tracing_tables = std::move(o.ray_tracing_tables);
  reserved_constant_block = o.reserved_constant_block;
  reserved_root_descriptors = o.reserved_root_descriptors;
  for (std::size_t i = 0; i < N; ++i) stage_records[i] = std::move(o.stage_records[i]);
  Relink();
  o.common.render_targets = nullptr;
  o.common.render_target_count = 0;
  o.Relink();
  return *this;
}

namespace {

// The parts of a body's reset that call out, when there is work for them: stage records
// that hold something, dynamic states that have nodes to free. Apart, so that the usual
// reset makes no call and saves no registers.
template <std::uint32_t Api, std::size_t N>
[[gnu::noinline]] void ResetHeldParts(StageState<Api, N>& body, bool records_at_rest) {
  CommonState& c = body.common;
  // The true argument passes over records that already have layout 0 and no binding ranges, so a
  // single record in use does not cost a reset of all of them.
  if (!records_at_rest)
    ResetEachStageRecord<N, true>(c.stage_bindings, c.stage_binding_count, [](std::uint32_t) { return true; });
  c.dynamic_states.clear();
}

}  // namespace

template <std::uint32_t Api, std::size_t N>
void StageState<Api, N>::Reset() {
  CommonState& c = common;
  ResetCommon(c);
  render_target_storage.clear();
  // Taken after the clear, so that the link matches what the vector reports now; the count is
  // already 0 from ResetCommon.
  c.render_targets = render_target_storage.data();
  // Null when the vector of maps is empty, in which case there is nothing to clear.
  if (StageDescriptorMaps* maps = c.descriptor_maps()) {
    for (StageDescriptorSet& set : maps->sets) set.ClearPresence();
    maps->pixel_uavs.Clear();
    maps->compute_uavs.Clear();
  }
  c.viewports.clear();
  c.viewport_present.clear();
  c.scissors.clear();
  c.scissor_present.clear();
  c.vertex_buffers.clear();
  c.vertex_buffer_offsets.clear();
  c.vertex_buffer_strides.clear();
  c.vertex_buffer_present.clear();
  c.dynamic_state_order.clear();
  for (std::uint64_t i = 0; i < c.constant_block_count; ++i) c.constant_blocks[i].Empty();
  graphics_tables.Clear();
  compute_tables.Clear();
  ray_tracing_tables.Clear();
  // Last, and only when there is work for them (an empty map of dynamic states has no node
  // and no bucket in use): the parts that call out.
  const bool records_at_rest = StageRecordsAtRest<N>(c.stage_bindings, c.stage_binding_count);
  // Either condition is enough to make the call. The flag goes along so that the stage records are
  // not walked when only dynamic states need clearing.
  if (!records_at_rest || !c.dynamic_states.empty()) ResetHeldParts(*this, records_at_rest);
}

// The member templates are defined in this source file, so a new combination of API and stage
// count needs its own line here, or its users will not link.
template struct StageState<0x9000, 2>;
template struct StageState<0xA000, 3>;
template struct StageState<0xB000, 6>;
template struct StageState<0x10000, 6>;
template struct StageState<0x20000, 14>;

// The root descriptor tables are part of the body and linked at once, while the stage records do
// not exist until EnsureStageRecords makes them.
D3D12State::D3D12State() {
  common.root_descriptor_tables = root_descriptors;
  common.root_descriptor_table_count = 2;
  common.stage_bindings = nullptr;
  common.stage_binding_count = 0;
}

// Also correct before the stage records exist: the count is then 0 and the loop does nothing.
// Record 0 pairs with table 0 for graphics and record 1 with table 1 for compute.
void D3D12State::Relink() {
  if (common.render_targets != nullptr) common.render_targets = render_target_storage;
  common.root_descriptor_tables = root_descriptors;
  common.root_descriptor_table_count = 2;
  common.stage_bindings = stage_record_storage.data();
  common.stage_binding_count = stage_record_storage.size();
  for (std::size_t i = 0; i < stage_record_storage.size() && i < 2; ++i)
    stage_record_storage[i].root_descriptors = &root_descriptors[i];
}

void D3D12State::EnsureStageRecords() {
  if (!stage_record_storage.empty()) return;
  stage_record_storage.reserve(2);
  stage_record_storage.emplace_back(kGraphicsStages);
  stage_record_storage.emplace_back(kComputeStages);
  // The root layouts may have been set before the records existed, so the new records take them
  // over here.
  stage_record_storage[0].layout = common.graphics_root_layout;
  stage_record_storage[1].layout = common.compute_root_layout;
  // Comes after both insertions, because the links need the final address and size of the storage.
  Relink();
}

D3D12State::D3D12State(const D3D12State& o)
    : common(o.common), stage_record_storage(o.stage_record_storage) {
  std::copy(std::begin(o.render_target_storage), std::end(o.render_target_storage), render_target_storage);
  std::copy(std::begin(o.reserved1344), std::end(o.reserved1344), reserved1344);
  graphics_tables = o.graphics_tables;
  compute_tables = o.compute_tables;
  root_descriptors[0] = o.root_descriptors[0];
  root_descriptors[1] = o.root_descriptors[1];
  // Until this call the copied stage records still point at the source's root descriptor tables.
  Relink();
}

D3D12State::D3D12State(D3D12State&& o) noexcept
    : common(std::move(o.common)), stage_record_storage(std::move(o.stage_record_storage)) {
  std::copy(std::begin(o.render_target_storage), std::end(o.render_target_storage), render_target_storage);
  std::copy(std::begin(o.reserved1344), std::end(o.reserved1344), reserved1344);
  // The tables and root descriptors are stored inside the object, so a move has to copy them like
  // the plain arrays.
  graphics_tables = o.graphics_tables;
  compute_tables = o.compute_tables;
  root_descriptors[0] = o.root_descriptors[0];
  root_descriptors[1] = o.root_descriptors[1];
  Relink();
  o.common.render_targets = nullptr;
  o.common.render_target_count = 0;
  o.Relink();
}

D3D12State& D3D12State::operator=(const D3D12State& o) {
  if (this != &o) {
    D3D12State copy(o);
    *this = std::move(copy);
  }
  return *this;
}

D3D12State& D3D12State::operator=(D3D12State&& o) noexcept {
  if (this == &o) return *this;
  common = std::move(o.common);
  stage_record_storage = std::move(o.stage_record_storage);
  std::copy(std::begin(o.render_target_storage), std::end(o.render_target_storage), render_target_storage);
  std::copy(std::begin(o.reserved1344), std::end(o.reserved1344), reserved1344);
  graphics_tables = o.graphics_tables;
  compute_tables = o.compute_tables;
  root_descriptors[0] = o.root_descriptors[0];
  root_descriptors[1] = o.root_descriptors[1];
  Relink();
  o.common.render_targets = nullptr;
  o.common.render_target_count = 0;
  o.Relink();
  return *this;
}

void D3D12State::Reset() {
  ResetCommon(common);
  // The false argument resets every record, because these have root descriptors, which the layout
  // test does not cover. Before EnsureStageRecords the count is 0 and nothing is visited.
  ResetEachStageRecord<2, false>(common.stage_bindings, common.stage_binding_count, [](std::uint32_t) { return true; });
  common.render_targets = render_target_storage;
  // Cleared directly as well, since the tables exist even when no stage record points at them.
  root_descriptors[0].entries.Clear();
  root_descriptors[1].entries.Clear();
  graphics_tables.Clear();
  compute_tables.Clear();
  reserved1344[0] = reserved1344[1] = 0;
}

D3D12SnapshotState::D3D12SnapshotState() { Relink(); }

// Stage records and constant blocks are not taken from the body: they keep their defaults, and
// Relink replaces the body's links in the copied common part with links to them.
D3D12SnapshotState::D3D12SnapshotState(const D3D12State& b)
    : common(b.common),
      graphics_tables(b.graphics_tables),
      compute_tables(b.compute_tables),
      root_descriptors{b.root_descriptors[0], b.root_descriptors[1]} {
  std::copy(std::begin(b.render_target_storage), std::end(b.render_target_storage), render_target_storage);
  Relink();
}

// Unlike the live D3D12 body, a snapshot holds its stage records and constant blocks inside
// itself, so these links are always set.
void D3D12SnapshotState::Relink() {
  if (common.render_targets != nullptr) common.render_targets = render_target_storage;
  common.stage_bindings = stage_records;
  common.stage_binding_count = 2;
  common.constant_blocks = constant_blocks;
  common.constant_block_count = 2;
  common.root_descriptor_tables = root_descriptors;
  common.root_descriptor_table_count = 2;
  stage_records[0].root_descriptors = &root_descriptors[0];
  stage_records[1].root_descriptors = &root_descriptors[1];
}

D3D12SnapshotState::D3D12SnapshotState(const D3D12SnapshotState& o) : common(o.common) {
  std::copy(std::begin(o.render_target_storage), std::end(o.render_target_storage), render_target_storage);
  std::copy(std::begin(o.reserved), std::end(o.reserved), reserved);
  graphics_tables = o.graphics_tables;
  compute_tables = o.compute_tables;
  reserved_tables = o.reserved_tables;
  for (int i = 0; i < 2; ++i) {
    constant_blocks[i] = o.constant_blocks[i];
    root_descriptors[i] = o.root_descriptors[i];
    stage_records[i] = o.stage_records[i];
  }
  // Must follow the loop, because assigning a stage record also copies its pointer to the source's
  // root descriptors.
  Relink();
}

D3D12SnapshotState::D3D12SnapshotState(D3D12SnapshotState&& o) noexcept : common(std::move(o.common)) {
  std::copy(std::begin(o.render_target_storage), std::end(o.render_target_storage), render_target_storage);
  std::copy(std::begin(o.reserved), std::end(o.reserved), reserved);
  graphics_tables = o.graphics_tables;
  compute_tables = o.compute_tables;
  reserved_tables = o.reserved_tables;
  for (int i = 0; i < 2; ++i) {
    constant_blocks[i] = o.constant_blocks[i];
    root_descriptors[i] = o.root_descriptors[i];
    stage_records[i] = std::move(o.stage_records[i]);
  }
  Relink();
  o.common.render_targets = nullptr;
  o.common.render_target_count = 0;
  o.Relink();
}

D3D12SnapshotState& D3D12SnapshotState::operator=(const D3D12SnapshotState& o) {
  if (this != &o) {
    D3D12SnapshotState copy(o);
    *this = std::move(copy);
  }
  return *this;
}

D3D12SnapshotState& D3D12SnapshotState::operator=(D3D12SnapshotState&& o) noexcept {
  if (this == &o) return *this;
  common = std::move(o.common);
  std::copy(std::begin(o.render_target_storage), std::end(o.render_target_storage), render_target_storage);
  std::copy(std::begin(o.reserved), std::end(o.reserved), reserved);
  graphics_tables = o.graphics_tables;
  compute_tables = o.compute_tables;
  reserved_tables = o.reserved_tables;
  for (int i = 0; i < 2; ++i) {
    constant_blocks[i] = o.constant_blocks[i];
    root_descriptors[i] = o.root_descriptors[i];
    stage_records[i] = std::move(o.stage_records[i]);
  }
  Relink();
  o.common.render_targets = nullptr;
  o.common.render_target_count = 0;
  o.Relink();
  return *this;
}

// Covers header, body and tail; for 0x9000 that is 8480 bytes. The cases here, in ConstructRecord
// and in VisitRecord must name the same APIs.
std::size_t RecordSize(std::uint32_t api) {
  switch (api) {
    case 0x9000:
      return sizeof(D3D9Record);
    case 0xA000:
      return sizeof(D3D10Record);
    case 0xB000:
      return sizeof(D3D11Record);
    case 0xC000:
      return sizeof(D3D12Record);
    case 0x10000:
      return sizeof(OpenGLRecord);
    case 0x20000:
      return sizeof(VulkanRecord);
    default:
      return 0;
  }
}

namespace {

template <class R>
CommandListState* Build(void* memory, std::uint32_t api) {
  // The parentheses value-initialise the record: it is zeroed before its constructors run, so
  // nothing of the memory's former contents shows through. The memory must be aligned for R.
  R* r = ::new (memory) R();
  // Set after construction, which leaves api at 0 and self null. The header is the record's first
  // member, so its address is the record's own, and VisitRecord relies on that when it casts back.
  r->header.api = api;
  r->header.reserved = 0;
  r->header.self = &r->header;
  return &r->header;
}

}  // namespace

CommandListState* ConstructRecord(void* memory, std::uint32_t api) {
  switch (api) {
    case 0x9000:
      return Build<D3D9Record>(memory, api);
    case 0xA000:
      return Build<D3D10Record>(memory, api);
    case 0xB000:
      return Build<D3D11Record>(memory, api);
    case 0xC000:
      return Build<D3D12Record>(memory, api);
    case 0x10000:
      return Build<OpenGLRecord>(memory, api);
    case 0x20000:
      return Build<VulkanRecord>(memory, api);
    default:
      return nullptr;
  }
}

// Needs header.api intact, since it selects the destructor. A null record, or one whose API is not
// recognised, is left untouched.
void DestroyRecord(CommandListState* record) {
  if (record == nullptr) return;
  VisitRecord(record, [](auto& r) {
    using R = std::decay_t<decltype(r)>;
    r.~R();
  });
}

void CommandListState::Reset() {
  VisitRecord(this, [](auto& r) {
    // The tail first, so that the body's reset is the last call (a jump, with nothing to keep).
    if constexpr (std::is_same_v<std::decay_t<decltype(r)>, D3D12Record>) {
      r.tail.bound_pipeline_mask = 0;
      r.tail.bind_sequence = 0;
      r.tail.common_tail.dynamic_state_values.Clear();
      r.tail.common_tail.vertex_buffer_slots.Clear();
      // Push takes at least one cell whenever it sets a mask bit, so an arena with no cells used
      // is already clear.
      for (RootConstantArena& a : r.tail.common_tail.root_constants)
        if (a.cells_used != 0) a.Clear();
    } else {
      r.tail.bound_pipeline_mask = 0;
      r.tail.bind_sequence = 0;
    }
    // The header is not reset, so the record keeps its API and can be filled again.
    r.body.Reset();
  });
}

}  // namespace talvex::utils::state
