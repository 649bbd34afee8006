// State capture reading back a Direct3D 11 list's native context (the simulated one of
// sim/process/natives.h): references balanced afterwards, each getter failing on its own,
// and the round trip onto a second list.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/host/devices.h"
#include "sim/process/natives.h"
#include "utils/state/state.h"

namespace talvex::utils::state {
namespace {

using namespace reshade::api;

// Owns one simulated device for each test and the lists made on it. Tests get raw list pointers,
// which stay valid until TearDown even when the vector grows, because only the owning pointers
// move.
class StateNativeTest : public ::testing::Test {
 protected:
  // The order matters to the tests: the options are set before the native context is created, and
  // the context is attached before the tracker hears of the list.
  sim::CommandList* Make(sim::NativeOptions options) {
    // Made on the first call and shared by later ones, so two lists of a test belong to the same
    // device and state can pass from one to the other.
    if (!device_) device_ = std::make_unique<sim::Device>(device_api::d3d11, 0);
    sim::Natives::Get().SetOptions(device_.get(), std::move(options));
    lists_.push_back(std::make_unique<sim::CommandList>(device_.get()));
    sim::CommandList* list = lists_.back().get();
    list->set_native(sim::Natives::Get().NewCommandList(list, device_api::d3d11));
    OnInitCommandList(list);
    return list;
  }
  // The list's state as a game would set it: every kind of native binding once.
  static void Bind(sim::CommandList* list) {
    const viewport vp[2] = {{0, 0, 800, 600, 0, 1}, {0, 0, 400, 300, 0, 1}};
    list->bind_viewports(0, 2, vp);
    const resource vb[2] = {{0x501}, {0x502}};
    const uint64_t offsets[2] = {16, 32};
    const uint32_t strides[2] = {12, 24};
    // Starts at slot 3, so the second buffer lands in slot 4 with offset 32 and stride 24, the
    // values the capture test looks for there.
    list->bind_vertex_buffers(3, 2, vb, offsets, strides);
    list->bind_index_buffer({0x503}, 8, 2);
    const uint64_t sampler = 0x504, view = 0x505, uav = 0x506;
    // A part of the buffer, not all of it, so that a capture which loses the range can be told
    // from one that keeps it.
    const buffer_range cb{{0x507}, 64, 256};
    list->push_descriptors(shader_stage::pixel, {0}, 0, {{0}, 1, 0, 1, descriptor_type::sampler, &sampler});
    list->push_descriptors(shader_stage::vertex, {0}, 1,
                           {{0}, 5, 0, 1, descriptor_type::texture_shader_resource_view, &view});
    list->push_descriptors(shader_stage::geometry, {0}, 2, {{0}, 2, 0, 1, descriptor_type::constant_buffer, &cb});
    list->push_descriptors(shader_stage::compute, {0}, 3,
                           {{0}, 0, 0, 1, descriptor_type::texture_unordered_access_view, &uav});
    list->push_descriptors(shader_stage::pixel, {0}, 3,
                           {{0}, 4, 0, 1, descriptor_type::texture_unordered_access_view, &uav});
  }
  // The references still held when the list goes ("" the context itself).
  static std::vector<std::pair<std::string, long>> Release(sim::CommandList* list) {
    // The tracker lets go of the list first, so what is reported was still held after it had
    // finished.
    OnDestroyCommandList(list);
    return sim::Natives::Get().ReleaseCommandList(list->get_native());
  }
  void TearDown() override {
    lists_.clear();
    sim::Natives::Get().Reset();
  }
  // Declared before the lists, which were built with a pointer to it: members are destroyed in
  // reverse order, so the device goes last.
  std::unique_ptr<sim::Device> device_;
  std::vector<std::unique_ptr<sim::CommandList>> lists_;
};

TEST_F(StateNativeTest, CaptureReadsTheContextAndReleasesEveryReference) {
  sim::CommandList* a = Make({});
  Bind(a);
  std::optional<Snapshot> s = CaptureState(a);
  ASSERT_TRUE(s.has_value());
  const CommonState& c = std::get<D3D11State>(s->body).common;
  EXPECT_EQ(c.fixed_viewports.Count(), 2u);
  // Every slot is read, not just the two bound. The assertion stops the test before a shorter
  // vector is indexed.
  ASSERT_EQ(c.vertex_buffers.size(), 32u);
  EXPECT_NE(c.vertex_buffers[3], 0u);
  EXPECT_EQ(c.vertex_buffer_offsets[4], 32u);
  EXPECT_EQ(c.vertex_buffer_strides[4], 24u);
  EXPECT_EQ(c.index_size, 2u);
  EXPECT_EQ(c.index_buffer_offset, 8u);
  const StageDescriptorMaps& maps = *c.descriptor_maps();
  // Count covers the slots read, empty ones included: 16 here although Bind set a single sampler,
  // in slot 1.
  EXPECT_EQ(maps.sets[4].samplers.Count(), 16u);
  EXPECT_NE(maps.sets[4].samplers.slots[1], 0u);
  EXPECT_EQ(maps.sets[0].views.Count(), 128u);
  EXPECT_EQ(maps.sets[3].constant_buffers.slots[2].offset, 64u);
  EXPECT_EQ(maps.sets[3].constant_buffers.slots[2].size, 256u);
  // Nothing is bound in slot 0, and its size reads as the whole-buffer value, unlike slot 2 with
  // its own 256 bytes.
  EXPECT_EQ(maps.sets[3].constant_buffers.slots[0].size, UINT64_MAX);
  // Feature level 11_0: eight compute slots, null ones included; the pixel stage's bound one.
  EXPECT_EQ(maps.compute_uavs.Count(), 8u);
  EXPECT_EQ(maps.pixel_uavs.Count(), 1u);
  EXPECT_TRUE(maps.pixel_uavs.Test(4));

  // Re-applied on a second list, the stand-ins are bound there as they were.
  sim::CommandList* b = Make({});
  ApplyState(b, s->body);
  std::optional<Snapshot> t = CaptureState(b);
  ASSERT_TRUE(t.has_value());
  const CommonState& d = std::get<D3D11State>(t->body).common;
  // One capture is compared with another, not with the handles given to Bind, so both sides come
  // from reading a native context.
  EXPECT_EQ(d.vertex_buffers, c.vertex_buffers);
  EXPECT_EQ(d.index_buffer, c.index_buffer);
  EXPECT_EQ(d.descriptor_maps()->sets[4].samplers.slots[1], maps.sets[4].samplers.slots[1]);
  EXPECT_EQ(d.descriptor_maps()->compute_uavs.slots[0], maps.compute_uavs.slots[0]);

  // The first list goes while the second still binds its stand-ins: those are not its leaks.
  EXPECT_TRUE(Release(a).empty());
  EXPECT_TRUE(Release(b).empty());
}

// Checks the leak check itself: one extra reference on the context must come back as one entry
// with a count of 1, or the empty results expected elsewhere would mean little.
TEST_F(StateNativeTest, AReferenceKeptIsReported) {
  sim::CommandList* a = Make({});
  reinterpret_cast<IUnknown*>(a->get_native())->AddRef();
  const auto held = Release(a);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].first, "");
  EXPECT_EQ(held[0].second, 1);
}

// Each round makes a fresh list with one getter set to fail, and the expectations run both ways:
// the binding must be missing when its getter fails and present when another one does.
TEST_F(StateNativeTest, EachGetterFailingAlone) {
  const char* const kGetters[] = {"VSGetShaderResources",
                                  "PSGetSamplers",
                                  "GSGetConstantBuffers",
                                  "GSGetConstantBuffers1",
                                  "IAGetVertexBuffers",
                                  "IAGetIndexBuffer",
                                  "RSGetViewports",
                                  "OMGetRenderTargetsAndUnorderedAccessViews",
                                  "CSGetUnorderedAccessViews",
                                  "QueryInterface",
                                  "GetDevice"};
  for (const char* getter : kGetters) {
    SCOPED_TRACE(getter);
    sim::NativeOptions options;
    options.fail = {getter};
    sim::CommandList* a = Make(options);
    Bind(a);
    std::optional<Snapshot> s = CaptureState(a);
    // A failing getter costs its own bindings, never the snapshot as a whole.
    ASSERT_TRUE(s.has_value());
    const CommonState& c = std::get<D3D11State>(s->body).common;
    const StageDescriptorMaps& maps = *c.descriptor_maps();
    const std::string g = getter;
    // What the failing getter did not give reads as nothing bound; the rest is intact.
    EXPECT_EQ(c.vertex_buffers[3] != 0, g != "IAGetVertexBuffers");
    EXPECT_EQ(c.index_size, g == "IAGetIndexBuffer" ? 0u : 2u);
    EXPECT_EQ(c.fixed_viewports.Count(), g == "RSGetViewports" ? 0u : 2u);
    EXPECT_EQ(maps.sets[4].samplers.slots[1] != 0, g != "PSGetSamplers");
    EXPECT_EQ(maps.sets[0].views.slots[5] != 0, g != "VSGetShaderResources");
    // GSGetConstantBuffers is not expected to cost the buffer, since the second read supplies it
    // with its range. When GSGetConstantBuffers1 fails instead, the handle is gone and the size is
    // UINT64_MAX; when QueryInterface fails, the handle stays and only the range is lost.
    EXPECT_EQ(maps.sets[3].constant_buffers.slots[2].buffer.handle != 0, g != "GSGetConstantBuffers1");
    // Without ID3D11DeviceContext1 the first read's whole-buffer range stays.
    const bool whole = g == "QueryInterface" || g == "GSGetConstantBuffers1";
    EXPECT_EQ(maps.sets[3].constant_buffers.slots[2].size, whole ? UINT64_MAX : 256u);
    // Without the device the record's views stay: the record holds none here.
    EXPECT_EQ(maps.compute_uavs.Count(), g == "GetDevice" ? 0u : 8u);
    // With CSGetUnorderedAccessViews failing, the count is still 8 but slot 0 is null: the number
    // of slots does not depend on that getter succeeding.
    EXPECT_EQ(maps.compute_uavs.slots[0] != 0, g != "GetDevice" && g != "CSGetUnorderedAccessViews");
    EXPECT_EQ(maps.pixel_uavs.Count(), g == "GetDevice" || g == "OMGetRenderTargetsAndUnorderedAccessViews" ? 0u : 1u);
    EXPECT_TRUE(Release(a).empty());
  }
}

TEST_F(StateNativeTest, FeatureLevelSetsTheUnorderedAccessSlots) {
  struct Case {
    uint32_t level;
    uint64_t compute;
    uint64_t pixel;
  };
  // The bindings are the same in each round, so only the level changes the counts. At 0xa100 one
  // compute slot is left and the pixel view bound in slot 4 is not read; at 0x9300 neither stage
  // has any.
  for (const Case& k : {Case{0xb100, 64, 1}, Case{0xb000, 8, 1}, Case{0xa100, 1, 0}, Case{0x9300, 0, 0}}) {
    SCOPED_TRACE(k.level);
    sim::NativeOptions options;
    options.feature_level = k.level;
    sim::CommandList* a = Make(options);
    Bind(a);
    std::optional<Snapshot> s = CaptureState(a);
    ASSERT_TRUE(s.has_value());
    const StageDescriptorMaps& maps = *std::get<D3D11State>(s->body).common.descriptor_maps();
    EXPECT_EQ(maps.compute_uavs.Count(), k.compute);
    EXPECT_EQ(maps.pixel_uavs.Count(), k.pixel);
    EXPECT_TRUE(Release(a).empty());
  }
}

TEST_F(StateNativeTest, D3D9ReadsSamplerStatesStreamsAndIndices) {
  struct Case {
    const char* fail;
    std::size_t sampler_states;
    std::size_t streams;   // vertex-buffer vector size
    std::size_t present;   // streams read back
    std::uint32_t index_size;
  };
  // The size of the vector and the streams present are separate results: a failing GetStreamSource
  // leaves 16 entries with none marked present, while a failing GetDeviceCaps leaves no entries
  // and loses the index buffer too.
  const Case kCases[] = {
      {"", 273, 16, 16, 2},
      {"GetSamplerState", 0, 16, 16, 2},
      {"GetDeviceCaps", 273, 0, 0, 0},  // the record's, which holds no streams
      {"GetStreamSource", 273, 16, 0, 2},
      {"GetIndices", 273, 16, 16, 0},
      {"GetDesc", 273, 16, 16, 0},
  };
  // Set directly because Make creates only Direct3D 11 devices; the loop then repeats Make's steps
  // in the same order.
  device_ = std::make_unique<sim::Device>(device_api::d3d9, 0);
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.fail);
    sim::NativeOptions options;
    if (*k.fail != 0) options.fail = {k.fail};
    sim::Natives::Get().SetOptions(device_.get(), options);
    lists_.push_back(std::make_unique<sim::CommandList>(device_.get()));
    sim::CommandList* a = lists_.back().get();
    a->set_native(sim::Natives::Get().NewCommandList(a, device_api::d3d9));
    OnInitCommandList(a);
    const resource vb[1] = {{0x601}};
    const uint64_t offsets[1] = {8};
    const uint32_t strides[1] = {20};
    a->bind_vertex_buffers(1, 1, vb, offsets, strides);
    a->bind_index_buffer({0x602}, 0, 2);
    std::optional<Snapshot> s = CaptureState(a);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->sampler_states.size(), k.sampler_states);
    const CommonState& c = std::get<D3D9State>(s->body).common;
    ASSERT_EQ(c.vertex_buffers.size(), k.streams);
    std::size_t present = 0;
    // Adds up the flags of the streams read back, null ones included: only stream 1 is bound, yet
    // a full read gives 16.
    for (std::uint8_t p : c.vertex_buffer_present) present += p;
    EXPECT_EQ(present, k.present);
    // Slot 1 is looked at only when streams were read, as the vector can be empty.
    if (k.present != 0) {
      EXPECT_NE(c.vertex_buffers[1], 0u);
      EXPECT_EQ(c.vertex_buffer_offsets[1], 8u);
      EXPECT_EQ(c.vertex_buffer_strides[1], 20u);
    }
    EXPECT_EQ(c.index_size, k.index_size);
    EXPECT_TRUE(Release(a).empty());
  }
}

}  // namespace
}  // namespace talvex::utils::state
