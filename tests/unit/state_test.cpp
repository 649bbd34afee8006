// The command-list state record: construction, slot maps, the root-constant arena, the
// trackers, and capture and re-apply onto a list that records its calls.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/heap.h"
#include "frame/host.h"
#include "sim/host/devices.h"
#include "sim/process/simulation.h"
#include "utils/pipeline_layout/pipeline_layout.h"
#include "utils/state/state.h"

namespace talvex::utils::state {
namespace {

using namespace reshade::api;
using ::testing::ElementsAre;

// The values are ReShade's device_api numbers: 0x9000 to 0xC000 are Direct3D 9 to 12, 0x10000 is
// OpenGL and 0x20000 Vulkan. An API added to the state code needs a value here to get the
// empty-record checks.
constexpr std::uint32_t kApis[] = {0x9000, 0xA000, 0xB000, 0xC000, 0x10000, 0x20000};

// A record built in memory that holds garbage first, as a fresh heap block may.
struct Record {
  // The 0xCD fill makes a field that ConstructRecord leaves unset read as garbage rather than as a
  // lucky zero. `state` points into `memory`, so the vector must keep its size and place for as
  // long as the record is used.
  explicit Record(std::uint32_t api) : memory(RecordSize(api)) {
    std::memset(memory.data(), 0xCD, memory.size());
    state = ConstructRecord(memory.data(), api);
  }
  // The destructor body runs before the members go, so the record is torn down while its bytes in
  // `memory` still exist.
  ~Record() { DestroyRecord(state); }
  template <class R>
  R& As() {
    // The cast is unchecked: R has to be the record type of the api given to the constructor, such
    // as D3D11Record for 0xB000.
    return *reinterpret_cast<R*>(state);
  }
  std::vector<unsigned char> memory;
  CommandListState* state;
};

TEST(StateRecordTest, EveryApiBuildsAnEmptyRecord) {
  for (std::uint32_t api : kApis) {
    SCOPED_TRACE(api);
    Record r(api);
    ASSERT_NE(r.state, nullptr);
    EXPECT_EQ(r.state->api, api);
    EXPECT_EQ(r.state->self, r.state);
    // VisitRecord hands over the concrete record type, so the lambda is generic; `body.common` and
    // `tail` are the parts it can read under the same names for each API in the list.
    VisitRecord(r.state, [&](auto& rec) {
      const CommonState& c = rec.body.common;
      EXPECT_EQ(c.body_api, api);
      EXPECT_EQ(c.render_target_count, 0u);
      EXPECT_EQ(c.reserved48, -1);
      // An empty viewport slot is not all zero: its depth range already ends at 1. Whether a slot
      // counts as bound is told by the presence bits, which Any() reads.
      EXPECT_EQ(c.fixed_viewports.slots[3].max_depth, 1.0f);
      EXPECT_FALSE(c.fixed_viewports.Any());
      EXPECT_EQ(rec.tail.bound_pipeline_mask, 0u);
      EXPECT_EQ(rec.tail.bound_pipelines[0].stage, kAllStages);
      EXPECT_EQ(c.constant_blocks, nullptr);
    });
    // These are single pipeline_stage bits, for example 8 for the vertex shader, 128 for the pixel
    // shader and 2048 for compute. A null third argument asks for the handle alone.
    for (std::uint32_t stage : {8u, 16u, 32u, 64u, 128u, 2048u, 2u, 256u, 512u, 1024u})
      EXPECT_EQ(GetBoundPipeline(r.state, stage, nullptr), 0u);
  }
  // Stage records per API and their bits.
  struct Row {
    std::uint32_t api;
    std::vector<std::uint32_t> stages;
  };
  // The stage bits stand in array order, 0x1 vertex, 0x2 hull, 0x4 domain, 0x8 geometry, 0x10
  // pixel, 0x20 compute. With all six present the pixel record is therefore stage_records[4],
  // which later tests index directly. Direct3D 12 starts with none, as its stage records are added
  // when a push needs them.
  const Row rows[] = {{0x9000, {0x1, 0x10}},
                      {0xA000, {0x1, 0x8, 0x10}},
                      {0xB000, {0x1, 0x2, 0x4, 0x8, 0x10, 0x20}},
                      {0x10000, {0x1, 0x2, 0x4, 0x8, 0x10, 0x20}},
                      {0xC000, {}}};
  for (const Row& row : rows) {
    Record r(row.api);
    VisitRecord(r.state, [&](auto& rec) {
      const CommonState& c = rec.body.common;
      std::vector<std::uint32_t> got;
      for (std::uint64_t i = 0; i < c.stage_binding_count; ++i) got.push_back(c.stage_bindings[i].stage);
      EXPECT_EQ(got, row.stages) << row.api;
    });
  }
  Record d3d12(0xC000);
  EXPECT_EQ(d3d12.As<D3D12Record>().body.common.root_descriptor_table_count, 2u);
  // The common part reaches the root descriptor tables through a pointer, which has to lead to the
  // array inside this same record's body.
  EXPECT_EQ(d3d12.As<D3D12Record>().body.common.root_descriptor_tables, d3d12.As<D3D12Record>().body.root_descriptors);
  // An unknown API is answered by size 0 and a null record. The null memory passed here shows that
  // the API is checked before anything is written.
  EXPECT_EQ(RecordSize(0x1234), 0u);
  EXPECT_EQ(ConstructRecord(nullptr, 0x1234), nullptr);
}

TEST(StateRecordTest, RootConstantArenaChainsCellsAndDropsWhatDoesNotFit) {
  RootConstantArena a;
  const std::uint32_t v[4] = {1, 2, 3, 4};
  const std::uint32_t w[4] = {5, 6, 7, 8};
  const std::uint32_t x[4] = {9, 10, 11, 12};
  // Four cells go to parameter 2 (0 to 3). Parameter 5 starts at constant 4, so it takes 4 + 4 = 8
  // cells (4 to 11). The second push to parameter 2 can't grow in place and gets cells 12 to 15,
  // 16 in all.
  a.Push(2, 0, v, 4);
  a.Push(5, 4, w, 4);
  a.Push(2, 4, x, 4);
  EXPECT_EQ(a.cells_used, 16u);
  // `contiguous` counts the cells that follow one another from the parameter's start: the first
  // four, before the chain jumps from cell 3 to cell 12.
  EXPECT_EQ(a.entries[2].contiguous, 4);
  EXPECT_EQ(a.next[3], 12);
  // Parameter 5 owns cells 4 to 11; only 8 to 11 were written.
  EXPECT_EQ((a.cell_mask >> 4) & 0xFF, 0xF0u);
  std::vector<std::uint32_t> chain;
  // The walk is bounded by the entry's size and not by an end mark in `next`. It visits cells 0 to
  // 3 and then 12 to 15, so parameter 5's values in between don't show up.
  for (std::uint32_t c = a.entries[2].start, k = 0; k < a.entries[2].size; ++k, c = a.next[c]) chain.push_back(a.cells[c]);
  EXPECT_THAT(chain, ElementsAre(1, 2, 3, 4, 9, 10, 11, 12));

  // A push that can't be taken must leave the arena as it was, byte for byte: 60 constants against
  // 48 free cells, a push of no constants, and parameter 64, one past the last index 63.
  const RootConstantArena before = a;
  std::uint32_t many[64] = {};
  a.Push(7, 0, many, 60);  // 48 cells are left
  a.Push(1, 64, many, 0);
  a.Push(64, 0, many, 1);
  EXPECT_EQ(std::memcmp(&a, &before, sizeof a), 0);
}

TEST(StateRecordTest, SlotMapsKeepPresenceAndSummaries) {
  GrowableSlotMap<std::uint64_t> g;
  const std::uint64_t t = 7;
  // Slots 0 to 63 live inline, so writing slot 64 adds one further block. `max` is one past the
  // highest slot written, here 64 + 1.
  g.Write(64, &t, 1);
  EXPECT_EQ(g.blocks.size(), 1u);
  EXPECT_EQ(g.max, 65u);
  EXPECT_FALSE(g.Empty());
  g.Clear();
  EXPECT_TRUE(g.Empty());
  // Clear drops presence but keeps the block, so a map that is filled again needs no new
  // allocation for it.
  EXPECT_EQ(g.blocks.size(), 1u);

  auto views = std::make_unique<SlotMap<std::uint64_t, 128>>();
  views->Set(127);
  EXPECT_EQ(views->FindNext(0), 127u);
  // With 128 slots, words 0 and 1 hold the presence bits and word 2 sums them up: bit i is set
  // while word i has a bit. Slot 127 is bit 63 of word 1, hence 0b10.
  EXPECT_EQ(views->words[2], 0b10u);
  // Removing the last slot of a word has to clear its summary bit too, or a search would be led to
  // an empty word. FindNext answers with the slot count, 128, when nothing is left.
  views->Reset(127);
  EXPECT_EQ(views->words[1], 0u);
  EXPECT_EQ(views->words[2], 0u);
  EXPECT_EQ(views->FindNext(0), 128u);
}

TEST(StateRecordTest, ResetKeepsValuesButNotPresence) {
  Record r(0xB000);
  auto& rec = r.As<D3D11Record>();
  const viewport vp{1, 2, 3, 4, 0, 1};
  rec.body.common.fixed_viewports.Write(0, &vp, 1);
  rec.tail.bind_sequence = 4;
  r.state->Reset();
  EXPECT_FALSE(rec.body.common.fixed_viewports.Any());
  // The old width is still in the slot after a reset, so a reader must test presence before it
  // uses a value.
  EXPECT_EQ(rec.body.common.fixed_viewports.slots[0].width, 3.0f);
  EXPECT_EQ(rec.tail.bind_sequence, 0u);
}

TEST(StateRecordTest, MovedBodiesPointAtTheirOwnStorage) {
  D3D11State a;
  // The common part sees its targets through a pointer and a count, set here by hand as a pair. A
  // plain memberwise move would leave that pointer to storage the source owns, so the moves and
  // copies have to aim it anew.
  a.render_target_storage = {11, 12};
  a.common.render_targets = a.render_target_storage.data();
  a.common.render_target_count = 2;
  D3D11State b(std::move(a));
  // The moved-from body drops both pointer and count, so it can't be read through to targets it no
  // longer has.
  EXPECT_EQ(a.common.render_targets, nullptr);
  EXPECT_EQ(a.common.render_target_count, 0u);
  EXPECT_EQ(b.common.render_targets, b.render_target_storage.data());
  EXPECT_EQ(b.common.stage_bindings, b.stage_records);
  D3D11State c(b);
  EXPECT_EQ(c.common.render_targets, c.render_target_storage.data());
  EXPECT_EQ(c.common.render_targets[1], 12u);
  // In the Direct3D 12 snapshot the inner pointers need the same care: stage record 1 must point
  // at root descriptor table 1 of the copy, not of the source.
  D3D12SnapshotState s;
  D3D12SnapshotState t(s);
  EXPECT_EQ(t.stage_records[1].root_descriptors, &t.root_descriptors[1]);
  EXPECT_EQ(t.common.constant_blocks, t.constant_blocks);
}

// ---- tracking, on a list whose record hangs on it ----

class StateTrackingTest : public ::testing::Test {
 protected:
  // The record comes into being in OnInitCommandList, so it can be fetched only after that call. A
  // test that calls Make again first destroys the record and resets `list_`, so that no list
  // outlives the device it was made on.
  void Make(device_api api) {
    device_ = std::make_unique<sim::Device>(api, 0);
    list_ = std::make_unique<sim::CommandList>(device_.get());
    OnInitCommandList(list_.get());
    record_ = GetRecord(list_.get());
    ASSERT_NE(record_, nullptr);
  }
  void TearDown() override {
    // Tests that loop over cases have already released their list, and then there is nothing to
    // destroy here. Otherwise the list must no longer lead to a record once its destroy event has
    // run.
    if (list_) {
      OnDestroyCommandList(list_.get());
      EXPECT_EQ(GetRecord(list_.get()), nullptr);
    }
  }
  template <class R>
  R& As() {
    return *reinterpret_cast<R*>(record_);
  }
  // Members are destroyed in reverse order, so the list goes before the device it points to.
  std::unique_ptr<sim::Device> device_;
  std::unique_ptr<sim::CommandList> list_;
  // Not owned: the pointer is good until OnDestroyCommandList runs for `list_`.
  CommandListState* record_ = nullptr;
};

TEST_F(StateTrackingTest, BoundPipelinesPerApi) {
  Make(device_api::d3d11);
  // A null pipeline bound to all stages still counts as a bind on Direct3D 11. The pixel slot ends
  // up at sequence 5 in a fresh record, so one such bind uses up several sequence numbers.
  RecordPipelineBind(record_, kAllStages, 0, 0);
  BoundPipelineSlot slot;
  EXPECT_EQ(GetBoundPipeline(record_, 128, &slot), 0u);
  EXPECT_EQ(slot.kind, 1);
  EXPECT_EQ(slot.sequence, 5u);
  // 68 is 0x40 | 0x4, the geometry shader and stream output in one bind.
  RecordPipelineBind(record_, 68, 0x77, 1);
  EXPECT_EQ(GetBoundPipeline(record_, 4, nullptr), 0x77u);  // stream output reads the geometry slot

  Record d3d10(0xA000);
  RecordPipelineBind(d3d10.state, kAllStages, 0, 0);
  // The same null bind leaves no slot marked on Direct3D 10, unlike on Direct3D 11 above.
  EXPECT_EQ(d3d10.As<D3D10Record>().tail.bound_pipeline_mask, 0u);

  Record d3d12(0xC000);
  // A bind under another stage bit must not be reported as the compute pipeline; the lookup finds
  // one once 2048 itself is bound.
  RecordPipelineBind(d3d12.state, 0x200000, 0x99, 3);
  EXPECT_EQ(GetBoundPipeline(d3d12.state, 2048, nullptr), 0u);
  RecordPipelineBind(d3d12.state, 2048, 0x98, 2);
  EXPECT_EQ(GetBoundPipeline(d3d12.state, 2048, nullptr), 0x98u);
}

TEST_F(StateTrackingTest, RenderPassesNestAndViewportsBound) {
  Make(device_api::vulkan);
  const render_pass_render_target_desc rt[2] = {{{5}, {}, {}, {}}, {{6}, {}, {}, {}}};
  const render_pass_render_target_desc inner[1] = {{{9}, {}, {}, {}}};
  OnBeginRenderPass(list_.get(), 2, rt, nullptr);
  OnBeginRenderPass(list_.get(), 1, inner, nullptr);
  OnEndRenderPass(list_.get());
  const CommonState& c = As<VulkanRecord>().body.common;
  // The inner pass had target 9, yet after its end the outer pass's two targets are current. They
  // go away with the outer end, which also nulls the pointer.
  ASSERT_EQ(c.render_target_count, 2u);
  EXPECT_EQ(c.render_targets[0], 5u);
  OnEndRenderPass(list_.get());
  EXPECT_EQ(c.render_target_count, 0u);
  EXPECT_EQ(c.render_targets, nullptr);
  // A count without an array: a pass without targets.
  OnBeginRenderPass(list_.get(), 3, nullptr, nullptr);
  EXPECT_EQ(c.render_target_count, 0u);

  // Indexes that would wrap in 32 bits or ask for gigabytes are dropped whole.
  const viewport vp[2] = {{0, 0, 1, 1, 0, 1}, {0, 0, 2, 2, 0, 1}};
  // 0xFFFFFFFF + 2 wraps to 1 in 32 bits, so a check on the 32-bit sum would let it through. The
  // third call has a count but no array, and is dropped as well. None of the three may mark the
  // viewports as changed.
  OnBindViewports(list_.get(), 0xFFFFFFFF, 2, vp);
  OnBindViewports(list_.get(), 70000, 1, vp);
  OnBindViewports(list_.get(), 1, 2, nullptr);
  EXPECT_TRUE(c.viewports.empty());
  EXPECT_EQ(c.changed[kChangedViewports], 0);
  OnBindViewports(list_.get(), 3, 1, vp);
  // A write at index 3 grows the array to 4 entries. Slots 0 to 2 are mere filler, which is why
  // presence is kept beside the values: re-apply must not issue them.
  EXPECT_EQ(c.viewports.size(), 4u);
  EXPECT_THAT(std::vector<std::uint8_t>(c.viewport_present.begin(), c.viewport_present.end()), ElementsAre(0, 0, 0, 1));
}

TEST_F(StateTrackingTest, D3D11ViewportsAndDescriptorTablesWithoutTables) {
  Make(device_api::d3d11);
  const viewport vp[3] = {{0, 0, 1, 1, 0, 1}, {0, 0, 2, 2, 0, 1}, {0, 0, 3, 3, 0, 1}};
  // On Direct3D 11 a viewport bind replaces the whole set from slot 0. One that starts at slot 1
  // is not recorded, and one with count 0 clears what was there.
  OnBindViewports(list_.get(), 1, 1, vp);
  const CommonState& c = As<D3D11Record>().body.common;
  EXPECT_FALSE(c.fixed_viewports.Any());
  OnBindViewports(list_.get(), 0, 3, vp);
  EXPECT_EQ(c.fixed_viewports.Count(), 3u);
  OnBindViewports(list_.get(), 0, 0, vp);
  EXPECT_FALSE(c.fixed_viewports.Any());

  const descriptor_table t[2] = {{40}, {41}};
  OnBindDescriptorTables(list_.get(), shader_stage::pixel, {7}, 0, 2, t);
  EXPECT_TRUE(As<D3D11Record>().body.graphics_tables.Test(1));
  // Going from layout 7 to layout 8 drops the tables recorded under 7, even though this bind
  // brings none of its own.
  OnBindDescriptorTables(list_.get(), shader_stage::pixel, {8}, 0, 0, nullptr);
  EXPECT_TRUE(As<D3D11Record>().body.graphics_tables.Empty());
  EXPECT_EQ(c.graphics_table_layout, 8u);
  // A count without an array, or past the growable bound, stores nothing.
  OnBindDescriptorTables(list_.get(), shader_stage::pixel, {8}, 0, 3, nullptr);
  // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits. The array has two tables, so the call has to be
  // refused before any of the 0x20 is read.
  OnBindDescriptorTables(list_.get(), shader_stage::pixel, {8}, 0xFFFFFFF0, 0x20, t);
  EXPECT_TRUE(As<D3D11Record>().body.graphics_tables.Empty());
}

// A list reset drops the dynamic states whether or not a stage record holds something: the
// two take different ways through the reset.
TEST_F(StateTrackingTest, ResetDropsDynamicStatesWithAndWithoutHeldStageRecords) {
  struct Case {
    const char* name;
    device_api api;
    bool fill_record;  // push constants give the pixel stage's record a layout
  };
  const Case cases[] = {
      {"d3d11, records at rest", device_api::d3d11, false},
      {"d3d11, a record holding push constants", device_api::d3d11, true},
      {"vulkan, records at rest", device_api::vulkan, false},
      {"vulkan, a record holding push constants", device_api::vulkan, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Make(k.api);
    // The reference leads into the record and stays good until the destroy call at the end of this
    // round.
    CommonState& c = k.api == device_api::d3d11 ? As<D3D11Record>().body.common : As<VulkanRecord>().body.common;
    const dynamic_state states[2] = {static_cast<dynamic_state>(57), static_cast<dynamic_state>(193)};
    const std::uint32_t values[2] = {1, 2};
    OnBindPipelineStates(list_.get(), 2, states, values);
    if (k.fill_record) {
      const std::uint32_t constant = 7;
      OnPushConstants(list_.get(), shader_stage::pixel, {0x40}, 0, 0, 1, &constant);
    }
    ASSERT_EQ(c.dynamic_states.size(), 2u);
    // This guards the case table itself: a layout other than 0 marks a stage record as held, so it
    // proves that the case takes the way through the reset that its name promises.
    bool held = false;
    for (std::uint64_t i = 0; i < c.stage_binding_count; ++i) held |= c.stage_bindings[i].layout != 0;
    ASSERT_EQ(held, k.fill_record);

    OnResetCommandList(list_.get());
    // The map and the order list have to be emptied together. A leftover order entry would name a
    // state without a value, and binding state 57 again below would then show more than one entry.
    EXPECT_TRUE(c.dynamic_states.empty());
    EXPECT_TRUE(c.dynamic_state_order.empty());
    for (std::uint64_t i = 0; i < c.stage_binding_count; ++i) {
      EXPECT_EQ(c.stage_bindings[i].layout, 0u);
      EXPECT_EQ(c.stage_bindings[i].push_constant_block_count, 0u);
    }
    // The emptied map takes a state anew.
    OnBindPipelineStates(list_.get(), 1, states, values + 1);
    EXPECT_EQ(c.dynamic_states.size(), 1u);
    EXPECT_THAT(std::vector<std::uint32_t>(c.dynamic_state_order.begin(), c.dynamic_state_order.end()),
                ElementsAre(57u));
    OnDestroyCommandList(list_.get());
    list_.reset();
  }
}

TEST_F(StateTrackingTest, PushTrackersPerApi) {
  Make(device_api::d3d11);
  const buffer_range cb[2] = {{{1}, 0, 16}, {{2}, 0, 16}};
  // Bindings 13 and 14 are asked for, but Direct3D 11 has 14 constant buffer slots, 0 to 13. The
  // update is dropped whole, so slot 13 stays empty too. From binding 12 the two buffers fit.
  descriptor_table_update u{{0}, 13, 0, 2, descriptor_type::constant_buffer, cb};
  OnPushDescriptors(list_.get(), shader_stage::pixel, {3}, 2, u);
  const StageDescriptorMaps* maps = As<D3D11Record>().body.common.descriptor_maps();
  ASSERT_NE(maps, nullptr);
  EXPECT_FALSE(maps->sets[4].constant_buffers.Any());
  u.binding = 12;
  // 0xDF is all_graphics, the graphics stage bits without compute (0x20). One push therefore fills
  // sets 0 to 4 and leaves set 5, compute, alone.
  OnPushDescriptors(list_.get(), static_cast<shader_stage>(0xDF), {3}, 2, u);
  for (int k = 0; k < 5; ++k) EXPECT_TRUE(maps->sets[k].constant_buffers.Test(13)) << k;
  EXPECT_FALSE(maps->sets[5].constant_buffers.Any());

  Record d3d12(0xC000);
  const buffer_range one{{5}, 0, 256};
  descriptor_table_update root{{0}, 0, 0, 1, descriptor_type::constant_buffer, &one};
  // A single buffer at binding 0 is taken as a root descriptor and stored by its parameter index,
  // 3, without adding a stage record.
  RecordPushDescriptors(d3d12.state, 0xDF, 9, 3, root);
  auto& r12 = d3d12.As<D3D12Record>();
  EXPECT_TRUE(r12.body.root_descriptors[0].entries.Test(3));
  EXPECT_TRUE(r12.body.stage_record_storage.empty());
  const std::uint64_t view = 44;
  descriptor_table_update table{{0}, 2, 0, 1, descriptor_type::texture_shader_resource_view, &view};
  // A root parameter holds either a root descriptor or pushed table contents, so this push evicts
  // the descriptor at 3. Update records are indexed by parameter, so storing at 3 makes four of
  // them.
  RecordPushDescriptors(d3d12.state, 0xDF, 9, 3, table);
  EXPECT_FALSE(r12.body.root_descriptors[0].entries.Test(3));
  ASSERT_EQ(r12.body.stage_record_storage.size(), 2u);
  EXPECT_EQ(r12.body.stage_record_storage[0].update_record_count, 4u);
  EXPECT_EQ(r12.body.stage_record_storage[0].update_records[3].binding, 2u);
  RecordPushDescriptors(d3d12.state, 0xDF, 9, 64, table);  // no root parameter 64
  EXPECT_EQ(r12.body.stage_record_storage[0].update_records.size(), 4u);
  const std::uint32_t c4[4] = {1, 2, 3, 4};
  // Constants pushed for the vertex stage alone do not enter the graphics arena; a push for 0xDF
  // does, as the capture test further down relies on.
  RecordPushConstants(d3d12.state, 0x1, 9, 0, 0, 4, c4);
  EXPECT_EQ(r12.tail.common_tail.root_constants[0].cells_used, 0u);

  Record gl(0x10000);
  // Constants 100 to 103 fall in slots 64 to 127, so the map has one further block and its `max`
  // becomes 100 + 4 = 104.
  RecordPushConstants(gl.state, 0x10, 6, 1, 100, 4, c4);
  const StageBindings& pixel = gl.As<OpenGLRecord>().body.stage_records[4];
  ASSERT_EQ(pixel.push_constant_block_count, 1u);
  EXPECT_EQ(pixel.push_constant_blocks[0].constants.blocks.size(), 1u);
  EXPECT_EQ(pixel.push_constant_blocks[0].constants.max, 104u);
  // 0xFFFFFFFE + 4 wraps to 2 in 32 bits.
  RecordPushConstants(gl.state, 0x10, 6, 1, 0xFFFFFFFE, 4, c4);  // would wrap: dropped
  RecordPushConstants(gl.state, 0x10, 6, 1, 0, 4, nullptr);      // no values: nothing stored
  EXPECT_EQ(pixel.push_constant_blocks[0].constants.max, 104u);
}

// ---- capture and re-apply ----

TEST_F(StateTrackingTest, CaptureAndApplyReplayInOrder) {
  Make(device_api::vulkan);
  RecordPipelineBind(record_, kAllStages, 0x10, 1);
  RecordPipelineBind(record_, 0x800, 0x11, 2);
  const viewport vp[2] = {{0, 0, 800, 600, 0, 1}, {0, 0, 400, 300, 0, 1}};
  // Slots 0, 1 and 3 get viewports. The gap at slot 2 must survive, so re-apply needs two calls,
  // one for two viewports from 0 and one for a single viewport at 3.
  OnBindViewports(list_.get(), 0, 2, vp);
  OnBindViewports(list_.get(), 3, 1, vp);
  const descriptor_table t[2] = {{0x20}, {0x21}};
  OnBindDescriptorTables(list_.get(), static_cast<shader_stage>(0xDF), {0x30}, 0, 2, t);
  const std::uint32_t c4[4] = {1, 2, 3, 4};
  OnPushConstants(list_.get(), shader_stage::pixel, {0x30}, 1, 100, 4, c4);

  std::optional<Snapshot> s = CaptureState(list_.get());
  ASSERT_TRUE(s.has_value());
  // The index tells which alternative of the body variant was captured; Vulkan's is 5, and
  // reordering the alternatives would change it.
  EXPECT_EQ(s->index(), 5u);
  sim::CommandList target(device_.get());
  ApplyState(&target, s->body);
  const std::vector<std::string> calls = target.Calls();
  ASSERT_EQ(calls.size(), 6u);
  // kAllStages is printed as 0x7fffffff. It was bound before the compute pipeline and has to be
  // replayed first, as a later all-stages bind could override compute. rfind with position 0 is a
  // starts-with test.
  EXPECT_EQ(calls[0].rfind("bind_pipeline(0x7fffffff", 0), 0u);
  EXPECT_EQ(calls[1].rfind("bind_pipeline(0x800", 0), 0u);
  EXPECT_EQ(calls[2].rfind("bind_viewports(0, 2,", 0), 0u);
  EXPECT_EQ(calls[3].rfind("bind_viewports(3, 1,", 0), 0u);
  EXPECT_EQ(calls[4].rfind("bind_descriptor_tables(0xdf", 0), 0u);
  EXPECT_EQ(calls[5].rfind("push_constants(0x10", 0), 0u);
  EXPECT_NE(calls[5].find(", 1, 100, 4,"), std::string::npos);

  // An empty body issues nothing.
  sim::CommandList other(device_.get());
  ApplyState(&other, Snapshot::Body{});
  EXPECT_TRUE(other.Calls().empty());
}

TEST_F(StateTrackingTest, D3D12CapturePacksRootConstants) {
  Make(device_api::d3d12);
  const std::uint32_t v[4] = {1, 2, 3, 4};
  const std::uint32_t w[4] = {5, 6, 7, 8};
  // Parameter 2 is pushed in two halves with parameter 5 between them, so its cells in the arena
  // are not contiguous and the capture has to pack them.
  RecordPushConstants(record_, 0xDF, 9, 2, 0, 4, v);
  RecordPushConstants(record_, 0xDF, 9, 5, 4, 4, w);
  RecordPushConstants(record_, 0xDF, 9, 2, 4, 4, v);
  // Root descriptors pushed alone come back too.
  const buffer_range one{{5}, 0, 256};
  RecordPushDescriptors(record_, 0xDF, 9, 3, {{0}, 0, 0, 1, descriptor_type::constant_buffer, &one});
  std::optional<Snapshot> s = CaptureState(list_.get());
  ASSERT_TRUE(s.has_value());
  const auto& body = std::get<D3D12SnapshotState>(s->body);
  // The packed value has the size in its high byte and the first cell in its low byte. Parameter 2
  // takes 4 + 4 = 8 constants from cell 0, giving 0x0800; parameter 5 also has 8 and follows from
  // cell 8, giving 0x0808.
  EXPECT_EQ(body.constant_blocks[0].parameters.slots[2], 0x0800);
  EXPECT_EQ(body.constant_blocks[0].parameters.slots[5], 0x0808);
  sim::CommandList target(device_.get());
  ApplyState(&target, s->body);
  std::vector<std::string> pushes;
  for (const std::string& call : target.Calls())
    if (call.rfind("push_", 0) == 0) pushes.push_back(call.substr(0, call.find(", [")));
  // Two pushes of constants and one of the root descriptor. The two halves of parameter 2 come
  // back as one push of 8 from offset 0, while parameter 5 comes back as 4 from offset 4, without
  // the constants that were never written.
  EXPECT_EQ(pushes.size(), 3u);
  ASSERT_GE(pushes.size(), 2u);
  EXPECT_NE(pushes[0].find(", 2, 0, 8"), std::string::npos) << pushes[0];
  EXPECT_NE(pushes[1].find(", 5, 4, 4"), std::string::npos) << pushes[1];
}

// ---- pushes mapped through PipelineLayoutUtil's records ----

class StateLayoutTest : public StateTrackingTest {
 protected:
  void SetUp() override {
    sim::StartProcess();
    frame::SetOwnModule(sim::Process::Get().AddModule("self.dll", {}));
    pipeline_layout::Attach(DLL_PROCESS_ATTACH);
    pipeline_layout::Table()->clear();  // the store outlives each test's process
  }
  // The base class goes first, since it destroys the list's record while the layout store is still
  // attached. The simulated process is reset last, undoing SetUp in reverse.
  void TearDown() override {
    StateTrackingTest::TearDown();
    pipeline_layout::Table()->clear();
    pipeline_layout::Attach(DLL_PROCESS_DETACH);
    sim::Process::Get().Reset();
  }
  // One descriptor_table parameter of the given ranges, under `handle`.
  static void Layout(std::uint64_t handle, const std::vector<descriptor_range>& ranges) {
    // `p` points at the caller's ranges, which are often a temporary that dies right after the
    // call. The store must therefore keep its own copy for the pushes that look the handle up
    // later.
    pipeline_layout_param p{};
    p.type = pipeline_layout_param_type::descriptor_table;
    p.descriptor_table = {static_cast<std::uint32_t>(ranges.size()), ranges.data()};
    pipeline_layout::OnInitPipelineLayout(nullptr, 1, &p, {handle});
  }
  // The push_descriptors calls that re-apply of the list's state issues.
  std::vector<std::string> Reapplied() {
    std::optional<Snapshot> s = CaptureState(list_.get());
    // A failed capture gives a marker entry, not an empty list, so a test that expects no pushes
    // can't pass because of it.
    if (!s) return {"no snapshot"};
    sim::CommandList target(device_.get());
    ApplyState(&target, s->body);
    std::vector<std::string> pushes;
    for (const std::string& call : target.Calls())
      if (call.rfind("push_descriptors", 0) == 0) pushes.push_back(call.substr(0, call.find(", [")));
    return pushes;
  }
};

constexpr auto kSrv = descriptor_type::texture_shader_resource_view;

// Vulkan: four views from array element 2 of binding 0 (of 4) run on into binding 1 (of 2);
// range mode keeps them in two binding ranges and re-applies one push per run.
TEST_F(StateLayoutTest, VulkanPushesMapIntoBindingRanges) {
  Make(device_api::vulkan);
  // The fields are binding, register index, register space, count, visibility, array size and
  // type. Tests here vary the first four and the array size.
  Layout(0x40, {{0, 0, 0, 4, shader_stage::pixel, 4, kSrv}, {1, 0, 0, 2, shader_stage::pixel, 2, kSrv}});
  const std::uint64_t views[4] = {0x71, 0x72, 0x73, 0x74};
  OnPushDescriptors(list_.get(), shader_stage::pixel, {0x40}, 0, {{0}, 0, 2, 4, kSrv, views});
  const StageBindings* pixel = nullptr;
  for (const StageBindings& s : As<VulkanRecord>().body.stage_records)
    if (s.stage == 0x10) pixel = &s;
  ASSERT_NE(pixel, nullptr);
  std::vector<std::string> entries;
  for (const BindingEntry& e : pixel->binding_entries)
    entries.push_back(std::to_string(e.binding) + ":" + std::to_string(e.element) + "=" + std::to_string(e.view));
  // Elements 2 and 3 fill up binding 0, and the other two views go on at element 0 of binding 1.
  // The views print in decimal: 0x71 is 113.
  EXPECT_THAT(entries, ElementsAre("0:2=113", "0:3=114", "1:0=115", "1:1=116"));
  ASSERT_EQ(pixel->binding_ranges.size(), 2u);
  EXPECT_EQ(pixel->binding_ranges[0].capacity, 4u);
  EXPECT_EQ(pixel->binding_ranges[1].capacity, 2u);
  EXPECT_FALSE(pixel->ranges_flattened);
  // An update is held either in binding ranges or as an update record. Keeping both would push the
  // same views twice on re-apply.
  EXPECT_EQ(pixel->update_record_count, 0u);
  // {table, binding, array offset, count, type 2 (texture_shader_resource_view)}
  EXPECT_THAT(Reapplied(), ElementsAre("push_descriptors(0x10, 0x0000000000000040, 0, {0x0000000000000000, 0, 2, 2, 2",
                                       "push_descriptors(0x10, 0x0000000000000040, 0, {0x0000000000000000, 1, 0, 2, 2"));
}

// A range without a bound count cannot hold binding ranges: the update is kept whole and
// re-applied as it came. So is one that maps past the layout's ranges.
TEST_F(StateLayoutTest, VulkanFallsBackToUpdateRecords) {
  struct Case {
    const char* name;
    std::vector<descriptor_range> ranges;
  };
  const Case cases[] = {
      {"unbounded", {{0, 0, 0, UINT32_MAX, shader_stage::pixel, UINT32_MAX, kSrv}}},
      {"past the ranges", {{0, 0, 0, 2, shader_stage::pixel, 2, kSrv}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(device_api::vulkan);
    Layout(0x41, c.ranges);
    // Three views against the second case's two elements: the last one has no place, so all three
    // are kept as one update instead of being split.
    const std::uint64_t views[3] = {0x71, 0x72, 0x73};
    OnPushDescriptors(list_.get(), shader_stage::pixel, {0x41}, 0, {{0}, 0, 0, 3, kSrv, views});
    EXPECT_THAT(Reapplied(), ElementsAre("push_descriptors(0x10, 0x0000000000000041, 0, {0x0000000000000000, 0, 0, 3, 2"));
    OnDestroyCommandList(list_.get());
    list_.reset();
  }
}

// A reset passes over stage records that hold nothing; one left at layout 0 by a push
// without a layout still has its binding ranges, and one with a layout its contents: both
// are cleared, by a list reset and by a table bind of another layout alike.
TEST_F(StateLayoutTest, ResetsClearRecordsThatStillHoldSomething) {
  struct Case {
    const char* name;
    bool drop_layout;  // a push without a layout after the one that filled the record
    bool by_table_bind;
  };
  const Case cases[] = {
      {"ranges at layout 0, list reset", true, false},
      {"ranges at layout 0, table bind", true, true},
      {"filled record, list reset", false, false},
      {"filled record, table bind", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(device_api::vulkan);
    Layout(0x40, {{0, 0, 0, 4, shader_stage::pixel, 4, kSrv}});
    const std::uint64_t views[2] = {0x71, 0x72};
    OnPushDescriptors(list_.get(), shader_stage::pixel, {0x40}, 0, {{0}, 0, 0, 2, kSrv, views});
    StageBindings& pixel = As<VulkanRecord>().body.stage_records[4];
    ASSERT_EQ(pixel.stage, 0x10u);
    ASSERT_EQ(pixel.binding_ranges.size(), 1u);
    if (c.drop_layout) {
      // This leaves the record at layout 0 with its range still there. A reset that judged by the
      // layout alone would take it for empty and pass over it.
      OnPushDescriptors(list_.get(), shader_stage::pixel, {0}, 0, {{0}, 0, 0, 2, kSrv, views});
      ASSERT_EQ(pixel.layout, 0u);
      ASSERT_EQ(pixel.binding_ranges.size(), 1u);
    }
    if (c.by_table_bind) {
      const descriptor_table tables[1] = {{0x2000}};
      // Layout 0x41 differs from the 0x40 the record was filled under, and all_graphics includes
      // the pixel stage; together they make this bind clear the pixel record.
      OnBindDescriptorTables(list_.get(), shader_stage::all_graphics, {0x41}, 0, 1, tables);
    } else {
      OnResetCommandList(list_.get());
    }
    EXPECT_EQ(pixel.layout, 0u);
    EXPECT_TRUE(pixel.binding_ranges.empty());
    EXPECT_TRUE(pixel.binding_entries.empty());
    EXPECT_EQ(pixel.update_record_count, 0u);
    EXPECT_FALSE(pixel.ranges_flattened);
    EXPECT_THAT(Reapplied(), ElementsAre());
    OnDestroyCommandList(list_.get());
    list_.reset();
  }
}

// Direct3D 9: binding b of the update is register b + the range's register index - its binding.
TEST_F(StateLayoutTest, D3D9MapsBindingsToRegisters) {
  Make(device_api::d3d9);
  // The range covers bindings 2 to 5 and starts at register 8 in space 1. The first view, at
  // binding 3, thus lands in register 3 + 8 - 2 = 9. On this API an entry's `element` carries the
  // register space, which is why all three show 1.
  Layout(0x42, {{2, 8, 1, 4, shader_stage::pixel, 4, kSrv}});
  const std::uint64_t views[3] = {0x71, 0x72, 0x73};
  OnPushDescriptors(list_.get(), shader_stage::pixel, {0x42}, 0, {{0}, 3, 0, 3, kSrv, views});
  const StageBindings* pixel = nullptr;
  for (const StageBindings& s : As<D3D9Record>().body.stage_records)
    if (s.stage == 0x10) pixel = &s;
  ASSERT_NE(pixel, nullptr);
  std::vector<std::string> entries;
  for (const BindingEntry& e : pixel->binding_entries)
    entries.push_back(std::to_string(e.binding) + ":" + std::to_string(e.element) + "=" + std::to_string(e.view));
  // Bindings 3 to 5 lie in the range (bindings 2 to 5) of register space 1.
  EXPECT_THAT(entries, ElementsAre("9:1=113", "10:1=114", "11:1=115"));
}

}  // namespace
}  // namespace talvex::utils::state
