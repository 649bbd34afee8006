// PipelineLayoutUtil: the records it builds from the host's init events, the copy's
// independence from the caller's arrays, and its answers for unknown handles.
#include "utils/pipeline_layout/pipeline_layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/host.h"
#include "sim/host/devices.h"
#include "sim/process/simulation.h"

namespace talvex::utils::pipeline_layout {
namespace {

using namespace reshade::api;
using sim::Devices;
using sim::Host;
using sim::Process;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Layout = reshade::api::pipeline_layout;
// A handle picked by hand with no device behind it. Tests that call the handlers directly use it
// as the key of their record, so one test can init, init again and destroy the same layout.
constexpr Layout kLayout{0x1234};

// Runs the util inside a simulated process. Most tests feed its handlers directly through Init and
// read the record back with GetPipelineLayout; the last test lets simulated device calls trigger
// them instead.
class PipelineLayoutTest : public ::testing::Test {
 protected:
  // The order matters: the module is added to the started process and named as our own before
  // Attach runs. The trace is cleared last, so Logs() holds only what the test body caused.
  void SetUp() override {
    sim::StartProcess();
    frame::SetOwnModule(Process::Get().AddModule("self.dll", {}));
    Attach(DLL_PROCESS_ATTACH);
    Table()->clear();  // the store outlives each test's process
    Host::Get().ClearTrace();
  }
  // Undoes SetUp in reverse. Records are dropped and the util detached while the process still
  // exists, because Reset ends the process they belong to.
  void TearDown() override {
    Table()->clear();
    Attach(DLL_PROCESS_DETACH);
    Process::Get().Reset();
  }
  // Puts the level in front of the text, as in "1 utils::...", so a single string comparison
  // checks both.
  static std::vector<std::string> Logs() {
    std::vector<std::string> lines;
    for (const sim::LogEntry& e : Host::Get().Logs()) lines.push_back(std::to_string(e.level) + " " + e.text);
    return lines;
  }
  // Calls the handler with a null device, so the record has to come from the parameters and the
  // handle alone. The vector is often a temporary that is gone after the call, which means a
  // record may not keep pointers into it.
  static void Init(const std::vector<pipeline_layout_param>& params, Layout layout = kLayout) {
    OnInitPipelineLayout(nullptr, static_cast<uint32_t>(params.size()), params.data(), layout);
  }
};

// Uses the binding as the register index too, in space 0, and the count as the array size too.
descriptor_range Range(uint32_t binding, uint32_t count, descriptor_type type) {
  return {binding, binding, 0, count, shader_stage::pixel, count, type};
}

// Stores the caller's pointer without copying, so the ranges must stay alive until Init has
// returned.
pipeline_layout_param TableParam(const descriptor_range* ranges, uint32_t count) {
  pipeline_layout_param p{};
  p.type = pipeline_layout_param_type::descriptor_table;
  p.descriptor_table = {count, ranges};
  return p;
}

// Only the count varies; tests use it to tell which parameters a record was built from.
pipeline_layout_param Constants(uint32_t count) {
  pipeline_layout_param p{};
  p.type = pipeline_layout_param_type::push_constants;
  p.push_constants = {0, 0, 13, 50, count, shader_stage::all};
  return p;
}

// The LOD bias serves as a tag that shows which sampler ended up where.
sampler_desc Sampler(float lod) {
  sampler_desc s{};
  s.mip_lod_bias = lod;
  return s;
}

TEST_F(PipelineLayoutTest, ANewRecordCarriesNoInjectionAndOneEmptySlotPerParameter) {
  Init({Constants(4)});
  const PipelineLayoutData* data = GetPipelineLayout(kLayout);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->layout, kLayout);
  EXPECT_EQ(data->clone_layout.handle, 0u);
  EXPECT_EQ(data->injection_layout.handle, 0u);
  // Unset indices are -1 because 0 is a valid parameter index.
  EXPECT_EQ(data->injection_index, -1);
  EXPECT_EQ(data->cbv_index, -1);
  EXPECT_EQ(data->injection_offset, 0u);
  EXPECT_EQ(data->flag, 0);
  EXPECT_TRUE(data->descriptor_locations.empty());
  ASSERT_EQ(data->params.size(), 1u);
  EXPECT_EQ(data->params[0].push_constants.count, 4u);
  // The three side lists get a slot even for push constants, which fill none of them, so a
  // parameter's index can be used directly in each list.
  ASSERT_EQ(data->ranges.size(), 1u);
  ASSERT_EQ(data->static_samplers.size(), 1u);
  ASSERT_EQ(data->ranges_with_static_samplers.size(), 1u);
  EXPECT_TRUE(data->ranges[0].empty());
  EXPECT_TRUE(data->static_samplers[0].empty());
  EXPECT_TRUE(data->ranges_with_static_samplers[0].empty());
}

TEST_F(PipelineLayoutTest, TableRangesAreTheRecordsOwnAndOutliveTheCallersArray) {
  // Both kinds keep their ranges in the descriptor_table member, so the same checks serve for
  // both.
  for (auto type : {pipeline_layout_param_type::descriptor_table, pipeline_layout_param_type::push_descriptors_with_ranges}) {
    SCOPED_TRACE(static_cast<int>(type));
    auto caller = std::make_unique<descriptor_range[]>(3);
    caller[0] = Range(0, 4, descriptor_type::texture_shader_resource_view);
    caller[1] = Range(4, 1, descriptor_type::sampler);
    caller[2] = Range(5, 2, descriptor_type::constant_buffer);
    pipeline_layout_param p = TableParam(caller.get(), 3);
    p.type = type;
    // The constants come first to put the table at index 1. A list that counted tables instead of
    // parameters would put its ranges in slot 0.
    Init({Constants(1), p});
    // Overwritten before being freed, since freed memory may still hold the old values and a kept
    // pointer could then appear to work.
    std::memset(caller.get(), 0xAB, 3 * sizeof(descriptor_range));
    caller.reset();

    const PipelineLayoutData* data = GetPipelineLayout(kLayout);
    ASSERT_NE(data, nullptr);
    const pipeline_layout_param& copy = data->params[1];
    ASSERT_EQ(copy.descriptor_table.count, 3u);
    EXPECT_EQ(copy.descriptor_table.ranges, data->ranges[1].data());
    ASSERT_EQ(data->ranges[1].size(), 3u);
    EXPECT_EQ(copy.descriptor_table.ranges[0].count, 4u);
    EXPECT_EQ(copy.descriptor_table.ranges[1].type, descriptor_type::sampler);
    EXPECT_EQ(copy.descriptor_table.ranges[2].binding, 5u);
    EXPECT_TRUE(data->ranges[0].empty());
    // Removes the record so that the second kind also starts from a new one.
    OnDestroyPipelineLayout(nullptr, kLayout);
  }
}

// Ranges carrying 2, none, an unbounded count and 3 samplers: five copied in range order,
// each contributing range pointing at its first, the others at nothing.
TEST_F(PipelineLayoutTest, StaticSamplersAreCopiedInRangeOrderAndPointedAtFromTheirRanges) {
  const sampler_desc two[] = {Sampler(1), Sampler(2)};
  const sampler_desc three[] = {Sampler(3), Sampler(4), Sampler(5)};
  const sampler_desc ignored[] = {Sampler(9)};
  descriptor_range_with_static_samplers ranges[4] = {};
  ranges[0] = {0, 0, 0, 2, shader_stage::pixel, 2, descriptor_type::sampler, two};
  ranges[1] = {2, 2, 0, 1, shader_stage::pixel, 1, descriptor_type::sampler, nullptr};
  // The count here is a marker, not a length: copying that many samplers would run far past the
  // one-element array.
  ranges[2] = {3, 3, 0, 0xFFFFFFFF, shader_stage::pixel, 1, descriptor_type::sampler, ignored};
  ranges[3] = {4, 4, 0, 3, shader_stage::pixel, 3, descriptor_type::sampler, three};
  for (auto type : {pipeline_layout_param_type::descriptor_table_with_static_samplers,
                    pipeline_layout_param_type::push_descriptors_with_static_samplers}) {
    SCOPED_TRACE(static_cast<int>(type));
    pipeline_layout_param p{};
    p.type = type;
    p.descriptor_table_with_static_samplers = {4, ranges};
    Init({p});
    const PipelineLayoutData* data = GetPipelineLayout(kLayout);
    ASSERT_NE(data, nullptr);
    const auto& samplers = data->static_samplers[0];
    // 2 + 0 + 0 + 3 samplers from the four ranges.
    ASSERT_EQ(samplers.size(), 5u);
    std::vector<float> lods;
    for (const sampler_desc& s : samplers) lods.push_back(s.mip_lod_bias);
    EXPECT_THAT(lods, ElementsAre(1, 2, 3, 4, 5));
    const auto& copy = data->ranges_with_static_samplers[0];
    ASSERT_EQ(copy.size(), 4u);
    EXPECT_EQ(data->params[0].descriptor_table_with_static_samplers.ranges, copy.data());
    // The pointers must lead into the final storage. If the list grew and moved after they were
    // set, they would dangle.
    EXPECT_EQ(copy[0].static_samplers, samplers.data());
    EXPECT_EQ(copy[1].static_samplers, nullptr);
    EXPECT_EQ(copy[2].static_samplers, nullptr);
    // The first range used slots 0 and 1 and the next two added none, so this one starts at slot
    // 2.
    EXPECT_EQ(copy[3].static_samplers, samplers.data() + 2);
    EXPECT_TRUE(data->ranges[0].empty());
  }
}

TEST_F(PipelineLayoutTest, ASecondInitReplacesTheParametersAndKeepsTheInjection) {
  const sampler_desc samplers[] = {Sampler(1), Sampler(2)};
  descriptor_range_with_static_samplers with[1] = {{0, 0, 0, 2, shader_stage::pixel, 2, descriptor_type::sampler, samplers}};
  pipeline_layout_param first{};
  first.type = pipeline_layout_param_type::descriptor_table_with_static_samplers;
  first.descriptor_table_with_static_samplers = {1, with};
  Init({first});
  PipelineLayoutData* before = GetPipelineLayout(kLayout);
  // Sets values that differ from a new record's defaults, so a reset by the second init would show
  // below.
  ASSERT_TRUE(UpdatePipelineLayoutData(kLayout, [](PipelineLayoutData& d) {
    d.injection_index = 1;
    d.cbv_index = 13;
    d.injection_offset = 4;
    d.descriptor_locations.try_emplace({6, 13, 50}, DescriptorLocation{1, 0});
  }));

  const descriptor_range ranges[] = {Range(0, 1, descriptor_type::texture_shader_resource_view)};
  // Parameter 0 changes from a table with static samplers to a plain one, so its old samplers and
  // ranges must be emptied, not just left unused.
  Init({TableParam(ranges, 1), Constants(2)});
  PipelineLayoutData* after = GetPipelineLayout(kLayout);
  EXPECT_EQ(after, before);  // the node stays, so pointers handed out stay good
  ASSERT_EQ(after->params.size(), 2u);
  EXPECT_EQ(after->params[0].descriptor_table.ranges, after->ranges[0].data());
  EXPECT_TRUE(after->static_samplers[0].empty());
  EXPECT_TRUE(after->ranges_with_static_samplers[0].empty());
  EXPECT_EQ(after->injection_index, 1);
  EXPECT_EQ(after->cbv_index, 13);
  EXPECT_EQ(after->injection_offset, 4u);
  const DescriptorLocation* location = after->descriptor_locations.find({6, 13, 50});
  ASSERT_NE(location, nullptr);
  EXPECT_EQ(location->param_index, 1u);
}

TEST_F(PipelineLayoutTest, UnknownAndNullHandlesChangeNothing) {
  // A null handle gets no record, even with valid parameters.
  Init({Constants(1)}, {0});
  EXPECT_EQ(Table()->size(), 0u);
  OnDestroyPipelineLayout(nullptr, {0x77});
  EXPECT_THAT(Logs(), IsEmpty());  // a destroy of an unknown layout says nothing

  EXPECT_EQ(GetPipelineLayout({0xBEEF}), nullptr);
  bool called = false;
  EXPECT_FALSE(UpdatePipelineLayoutData({0x77}, [&](PipelineLayoutData&) { called = true; }));
  EXPECT_FALSE(called);
  // Each failed lookup logs one line, with the handle padded to 16 hex digits.
  EXPECT_THAT(Logs(), ElementsAre(
                          "1 utils::pipeline_layout::GetPipelineLayout(Pipeline layout not found: 0x000000000000beef)",
                          "1 utils::pipeline_layout::UpdatePipelineLayoutData(Pipeline layout not found: "
                          "0x0000000000000077)"));
}

// A copy that runs out of heap at any of its allocations leaves no record, or the old one as
// it was, and one error line.
TEST_F(PipelineLayoutTest, AFailedCopyLeavesNoHalfBuiltRecord) {
  const descriptor_range ranges[] = {Range(0, 1, descriptor_type::sampler), Range(1, 1, descriptor_type::sampler)};
  const std::vector<pipeline_layout_param> params = {TableParam(ranges, 2), TableParam(ranges, 1)};
  // Counts the heap allocations of one Init, which gives the number of failure points to try
  // below.
  auto allocations = [&] {
    const std::uint64_t before = Process::Get().HeapAllocations();
    Init(params);
    return Process::Get().HeapAllocations() - before;
  };
  Init(params);  // the shard's slots are made once, before the counts
  OnDestroyPipelineLayout(nullptr, kLayout);
  const std::uint64_t fresh = allocations();  // a new record
  const std::uint64_t again = allocations();  // the same handle initialised again
  // Without these lower bounds, a counter stuck at zero would let both loops pass without a single
  // round.
  ASSERT_GE(fresh, 7u);
  ASSERT_GE(again, 6u);
  OnDestroyPipelineLayout(nullptr, kLayout);

  // Arm lets the first skip allocations succeed and fails the next one, so running from 0 to fresh
  // - 1 hits each allocation once. The table is empty after each round, so the next one builds a
  // new record again.
  for (std::uint64_t skip = 0; skip < fresh; ++skip) {
    SCOPED_TRACE(skip);
    // The log grows from round to round, so only the lines added after this point are compared.
    const std::size_t logged = Logs().size();
    Process::Get().failures().heap_alloc.Arm(1, static_cast<int>(skip));
    Init(params);
    // Disarmed before the checks, so that a failure not yet used up cannot strike them.
    Process::Get().failures().heap_alloc.Clear();
    EXPECT_EQ(Table()->size(), 0u);
    const std::vector<std::string> logs = Logs();
    EXPECT_THAT(std::vector<std::string>(logs.begin() + static_cast<long>(logged), logs.end()),
                ElementsAre("1 utils::pipeline_layout::OnInitPipelineLayout(std::bad_alloc)"));
  }
  // The old record has one parameter with count 3, while params has two tables, so a partly
  // replaced record cannot pass for the old one.
  Init({Constants(3)});
  for (std::uint64_t skip = 0; skip < again; ++skip) {
    SCOPED_TRACE(skip);
    Process::Get().failures().heap_alloc.Arm(1, static_cast<int>(skip));
    Init(params);
    Process::Get().failures().heap_alloc.Clear();
    const PipelineLayoutData* data = GetPipelineLayout(kLayout);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->params.size(), 1u);
    EXPECT_EQ(data->params[0].push_constants.count, 3u);
  }
}

// The handlers as the host calls them: a game's layout is copied at init and gone at destroy.
TEST_F(PipelineLayoutTest, FollowsTheGamesLayoutsThroughTheHost) {
  sim::Device* device = Devices::CreateDevice(device_api::d3d12);
  const descriptor_range ranges[] = {Range(0, 4, descriptor_type::texture_shader_resource_view)};
  const pipeline_layout_param params[] = {Constants(4), TableParam(ranges, 1)};
  Table()->reserve(64);  // every shard's slots made beforehand
  // Taken with the device alive and the table's slots already made, so only the layout and its
  // record can change the number.
  const std::size_t blocks = Process::Get().LiveHeapBlocks();
  // No handler is called by hand here; Attach in SetUp connected them to the host's events.
  Layout layout = Devices::CreatePipelineLayout(device, 2, params);
  const PipelineLayoutData* data = GetPipelineLayout(layout);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->params[1].descriptor_table.ranges, data->ranges[1].data());
  Devices::DestroyPipelineLayout(device, layout);
  // Asks the table directly, because GetPipelineLayout logs an error when it finds nothing.
  EXPECT_FALSE(Table()->contains(layout.handle));
  EXPECT_EQ(Process::Get().LiveHeapBlocks(), blocks);  // the record and all it held
  // Destroyed only after the comparison, since the starting count includes the device.
  Devices::DestroyDevice(device);
}

}  // namespace
}  // namespace talvex::utils::pipeline_layout
