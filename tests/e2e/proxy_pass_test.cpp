// The swap-chain proxy pass through the simulated host: the test holds the pass record and
// the framework fixture runs its code, as the swap-chain mod runs it at present. Back
// buffers get their clones as the game's first use of them makes them, from the clone target
// their records are given here as the swap-chain mod gives it.
#include <cstring>
#include <limits>

#include "e2e/clone_helpers.h"
#include "e2e/sim_fixture.h"
#include "sim/host/devices.h"
#include "utils/draw/draw.h"
#include "utils/resource/resource.h"
#include "utils/resource/upgrade_target.h"

namespace talvex::testing {
namespace {

using namespace reshade::api;
using reshade::addon_event;
using sim::Devices;
using sim::Host;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using utils::draw::SwapchainProxyPass;
namespace res = utils::resource;

void* const kWindow = reinterpret_cast<void*>(0x1000);
constexpr const char* kFixtureName = "talvex-framework-fixture.so";
constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 32;

// Code for the pipeline's shader subobjects; the simulated device keeps it as given.
const std::byte kVertexCode[4] = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};
const std::byte kPixelCode[4] = {std::byte{5}, std::byte{6}, std::byte{7}, std::byte{8}};
const std::byte kComputeCode[4] = {std::byte{9}, std::byte{10}, std::byte{11}, std::byte{12}};

// A swap chain of one API whose current back buffer has a clone, with the game's view of it.
struct Scene {
  sim::Device* device = nullptr;
  sim::CommandQueue* queue = nullptr;
  sim::Swapchain* chain = nullptr;
  resource buffer{0};
  resource clone{0};
  resource_view game_rtv{0};
};

using PassEntry = int (*)(const char*, SwapchainProxyPass*, swapchain*, command_queue*, const resource*,
                          device*);

class ProxyPassTest : public SimTest {
 protected:
  void SetUp() override {
    Start();
    // State capture for the passes that preserve the list's state.
    Host::Get().config().Set("framework-fixture", "track", "all");
    std::string error;
    module_ = sim::Process::Get().LoadLibrary(TALVEX_FRAMEWORK_FIXTURE_PATH, kFixtureName, &error);
    ASSERT_NE(module_, nullptr) << error;
    entry_ = reinterpret_cast<PassEntry>(
        reinterpret_cast<void*>(GetProcAddress(module_, "TalvexFixtureProxyPass")));
    ASSERT_NE(entry_, nullptr);
    tables_ = static_cast<res::SharedData*>(FindStorePayload(utils::cross_addon::kResourceStore));
    ASSERT_NE(tables_, nullptr);
  }

  res::ResourceInfo Record(resource r) {
    res::ResourceInfo copy{};
    EXPECT_TRUE(
        tables_->resources.if_contains(r.handle, [&](const res::ResourceInfo& info) { copy = info; }));
    return copy;
  }
  res::ViewInfo Record(resource_view v) {
    res::ViewInfo copy{};
    EXPECT_TRUE(tables_->views.if_contains(v.handle, [&](const res::ViewInfo& info) { copy = info; }));
    return copy;
  }

  // The pass as the swap-chain mod sets it up for a back buffer.
  SwapchainProxyPass ModPass() {
    SwapchainProxyPass p;
    p.vertex_shader = kVertexCode;
    p.pixel_shader = kPixelCode;
    p.constant_slot = 13;
    p.constant_space = 50;
    p.intermediate_format = format::r16g16b16a16_float;
    p.constants_data = constants_;
    p.constants_count = 15;
    p.flush_after_draw = true;
    return p;
  }

  // A swap chain; with `cloned`, its current back buffer gets its clone as the game's use
  // of it makes one.
  Scene Make(device_api api, bool cloned = true) {
    Scene s;
    s.device = Devices::CreateDevice(api);
    s.queue = Devices::CreateCommandQueue(s.device);
    // A window of its own for each swap chain, as a game's: the swap-chain mod takes one flip
    // chain per window and fits the window to its monitor.
    void* window = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(kWindow) + 0x100 * windows_++);
    sim::Process::Get().AddWindow(static_cast<HWND>(window), {});
    s.chain = Devices::CreateSwapchain(s.device, Devices::DefaultSwapchainDesc(kWidth, kHeight), window);
    EXPECT_NE(s.chain, nullptr);
    if (s.chain == nullptr) return s;
    s.buffer = s.chain->get_back_buffer(s.chain->get_current_back_buffer_index());
    if (!cloned) {
      s.game_rtv = Devices::CreateResourceView(s.device, s.buffer, resource_usage::render_target,
                                               ViewDesc(format::r8g8b8a8_unorm));
      return s;
    }
    tables_->resources.modify_if(s.buffer.handle, [&](res::ResourceInfo& info) {
      info.clone_target = &clone_target_;
      info.clone_active = 1;
    });
    s.game_rtv = Devices::CreateResourceView(s.device, s.buffer, resource_usage::render_target,
                                             ViewDesc(format::r8g8b8a8_unorm));
    EXPECT_EQ(entry_("clone", nullptr, nullptr, nullptr, &s.buffer, nullptr), 1);
    s.clone = Record(s.buffer).clone;
    EXPECT_NE(s.clone.handle, 0u);
    return s;
  }

  // A Direct3D 12 game frame: the back buffer made a render target, a draw into it, and the
  // back buffer given back for present.
  static void GameFrame(const Scene& s) {
    sim::CommandList* l = s.queue->immediate();
    const resource_view rtv = s.game_rtv;
    Devices::Issue<addon_event::barrier>(
        l,
        static_cast<void (command_list::*)(uint32_t, const resource*, const resource_usage*,
                                           const resource_usage*)>(&command_list::barrier),
        1u, static_cast<const resource*>(&s.buffer), static_cast<const resource_usage*>(&kPresent),
        static_cast<const resource_usage*>(&kRenderTarget));
    Devices::Issue<addon_event::bind_render_targets_and_depth_stencil>(
        l, &command_list::bind_render_targets_and_depth_stencil, 1u, static_cast<const resource_view*>(&rtv),
        resource_view{0});
    Devices::Issue<addon_event::draw>(l, &command_list::draw, 3u, 1u, 0u, 0u);
    Devices::Issue<addon_event::barrier>(
        l,
        static_cast<void (command_list::*)(uint32_t, const resource*, const resource_usage*,
                                           const resource_usage*)>(&command_list::barrier),
        1u, static_cast<const resource*>(&s.buffer), static_cast<const resource_usage*>(&kRenderTarget),
        static_cast<const resource_usage*>(&kPresent));
  }

  bool Render(SwapchainProxyPass& p, const Scene& s, const resource* source = nullptr) {
    return entry_("render", &p, s.chain, s.queue, source, nullptr) == 1;
  }
  bool Draw(SwapchainProxyPass& p, const Scene& s) {
    return entry_("draw", &p, nullptr, s.queue, nullptr, nullptr) == 1;
  }
  void Destroy(SwapchainProxyPass& p, const Scene& s) {
    entry_("destroy", &p, nullptr, nullptr, nullptr, s.device);
  }

  // The lines the fixture logged at `level`.
  static std::vector<std::string> Lines(int level) {
    std::vector<std::string> lines;
    for (const sim::LogEntry& e : Host::Get().Logs())
      if (e.module == kFixtureName && e.level == level) lines.push_back(e.text);
    return lines;
  }

  // The 15 values as push_constants prints them.
  std::string ConstantsText() const {
    std::string s = "[";
    for (int i = 0; i < 15; ++i) {
      uint32_t bits;
      std::memcpy(&bits, &constants_[i], 4);
      s += (i ? ", " : "") + sim::Hex(bits, 8);
    }
    return s + "]";
  }

  static constexpr resource_usage kPresent = resource_usage::present;
  static constexpr resource_usage kRenderTarget = resource_usage::render_target;

  HMODULE module_ = nullptr;
  uintptr_t windows_ = 0;
  PassEntry entry_ = nullptr;
  res::SharedData* tables_ = nullptr;
  res::UpgradeTarget clone_target_;
  float constants_[15] = {1000, 203, 203, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 0};
};

// The live road: the clone drawn into the back buffer with one sampler table, one view table
// and the 15 constants at register 13 (space 50 and all 15 counted on Direct3D 12, one
// buffer elsewhere), pushed after the two tables. Direct3D 11 flushes; Direct3D 12 makes
// the back buffer a target and the clone readable for the draw and gives both back, so that
// neither the game's frame nor the present finds a resource in the wrong state. A second
// frame makes nothing and records the same commands.
TEST_F(ProxyPassTest, DrawsTheCloneIntoTheBackBufferAndRepeatsTheFrame) {
  for (device_api api : {device_api::d3d11, device_api::d3d12}) {
    SCOPED_TRACE(static_cast<int>(api));
    const bool d3d12 = api == device_api::d3d12;
    Scene s = Make(api);
    ASSERT_NE(s.clone.handle, 0u);
    if (d3d12) GameFrame(s);
    SwapchainProxyPass p = ModPass();
    s.queue->immediate()->ClearCalls();
    ASSERT_TRUE(Render(p, s));

    ASSERT_EQ(p.render_target_views.views.size(), 1u);
    ASSERT_EQ(p.shader_resource_views.views.size(), 1u);
    ASSERT_EQ(p.descriptor_tables.size(), 2u);
    const resource_view rtv = p.render_target_views.views[0];
    const resource_view srv = p.shader_resource_views.views[0];
    EXPECT_EQ(s.device->Views().at(rtv.handle).resource, s.buffer);
    EXPECT_EQ(s.device->Views().at(srv.handle).resource, s.clone);
    EXPECT_EQ(s.device->Views().at(srv.handle).usage, resource_usage::shader_resource);
    // The pass's views are in ResourceUtil's table, with the back buffer's link.
    EXPECT_EQ(Record(rtv).resource, s.buffer);
    EXPECT_EQ(Record(rtv).is_swap_chain, 1);
    EXPECT_EQ(Record(rtv).usage, resource_usage::render_target);
    EXPECT_NE(Record(rtv).clone_target, nullptr);

    const sim::PipelineLayoutRecord layout = s.device->PipelineLayouts().at(p.layout.handle);
    ASSERT_EQ(layout.params.size(), 3u);
    EXPECT_EQ(layout.ranges[0].at(0).type, descriptor_type::sampler);
    EXPECT_EQ(layout.ranges[1].at(0).type, descriptor_type::texture_shader_resource_view);
    EXPECT_EQ(layout.ranges[1].at(0).visibility, shader_stage::all);
    ASSERT_EQ(layout.params[2].type, pipeline_layout_param_type::push_constants);
    EXPECT_EQ(layout.params[2].push_constants.dx_register_index, 13u);
    EXPECT_EQ(layout.params[2].push_constants.dx_register_space, d3d12 ? 50u : 0u);
    // The 15 values it pushes, on every API, so that the host holds all of them.
    EXPECT_EQ(layout.params[2].push_constants.count, 15u);

    // The pipeline targets the back buffer's own format.
    const sim::PipelineRecord pipeline = s.device->Pipelines().at(p.pipeline.handle);
    std::vector<pipeline_subobject_type> kinds;
    for (const sim::SubobjectRecord& o : pipeline.subobjects) kinds.push_back(o.type);
    EXPECT_THAT(
        kinds,
        ElementsAre(pipeline_subobject_type::blend_state, pipeline_subobject_type::depth_stencil_state,
                    pipeline_subobject_type::input_layout, pipeline_subobject_type::max_vertex_count,
                    pipeline_subobject_type::primitive_topology, pipeline_subobject_type::rasterizer_state,
                    pipeline_subobject_type::render_target_formats, pipeline_subobject_type::vertex_shader,
                    pipeline_subobject_type::pixel_shader));
    EXPECT_EQ(p.pipeline_desc.render_target_formats,
              std::vector<format>{s.device->Resources().at(s.buffer.handle).desc.texture.format});
    const sampler_desc sampler = s.device->Samplers().at(p.samplers.at(0).handle);
    EXPECT_EQ(sampler.filter, filter_mode::min_mag_mip_linear);
    EXPECT_EQ(sampler.address_u, texture_address_mode::clamp);
    EXPECT_EQ(sampler.min_lod, std::numeric_limits<float>::lowest());

    std::vector<std::string> expected;
    const std::string both = "[" + H(s.buffer) + ", " + H(s.clone) + "]";
    if (d3d12) expected.push_back("barrier(2, " + both + ", [0x80000804, 0x4], [0x4, 0xc0])");
    const std::string tables = "[" + H(p.descriptor_tables[0]) + ", " + H(p.descriptor_tables[1]) + "]";
    const std::string size = std::to_string(kWidth) + ", " + std::to_string(kHeight);
    for (const std::string& line :
         {"bind_pipeline(0x7fe, " + H(p.pipeline) + ")",
          "begin_render_pass(1, [{" + H(rtv) + ", 2, 0, [0, 0, 0, 0]}], null)",
          "bind_descriptor_tables(0xdf, " + H(p.layout) + ", 0, 2, " + tables + ")",
          "push_constants(0xdf, " + H(p.layout) + ", 2, 0, 15, " + ConstantsText() + ")",
          "bind_viewports(0, 1, [{0, 0, " + size + ", 0, 1}])",
          "bind_scissor_rects(0, 1, [{0, 0, " + size + "}])", std::string("draw(3, 1, 0, 0)"),
          std::string("end_render_pass()")})
      expected.push_back(line);
    if (d3d12)
      expected.push_back("barrier(2, " + both + ", [0x4, 0xc0], [0x80000804, 0x4])");
    else
      expected.push_back("flush_immediate_command_list()");
    EXPECT_THAT(s.queue->immediate()->Calls(), ElementsAreArray(expected));
    // The tables hold the sampler and the clone's view.
    const auto shown = s.device->DescriptorTables();
    EXPECT_EQ(shown.at(p.descriptor_tables[0].handle).descriptors.at({0, 0}).value[0], p.samplers[0].handle);
    EXPECT_EQ(shown.at(p.descriptor_tables[1].handle).descriptors.at({0, 0}).value[0], srv.handle);

    const auto made = s.device->AddonObjects();
    s.queue->immediate()->ClearCalls();
    ASSERT_TRUE(Render(p, s));
    EXPECT_EQ(s.device->AddonObjects(), made);
    EXPECT_THAT(s.queue->immediate()->Calls(), ElementsAreArray(expected));
    Devices::Present(s.queue, s.chain);
    EXPECT_THAT(s.device->Errors(), IsEmpty());
    EXPECT_THAT(Lines(1), IsEmpty());
    EXPECT_THAT(Lines(2), IsEmpty());

    // Everything the pass made goes with it; its views' records are marked destroyed.
    Destroy(p, s);
    // The clone alone is left, which goes with its back buffer.
    EXPECT_THAT(s.device->AddonObjects(), ElementsAre(::testing::Pair(s.clone.handle, "resource")));
    EXPECT_EQ(Record(rtv).destroyed, 1);
    EXPECT_EQ(Record(srv).destroyed, 1);
    EXPECT_THAT(s.device->Errors(), IsEmpty());
  }
}

// The four refusals before the draw: each a warning naming the back buffer, no command on
// the list and nothing made.
TEST_F(ProxyPassTest, RefusesBackBuffersItCannotDrawWithALineNamingThem) {
  struct Case {
    const char* reason;
    bool cloned;
    bool compat;
    void (*spoil)(res::SharedData* tables, resource buffer);
  };
  const Case kCases[] = {
      {"no resource_info", true, false, [](res::SharedData* t, resource b) { t->resources.erase(b.handle); }},
      {"resource destroyed", true, false,
       [](res::SharedData* t, resource b) {
         t->resources.modify_if(b.handle, [](res::ResourceInfo& info) { info.destroyed = 1; });
       }},
      {"no clone after CloneResource", false, true, nullptr},
      {"no clone, compat=false", false, false, nullptr},
  };
  for (device_api api : {device_api::d3d11, device_api::d3d12})
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.reason) + " " + std::to_string(static_cast<int>(api)));
      Scene s = Make(api, c.cloned);
      if (c.spoil != nullptr) c.spoil(tables_, s.buffer);
      SwapchainProxyPass p = ModPass();
      p.compat = c.compat;
      s.queue->immediate()->ClearCalls();
      const auto before = s.device->AddonObjects();
      Host::Get().ClearTrace();
      EXPECT_FALSE(Render(p, s));
      EXPECT_THAT(Lines(2), ElementsAre("utils::draw::SwapchainProxyPass::Render(failed: " +
                                        std::string(c.reason) + ", bb=" + H(s.buffer) + ")"));
      EXPECT_THAT(s.queue->immediate()->Calls(), IsEmpty());
      EXPECT_EQ(s.device->AddonObjects(), before);
    }
}

// A pipeline the device refuses: false with nothing drawn (on Direct3D 12 the two resources
// are given back at once), no line; what was made goes with DestroyObjects, and a new pass
// draws.
TEST_F(ProxyPassTest, AFailedPipelineDrawsNothingAndItsPassIsDestroyedWhole) {
  for (device_api api : {device_api::d3d11, device_api::d3d12}) {
    SCOPED_TRACE(static_cast<int>(api));
    Scene s = Make(api);
    if (api == device_api::d3d12) GameFrame(s);
    const auto before = s.device->AddonObjects();
    SwapchainProxyPass p = ModPass();
    s.device->failures().create_pipeline.Arm(1);
    s.queue->immediate()->ClearCalls();
    EXPECT_FALSE(Render(p, s));
    for (const std::string& call : s.queue->immediate()->Calls())
      EXPECT_EQ(call.rfind("barrier(", 0), 0u) << call;
    EXPECT_EQ(p.pipeline.handle, 0u);
    EXPECT_NE(p.layout.handle, 0u);
    EXPECT_THAT(Lines(2), IsEmpty());
    const resource_view rtv = p.render_target_views.views.at(0);
    Destroy(p, s);
    EXPECT_EQ(s.device->AddonObjects(), before);
    EXPECT_EQ(Record(rtv).destroyed, 1);

    SwapchainProxyPass next = ModPass();
    EXPECT_TRUE(Render(next, s));
    Destroy(next, s);
    Devices::Present(s.queue, s.chain);
    EXPECT_THAT(s.device->Errors(), IsEmpty());
  }
}

// A source given by the caller is drawn instead of the clone; the compat pass copies the
// back buffer into its clone first, on Direct3D 12 between barriers to the copy states and
// back.
TEST_F(ProxyPassTest, AGivenSourceOrACompatCopyIsWhatThePassReads) {
  Scene s = Make(device_api::d3d11);
  resource_desc d{};
  d.type = resource_type::texture_2d;
  d.texture = {kWidth, kHeight, 1, 1, format::r16g16b16a16_float, 1};
  d.usage = resource_usage::shader_resource;
  const resource other = Devices::CreateResource(s.device, d);
  SwapchainProxyPass p = ModPass();
  ASSERT_TRUE(Render(p, s, &other));
  EXPECT_EQ(s.device->Views().at(p.shader_resource_views.views.at(0).handle).resource, other);
  Destroy(p, s);

  // On Direct3D 12 a given source stays in its own state; the back buffer alone moves.
  Scene g = Make(device_api::d3d12);
  GameFrame(g);
  const resource readable = Devices::CreateResource(g.device, d, nullptr, resource_usage::shader_resource);
  SwapchainProxyPass q = ModPass();
  g.queue->immediate()->ClearCalls();
  ASSERT_TRUE(Render(q, g, &readable));
  const std::vector<std::string> given = g.queue->immediate()->Calls();
  ASSERT_GE(given.size(), 2u);
  EXPECT_EQ(given.front(), "barrier(1, [" + H(g.buffer) + "], [0x80000804], [0x4])");
  EXPECT_EQ(given.back(), "barrier(1, [" + H(g.buffer) + "], [0x4], [0x80000804])");
  Devices::Present(g.queue, g.chain);
  EXPECT_THAT(g.device->Errors(), IsEmpty());
  Destroy(q, g);

  Scene t = Make(device_api::d3d12);
  SwapchainProxyPass c = ModPass();
  c.compat = true;
  t.queue->immediate()->ClearCalls();
  ASSERT_TRUE(Render(c, t));
  const std::vector<std::string> calls = t.queue->immediate()->Calls();
  const std::string both = "[" + H(t.buffer) + ", " + H(t.clone) + "]";
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0], "barrier(2, " + both + ", [0x80000804, 0x800000c0], [0x800, 0x400])");
  EXPECT_EQ(calls[1], "copy_resource(" + H(t.buffer) + ", " + H(t.clone) + ")");
  EXPECT_EQ(calls[2], "barrier(2, " + both + ", [0x800, 0x400], [0x4, 0xc0])");
  EXPECT_EQ(calls.back(), "barrier(1, [" + H(t.buffer) + "], [0x4], [0x80000804])");
  Destroy(c, t);
}

// A pass that preserves the list's state gives a Direct3D 9 device back the sampler states
// its sampler bind changed; one that does not leaves them as its bind set them.
TEST_F(ProxyPassTest, PreservedStateGivesDirect3D9ItsSamplerStatesBack) {
  for (bool preserve : {false, true}) {
    SCOPED_TRACE(preserve);
    Scene s = Make(device_api::d3d9, false);
    resource_desc d{};
    d.type = resource_type::texture_2d;
    d.texture = {kWidth, kHeight, 1, 1, format::r16g16b16a16_float, 1};
    d.usage = resource_usage::shader_resource;
    const resource source = Devices::CreateResource(s.device, d);
    auto* native = reinterpret_cast<IDirect3DDevice9*>(s.queue->immediate()->get_native());
    ASSERT_NE(native, nullptr);
    ASSERT_EQ(native->SetSamplerState(0, D3DSAMP_ADDRESSU, 1), S_OK);  // the game's wrap
    SwapchainProxyPass p = ModPass();
    p.preserve_state = preserve;
    ASSERT_TRUE(Render(p, s, &source));
    DWORD value = 0;
    ASSERT_EQ(native->GetSamplerState(0, D3DSAMP_ADDRESSU, &value), S_OK);
    EXPECT_EQ(value, preserve ? 1u : static_cast<DWORD>(texture_address_mode::clamp));
    Destroy(p, s);
  }
}

// The compute variant binds its pipeline, tables and constants for the compute stage and
// dispatches only when asked to.
TEST_F(ProxyPassTest, TheComputeVariantDispatchesOnlyWhenAsked) {
  struct Case {
    device_api api;
    bool dispatch;
    const char* last;
  };
  const Case kCases[] = {{device_api::d3d11, false, nullptr},
                         {device_api::d3d11, true, "dispatch(4, 2, 1)"},
                         {device_api::d3d12, false, nullptr},
                         {device_api::d3d12, true, "dispatch(4, 2, 1)"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.api)) + (c.dispatch ? " dispatch" : ""));
    Scene s = Make(c.api);
    resource_desc d{};
    d.type = resource_type::texture_2d;
    d.texture = {8, 8, 1, 1, format::r16g16b16a16_float, 1};
    d.usage = resource_usage::unordered_access;
    const resource target = Devices::CreateResource(s.device, d, nullptr, resource_usage::unordered_access);
    SwapchainProxyPass p;
    p.pipeline_desc.compute_shader = kComputeCode;
    p.unordered_access_views.resources = {target};
    p.dispatch = c.dispatch;
    p.dispatch_group_counts = {4, 2, 1};
    p.capture_state = false;
    s.queue->immediate()->ClearCalls();
    ASSERT_TRUE(Draw(p, s));
    ASSERT_EQ(p.descriptor_tables.size(), 1u);
    std::vector<std::string> expected = {
        "bind_pipeline(0x800, " + H(p.pipeline) + ")",
        "bind_descriptor_tables(0x20, " + H(p.layout) + ", 0, 1, [" + H(p.descriptor_tables[0]) + "])"};
    if (c.last != nullptr) expected.push_back(c.last);
    EXPECT_THAT(s.queue->immediate()->Calls(), ElementsAreArray(expected));
    const sim::PipelineRecord pipeline = s.device->Pipelines().at(p.pipeline.handle);
    ASSERT_EQ(pipeline.subobjects.size(), 1u);
    EXPECT_EQ(pipeline.subobjects[0].type, pipeline_subobject_type::compute_shader);
    EXPECT_EQ(s.device->Views().at(p.unordered_access_views.views.at(0).handle).usage,
              resource_usage::unordered_access);
    Destroy(p, s);
  }
}

}  // namespace
}  // namespace talvex::testing
