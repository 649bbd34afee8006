// The injection planner: how each API's layouts are rewritten to carry the settings
// constants, what init records for them, and who owns the lists handed to the host. The
// shader mod is attached on the module's objects linked into this test, with the game's
// options; the handlers are called as the host calls them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "mods/shader/device_data.h"
#include "mods/shader/injection.h"
#include "mods/shader/shader.h"
#include "sim/host/devices.h"
#include "sim/process/simulation.h"
#include "utils/pipeline_layout/pipeline_layout.h"

namespace talvex::mods::shader {
namespace {

using namespace reshade::api;
using sim::Host;
using sim::Process;
using PT = pipeline_layout_param_type;

// Fills the fields in their own order: the offset first, then a 0, the register, the space and the
// count. The default visibility covers all stages; the Vulkan tests pass narrower masks, since
// there the stages decide whether a range can be reused.
pipeline_layout_param Constants(std::uint32_t reg, std::uint32_t space, std::uint32_t count,
                                std::uint32_t visibility = 0x7FFFFFFF, std::uint32_t offset = 0) {
  pipeline_layout_param p{};
  p.type = PT::push_constants;
  p.push_constants = {offset, 0, reg, space, count, static_cast<shader_stage>(visibility)};
  return p;
}
// Stores the ranges pointer as given and does not copy the array, so the caller's ranges must stay
// alive while the parameter is in use.
pipeline_layout_param Table(const descriptor_range* ranges, std::uint32_t count) {
  pipeline_layout_param p{};
  p.type = PT::descriptor_table;
  p.descriptor_table = {count, ranges};
  return p;
}

bool Logged(const std::string& text) {
  for (const sim::LogEntry& e : Host::Get().Logs())
    if (e.text.find(text) != std::string::npos) return true;
  return false;
}

// The attached shader mod plus one simulated device for each API under test. SetUp initialises no
// device: a test calls OnInitDevice itself, after it has set the register space or registered
// shaders. The settings are globals, so TearDown puts them back.
class InjectionPlannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::StartProcess();
    injection_register_space = 50;
    injection_cbuffer_register = 13;
    inject_beside_push_constants = true;
    Attach(DLL_PROCESS_ATTACH, std::vector<CustomShader>{}, injection_);
  }
  void TearDown() override {
    // Runs for all five devices, whether or not the test initialised them, so OnDestroyDevice also
    // gets devices without a record. An object left behind here would be an injection layout that
    // outlived its device.
    for (sim::Device* d : {&d3d12_, &d3d11_, &d3d10_, &d3d9_, &vulkan_}) {
      OnDestroyDevice(d);
      EXPECT_THAT(d->AddonObjects(), ::testing::IsEmpty());
    }
    Attach(DLL_PROCESS_DETACH, std::vector<CustomShader>{}, nullptr);
    // The predicate accepts every entry, which empties the registry. A view shader left in it
    // could add parameters to the layouts of later tests.
    CustomShaders().erase_if([](const std::uint32_t&, CustomShader&) { return true; });
    injection_register_space = 0;
    injection_cbuffer_register = -1;
    inject_beside_push_constants = false;
    Process::Get().Reset();
  }
  // The host's order for one layout: create handlers, the layout tracker's init, then ours.
  struct Made {
    bool rewritten;
    // A shallow copy: a table in it still points at ranges held elsewhere, so tests read them
    // before they call Destroy.
    std::vector<pipeline_layout_param> params;
  };
  // The create handler gets count and params by reference and may point them at a longer list of
  // its own. The copy is therefore taken after it returns, and the same two variables go on to
  // both init handlers.
  Made Create(sim::Device& device, std::vector<pipeline_layout_param> in, std::uint64_t handle) {
    std::uint32_t count = static_cast<std::uint32_t>(in.size());
    pipeline_layout_param* params = in.data();
    Made made{OnCreatePipelineLayout(&device, count, params), {}};
    made.params.assign(params, params + count);
    utils::pipeline_layout::OnInitPipelineLayout(&device, count, params, {handle});
    OnInitPipelineLayout(&device, count, params, {handle});
    return made;
  }
  // The reverse of the init order: the shader mod's handler runs before the layout tracker hears
  // of the destruction.
  void Destroy(sim::Device& device, std::uint64_t handle) {
    OnDestroyPipelineLayout(&device, {handle});
    utils::pipeline_layout::OnDestroyPipelineLayout(&device, {handle});
  }
  // Copies four fields inside the table's callback. With an unknown handle the callback does not
  // run and a default-constructed record comes back. Tests that need the descriptor locations read
  // the table directly.
  static utils::pipeline_layout::PipelineLayoutData Record(std::uint64_t handle) {
    utils::pipeline_layout::PipelineLayoutData copy;
    utils::pipeline_layout::Table()->if_contains(handle, [&](const utils::pipeline_layout::PipelineLayoutData& d) {
      copy.injection_layout = d.injection_layout;
      copy.injection_index = d.injection_index;
      copy.cbv_index = d.cbv_index;
      copy.injection_offset = d.injection_offset;
    });
    return copy;
  }

  float injection_[15] = {};
  sim::Device d3d12_{device_api::d3d12, 0xc000};
  sim::Device d3d11_{device_api::d3d11, 0xb000};
  sim::Device d3d10_{device_api::d3d10, 0xa000};
  sim::Device d3d9_{device_api::d3d9, 0x9000};
  sim::Device vulkan_{device_api::vulkan, 0x1000};
};

// A Direct3D 12 root signature holds at most 64 DWORDs. A descriptor table costs one and each root
// constant one, so the first case starts at 1 + 4 = 5 and ends at 5 + 15 = 20. With 50 used, 14
// remain and the block is cut from 15 to 14; with 64 used, the layout is refused.
TEST_F(InjectionPlannerTest, Direct3D12LayoutsGetRootConstantsWithinTheBudget) {
  OnInitDevice(&d3d12_);
  const descriptor_range srv{0, 0, 0, 6, shader_stage::pixel, 1, descriptor_type::texture_shader_resource_view};
  sampler_desc sampler{};
  const descriptor_range_with_static_samplers fixed{0, 0, 0, 1, shader_stage::pixel, 1, descriptor_type::sampler,
                                                    &sampler};
  pipeline_layout_param with_samplers{};
  with_samplers.type = PT::push_descriptors_with_static_samplers;
  with_samplers.descriptor_table_with_static_samplers = {1, &fixed};
  struct Case {
    const char* name;
    std::vector<pipeline_layout_param> params;
    bool rewritten;
    std::int32_t at;        // the settings parameter
    std::uint32_t slots;
    std::vector<std::string> lines;
  };
  // In the last case the game already uses register 13 in space 50. The next free register there
  // is 14, which is not the configured 13, so the layout is refused.
  const std::vector<Case> cases = {
      {"plain", {Table(&srv, 1), Constants(0, 0, 4)}, true, 2, 15,
       {"will insert cbuffer 13 at root_index 2 with slot count 15 creating new size of 3, root_dwords: 5 => 20, "
        "constant_injection_cost: 15, descriptor_injection_cost: 0, newParams: "}},
      {"50 DWORDs leave 14", {Constants(0, 0, 50)}, true, 1, 14,
       {"shader injection oversized: 15/14, root_dwords: 50, descriptor_injection_cost: 0 )",
        "with slot count 15 creating new size of 2, root_dwords: 50 => 64, constant_injection_cost: 14, "}},
      {"64 DWORDs leave none", {Constants(0, 0, 64)}, false, -1, 0,
       {"no dword budget left for constant injection, root_dwords: 64, descriptor_injection_cost: 0)"}},
      {"before the static samplers", {Table(&srv, 1), with_samplers}, true, 1, 15, {"at root_index 1"}},
      {"b13 of space 50 taken", {Constants(13, 50, 1)}, false, -1, 0,
       {"Pipeline layout index mismatch, actual: 14, expected: 13)"}},
  };
  // Incremented before each use, so the first case gets 0x101 and no case can read the record of
  // another.
  std::uint64_t handle = 0x100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host::Get().ClearTrace();
    const Made made = Create(d3d12_, c.params, ++handle);
    EXPECT_EQ(made.rewritten, c.rewritten);
    for (const std::string& line : c.lines) EXPECT_TRUE(Logged(line)) << line;
    const auto record = Record(handle);
    if (!c.rewritten) {
      ASSERT_EQ(made.params.size(), c.params.size());  // the game's list as it was
      EXPECT_EQ(made.params[0].push_constants.count, c.params[0].push_constants.count);
      EXPECT_TRUE(Logged("Params not created for: "));
      EXPECT_EQ(record.injection_index, -1);
    } else {
      // Exactly one parameter is added. The size is asserted, not just expected, because the next
      // line indexes the list.
      ASSERT_EQ(made.params.size(), c.params.size() + 1);
      const pipeline_layout_param& p = made.params[c.at];
      EXPECT_EQ(p.type, PT::push_constants);
      EXPECT_EQ(p.push_constants.dx_register_index, 13u);
      EXPECT_EQ(p.push_constants.dx_register_space, 50u);
      EXPECT_EQ(p.push_constants.count, c.slots);
      EXPECT_EQ(record.injection_index, c.at);
      EXPECT_EQ(record.injection_layout.handle, handle);
      EXPECT_EQ(record.cbv_index, 13);
      // Never more is pushed than the parameter declares.
      EXPECT_EQ(InjectedConstantCount(handle), c.slots);
    }
    if (std::string(c.name) == "before the static samplers") {
      EXPECT_EQ(made.params[2].type, with_samplers.type);  // moved up by one
    }
    Destroy(d3d12_, handle);
  }
}

// A refusal must leave count and params as they came, because the host goes on with them. The
// first call is made before OnInitDevice and the others after it, so the missing record and the
// bad counts are told apart.
TEST_F(InjectionPlannerTest, ListsThatCannotBeRewrittenAreLeftAlone) {
  std::uint32_t count = 0;
  pipeline_layout_param one = Constants(0, 0, 1);
  pipeline_layout_param* params = &one;
  // A device without its record: the shader mod never saw it made.
  count = 1;
  EXPECT_FALSE(OnCreatePipelineLayout(&d3d12_, count, params));
  EXPECT_TRUE(Logged("OnCreatePipelineLayout(Device data not found on 0x"));
  OnInitDevice(&d3d12_);
  // 0xFFFFFFFF is -1 seen as unsigned, logged as 4294967295. The list has a single parameter, so
  // the handler has to refuse on the count alone, before it reads any element.
  for (std::uint32_t n : {0u, 0xFFFFFFFFu}) {
    count = n;
    EXPECT_FALSE(OnCreatePipelineLayout(&d3d12_, count, params));
    EXPECT_EQ(count, n);
    EXPECT_EQ(params, &one);
  }
  EXPECT_TRUE(Logged("OnCreatePipelineLayout(Skipping empty pipeline layout creation)"));
  EXPECT_TRUE(Logged("OnCreatePipelineLayout(Wrong param count: 4294967295)"));
}

// For Direct3D 9 to 11 init creates a second layout that holds just the settings parameter and
// records its handle. Destroying the game's layout has to take that second one along.
TEST_F(InjectionPlannerTest, SeparateInjectionLayoutsLiveAsLongAsTheLayoutTheyServe) {
  struct Case {
    sim::Device* device;
    std::uint32_t reg;
    const char* line;
    bool forced;  // Direct3D 10 keeps no register books at create: init takes the expected one
  };
  const descriptor_range cb{0, 0, 0, 1, shader_stage::pixel, 1, descriptor_type::constant_buffer};
  injection_register_space = 0;  // as the game's Direct3D 9 to 11 devices get it
  for (const Case& c : {Case{&d3d11_, 13, "Creating D3D11 Layout 0x", false},
                        Case{&d3d10_, 13, "Creating D3D11 Layout 0x", true},
                        Case{&d3d9_, 0, "Creating D3D9 Injection Layout", false}}) {
    SCOPED_TRACE(c.line);
    OnInitDevice(c.device);
    Host::Get().ClearTrace();
    Create(*c.device, {Table(&cb, 1)}, 0x200);
    EXPECT_TRUE(Logged(c.line));
    EXPECT_EQ(Logged("Forcing cbuffer index 0x0000000000000200: 13 )"), c.forced);
    const auto record = Record(0x200);
    ASSERT_EQ(c.device->AddonObjects().size(), 1u);
    EXPECT_EQ(record.injection_layout.handle, c.device->AddonObjects().begin()->first);
    EXPECT_EQ(record.injection_index, 0);
    // One parameter of the whole block, so that a push of 15 values fits.
    const auto layouts = c.device->PipelineLayouts();
    const sim::PipelineLayoutRecord& injection = layouts.at(record.injection_layout.handle);
    ASSERT_EQ(injection.params.size(), 1u);
    EXPECT_EQ(injection.params[0].push_constants.count, 15u);
    EXPECT_EQ(injection.params[0].push_constants.dx_register_index, c.reg);
    Destroy(*c.device, 0x200);
    EXPECT_THAT(c.device->AddonObjects(), ::testing::IsEmpty());
  }
}

TEST_F(InjectionPlannerTest, Direct3D11LayoutsCarryTheViewsButInitFindsNoPlaceForThem) {
  // Views at t3 and t5 merge into one range of three registers.
  CustomShader shader(0x77, {});
  for (std::uint32_t slot : {3u, 5u}) {
    CustomShaderViewBinding b;
    b.type = descriptor_type::texture_shader_resource_view;
    b.slot = slot;
    b.get_view = [](command_list*) { return resource_view{1}; };
    shader.view_bindings.push_back(b);
  }
  CustomShaders().insert(0x77, shader);
  injection_register_space = 0;
  OnInitDevice(&d3d11_);
  const descriptor_range cb{0, 0, 0, 1, shader_stage::pixel, 1, descriptor_type::constant_buffer};
  const Made made = Create(d3d11_, {Table(&cb, 1)}, 0x600);
  ASSERT_TRUE(made.rewritten);
  // The game's table is at 0, the settings at 1 and the merged views at 2. The views span
  // registers 3 to 5, so the range counts 3 although just two are bound.
  ASSERT_EQ(made.params.size(), 3u);
  EXPECT_EQ(made.params[2].type, PT::push_descriptors);
  EXPECT_TRUE(Logged("(will insert cbuffer 13 at root_index 1 with slot count 15, will insert descriptor type "
                     "texture_shader_resource_view at root_index 2 mapped to register 3 space 0 count 3 creating new "
                     "size of 3, newParams: "));
  // The count is the device's, though this API leaves the views without a location.
  EXPECT_TRUE(Logged("injection index: 0, descriptor injection index: -1, descriptor injection count: 3, "));
  // Starts as false so that a missing record fails the test too.
  bool empty = false;
  utils::pipeline_layout::Table()->if_contains(0x600, [&](const utils::pipeline_layout::PipelineLayoutData& d) {
    empty = d.descriptor_locations.empty();
  });
  EXPECT_TRUE(empty);
  Destroy(d3d11_, 0x600);
}

// The configured stages are 0x30, pixel (0x10) and compute (0x20), and the game's range has
// exactly these. It is extended in place: 8 + 15 = 23 values, still one parameter, with the
// settings starting at offset 8 behind the game's own.
TEST_F(InjectionPlannerTest, VulkanReusesARangeThatCoversTheConfiguredStages) {
  OnInitDevice(&vulkan_);
  const Made made = Create(vulkan_, {Constants(0, 0, 8, 0x30)}, 0x300);
  ASSERT_TRUE(made.rewritten);
  ASSERT_EQ(made.params.size(), 1u);
  EXPECT_EQ(made.params[0].push_constants.count, 23u);
  const auto record = Record(0x300);
  EXPECT_EQ(record.injection_index, 0);
  EXPECT_EQ(record.injection_offset, 8u);
  EXPECT_EQ(InjectedConstantCount(0x300), 15u);
  Destroy(vulkan_, 0x300);
}

// Vulkan allows a stage in no more than one push constant range of a layout. The two ranges here
// take 0x10 and 0x20, together the whole of the configured 0x30.
TEST_F(InjectionPlannerTest, VulkanRefusesWhenNoConfiguredStageIsLeft) {
  OnInitDevice(&vulkan_);
  // Pixel and compute each have a range, neither covers both: no stage left for a new one.
  const Made made = Create(vulkan_, {Constants(0, 0, 4, 0x10), Constants(0, 0, 4, 0x20, 16)}, 0x350);
  EXPECT_FALSE(made.rewritten);
  EXPECT_EQ(made.params.size(), 2u);
  EXPECT_TRUE(Logged("OnCreatePipelineLayout(no push constant stage left for constant injection, configured "
                     "stages: 0x30)"));
  Destroy(vulkan_, 0x350);
}

TEST_F(InjectionPlannerTest, VulkanMergesTheFirstSetsAndAppendsTheRest) {
  // Bindings in sets 0 and 1; the layout has one set of its own, a sampler at binding 0.
  CustomShader shader(0x77, {});
  // Slot and space pairs: binding 1 in set 0, which the layout already has, and binding 0 in set
  // 1, which has to be added.
  for (auto [slot, space] : {std::pair{1u, 0u}, std::pair{0u, 1u}}) {
    CustomShaderViewBinding b;
    b.type = descriptor_type::texture_shader_resource_view;
    b.slot = slot;
    b.space = space;
    b.get_view = [](command_list*) { return resource_view{1}; };
    shader.view_bindings.push_back(b);
  }
  CustomShaders().insert(0x77, shader);
  OnInitDevice(&vulkan_);
  const descriptor_range sampler{0, 0, 0, 1, shader_stage::pixel, 1, descriptor_type::sampler};
  const Made made = Create(vulkan_, {Table(&sampler, 1)}, 0x500);
  ASSERT_TRUE(made.rewritten);
  ASSERT_EQ(made.params.size(), 3u);  // own set 0, the settings, set 1
  ASSERT_EQ(made.params[0].descriptor_table.count, 2u);
  EXPECT_EQ(made.params[0].descriptor_table.ranges[0].type, descriptor_type::sampler);
  EXPECT_EQ(made.params[0].descriptor_table.ranges[1].binding, 1u);
  EXPECT_EQ(made.params[1].type, PT::push_constants);
  EXPECT_EQ(made.params[1].push_constants.count, 15u);
  ASSERT_EQ(made.params[2].type, PT::descriptor_table);
  EXPECT_EQ(made.params[2].descriptor_table.ranges[0].dx_register_space, 1u);
  EXPECT_TRUE(Logged("will insert vulkan descriptor sets from 2 count 2 creating new size of 3, "
                     "vulkan_binding_offset: 0, descriptor_sets: 2, newParams: "));
  // Each binding is found in its set.
  using Key = utils::pipeline_layout::DescriptorLocationKey;
  utils::pipeline_layout::Table()->if_contains(0x500, [&](const utils::pipeline_layout::PipelineLayoutData& d) {
    const auto* first = d.descriptor_locations.find(Key{2, 1, 0});
    const auto* second = d.descriptor_locations.find(Key{2, 0, 1});
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->param_index, 0u);
    EXPECT_EQ(first->binding, 1u);
    // Set 1 sits at index 2 of the parameter list, yet its location says 1: the push constants
    // between the two tables are not counted.
    EXPECT_EQ(second->param_index, 1u);
    EXPECT_EQ(second->binding, 0u);
  });
  Destroy(vulkan_, 0x500);
}

TEST_F(InjectionPlannerTest, HandedOutListsAreFreedWhateverHappensToThem) {
  OnInitDevice(&d3d12_);
  // A create whose layout the host never made: its list waits for the device.
  std::vector<pipeline_layout_param> lost = {Constants(0, 0, 4)};
  std::uint32_t count = 1;
  pipeline_layout_param* params = lost.data();
  ASSERT_TRUE(OnCreatePipelineLayout(&d3d12_, count, params));
  // The next pair claims its own list, not the lost one.
  const Made made = Create(d3d12_, {Constants(0, 0, 2), Constants(1, 0, 2)}, 0x400);
  ASSERT_TRUE(made.rewritten);
  // Two own parameters put the settings at 2. Had this layout claimed the lost list, with its
  // single own parameter, the index would be 1.
  EXPECT_EQ(Record(0x400).injection_index, 2);
  // Destroyed on another thread: found and freed there.
  Host::Get().ClearTrace();
  // Joined at once, so nothing runs in parallel; what matters is that the thread that frees the
  // list is not the one that created it.
  std::thread([&] { Destroy(d3d12_, 0x400); }).join();
  EXPECT_TRUE(Logged("OnDestroyPipelineLayout(0x0000000000000400)"));
  // The leak checker of this build sees whether the lost list went with the device.
  OnDestroyDevice(&d3d12_);
}

// The hook answers false, so init records nothing for the layout. The list handed out at create
// must still be found by the handle when the layout is destroyed.
TEST_F(InjectionPlannerTest, AListWhoseInitAHookStopsStillGoesWithItsLayout) {
  OnInitDevice(&d3d12_);
  on_init_pipeline_layout_hook = [](device*, const pipeline_layout_param*, std::uint32_t) { return false; };
  const Made made = Create(d3d12_, {Constants(0, 0, 4)}, 0x700);
  // Cleared before the first assertion that can end the test, or the hook would stay set for later
  // tests.
  on_init_pipeline_layout_hook = nullptr;
  ASSERT_TRUE(made.rewritten);
  EXPECT_EQ(Record(0x700).injection_index, -1);  // nothing recorded
  Host::Get().ClearTrace();
  Destroy(d3d12_, 0x700);
  EXPECT_TRUE(Logged("OnDestroyPipelineLayout(0x0000000000000700)"));
}

}  // namespace
}  // namespace talvex::mods::shader
