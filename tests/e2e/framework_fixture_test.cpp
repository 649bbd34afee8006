// The framework fixture, an add-on of the framework without a game, loaded alone and
// beside the game module.
#include "e2e/sim_fixture.h"
#include "sim/host/devices.h"

namespace talvex::testing {
namespace {

using sim::Host;
using sim::HostMode;
using sim::Process;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kFixtureName = "talvex-framework-fixture.so";
const std::string kRegister = "ReShadeRegisterAddon(talvex-framework-fixture.so, 18)\t";
const std::string kImGui = "ReShadeGetImGuiFunctionTable(19250)\t";
const std::string kUnregister = "ReShadeUnregisterAddon(talvex-framework-fixture.so)\tvoid";
class FrameworkFixtureTest : public SimTest {
 protected:
  // Null when its attach refused.
  HMODULE LoadFixture() {
    std::string error;
    HMODULE m = Process::Get().LoadLibrary(TALVEX_FRAMEWORK_FIXTURE_PATH, kFixtureName, &error);
    EXPECT_TRUE(error.empty()) << error;
    return m;
  }

  // The lines that the fixture logged, as "LEVEL TEXT".
  static std::vector<std::string> FixtureLogs() {
    std::vector<std::string> lines;
    for (const sim::LogEntry& e : Host::Get().Logs())
      if (e.module == kFixtureName) lines.push_back(std::to_string(e.level) + " " + e.text);
    return lines;
  }

  static void ExpectNothingLeft() {
    EXPECT_THAT(Host::Get().RegisteredAddons(), IsEmpty());
    EXPECT_THAT(Host::Get().Registrations(), IsEmpty());
    EXPECT_THAT(Host::Get().Overlays(), IsEmpty());
    EXPECT_THAT(Host::Get().LeakedRegistrations(), IsEmpty());
  }
};

TEST_F(FrameworkFixtureTest, AttachesAloneAndLeavesNothingBehind) {
  Start();
  HMODULE m = LoadFixture();
  ASSERT_NE(m, nullptr);
  // No game: no settings read, no page; its section's keys are looked up. Alone, it leads
  // every utility's store and registers the utilities' handlers itself.
  const std::vector<std::string> calls = Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], kRegister + "true");
  EXPECT_EQ(calls[1], kImGui + "table");
  for (size_t i = 2; i < calls.size(); ++i)
    EXPECT_THAT(calls[i], ::testing::AnyOf(::testing::StartsWith("ReShadeRegisterEvent("),
                                           ::testing::StartsWith("ReShadeGetConfigValue(talvex-framework-fixture.so, "
                                                                 "null, \"framework-fixture\", ")));
  EXPECT_THAT(FixtureLogs(), ElementsAre("3 ResourceUtil attached.", "3 utils::swapchain attached.",
                                         "3 Resource upgrade attached.", "3 mods::swapchain attached.",
                                           "3 PipelineUtil attached.", "3 State attached.",
                                         "3 PipelineLayoutUtil attached.", "3 utils::shader attached.",
                                         "3 DescriptorTableUtil attached.", "3 mods::shader attached.",
                                         "3 utils::command_action attached...",
                                         ::testing::StartsWith("3 mods::shader(Attached Custom Shaders: 0 from "),
                                         ::testing::StartsWith("3 mods::shader(Attached Injections: 15 at "),
                                         "3 fixture attached."));
  EXPECT_THAT(Host::Get().RegisteredAddons(), ElementsAre(kFixtureName));
  EXPECT_THAT(Host::Get().Registrations(), ::testing::Not(IsEmpty()));
  for (const auto& r : Host::Get().Registrations()) EXPECT_EQ(r.module, kFixtureName);
  EXPECT_THAT(Host::Get().Overlays(), IsEmpty());
  auto name = reinterpret_cast<const char* const*>(GetProcAddress(m, "NAME"));
  auto description = reinterpret_cast<const char* const*>(GetProcAddress(m, "DESCRIPTION"));
  ASSERT_NE(name, nullptr);
  ASSERT_NE(description, nullptr);
  EXPECT_STREQ(*name, "Talvex Framework Fixture");
  EXPECT_STRNE(*description, "Talvex for Duskmere");

  Host::Get().ClearTrace();
  ASSERT_TRUE(Process::Get().FreeLibrary(m));
  const std::vector<std::string> gone = Calls();
  ASSERT_FALSE(gone.empty());
  EXPECT_EQ(gone[0], kUnregister);
  for (size_t i = 1; i < gone.size(); ++i) EXPECT_THAT(gone[i], ::testing::StartsWith("ReShadeUnregisterEvent("));
  ExpectNothingLeft();
}

// Each module keeps its own statics: either may go first and either may be unloaded
// while the other stays, which keeps everything it registered.
TEST_F(FrameworkFixtureTest, LoadsBesideTheGameModuleInEitherOrder) {
  for (bool fixture_first : {true, false}) {
    SCOPED_TRACE(fixture_first ? "fixture first" : "game first");
    Start();
    HMODULE fixture = nullptr;
    HMODULE game = nullptr;
    if (fixture_first) {
      fixture = LoadFixture();
      game = Load();
    } else {
      game = Load();
      fixture = LoadFixture();
    }
    ASSERT_NE(fixture, nullptr);
    ASSERT_NE(game, nullptr);
    EXPECT_THAT(FixtureLogs(), ElementsAre("3 ResourceUtil attached.", "3 utils::swapchain attached.",
                                           "3 Resource upgrade attached.", "3 mods::swapchain attached.",
                                           "3 PipelineUtil attached.", "3 State attached.",
                                           "3 PipelineLayoutUtil attached.", "3 utils::shader attached.",
                                           "3 DescriptorTableUtil attached.", "3 mods::shader attached.",
                                           "3 utils::command_action attached...",
                                           ::testing::StartsWith("3 mods::shader(Attached Custom Shaders: 0 from "),
                                           ::testing::StartsWith("3 mods::shader(Attached Injections: 15 at "),
                                           "3 fixture attached."));
    const std::vector<std::string> calls = Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), kRegister + "true"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), kImGui + "table"), 2);  // one table per module
    // The first loaded leads the utilities' stores and registers their handlers; each module
    // registers its own present limiter (and the game and the fixture handlers of their own:
    // the game's swap-chain mod its proxy pass at present, which the fixture, without cloning,
    // does not).
    const std::string leader = fixture_first ? kFixtureName : kModuleName;
    using reshade::addon_event;
    for (addon_event ev : {addon_event::init_resource, addon_event::destroy_resource, addon_event::create_resource,
                           addon_event::create_resource_view, addon_event::init_effect_runtime,
                           addon_event::end_render_pass}) {
      ASSERT_FALSE(Host::Get().Registrations(ev).empty()) << static_cast<int>(ev);
      for (const auto& r : Host::Get().Registrations(ev)) EXPECT_EQ(r.module, leader) << static_cast<int>(ev);
    }
    EXPECT_EQ(Host::Get().Registrations(addon_event::present).size(), 3u);
    ASSERT_EQ(Host::Get().Overlays().size(), 1u);
    EXPECT_EQ(Host::Get().Overlays()[0].module, kModuleName);

    // The first loaded goes first.
    HMODULE first = fixture_first ? fixture : game;
    HMODULE second = fixture_first ? game : fixture;
    ASSERT_TRUE(Process::Get().FreeLibrary(first));
    // The one left leads now and registers everything it wants.
    const std::string left = fixture_first ? kModuleName : kFixtureName;
    EXPECT_THAT(Host::Get().RegisteredAddons(), ElementsAre(left));
    EXPECT_THAT(Host::Get().Registrations(), ::testing::Not(IsEmpty()));
    for (const auto& r : Host::Get().Registrations()) EXPECT_EQ(r.module, left);
    EXPECT_EQ(Host::Get().Overlays().size(), fixture_first ? 1u : 0u);
    ASSERT_TRUE(Process::Get().FreeLibrary(second));
    ExpectNothingLeft();
    Process::Get().Reset();
  }
}

// With `tracking=1` the fixture keeps a descriptor table per descriptor_table parameter of
// each layout through DescriptorTableUtil, which frees them with the layout; the fixture's
// own handler finds the layout's record, whose ranges are its own copy.
TEST_F(FrameworkFixtureTest, LayoutTrackingKeepsATablePerDescriptorTableUntilTheLayoutGoes) {
  Start();
  Host::Get().config().Set("framework-fixture", "tracking", "1");
  HMODULE m = LoadFixture();
  ASSERT_NE(m, nullptr);
  // Beside the mods' utilities: the fixture's layout handler (after the layout tracker's and
  // the shader mod's own) and the create hook of its pipeline functions.
  std::vector<reshade::addon_event> events;
  for (const auto& r : Host::Get().Registrations()) events.push_back(r.event);
  EXPECT_EQ(std::count(events.begin(), events.end(), reshade::addon_event::create_pipeline), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), reshade::addon_event::init_pipeline_layout), 3);

  using namespace reshade::api;
  sim::Device* device = sim::Devices::CreateDevice(device_api::vulkan);
  const descriptor_range ranges[] = {{0, 0, 0, 4, shader_stage::pixel, 4, descriptor_type::texture_shader_resource_view},
                                     {4, 0, 0, 1, shader_stage::pixel, 1, descriptor_type::sampler}};
  pipeline_layout_param params[3] = {};
  params[0].type = pipeline_layout_param_type::push_constants;
  params[0].push_constants = {0, 0, 0, 0, 4, shader_stage::pixel};
  params[1].type = pipeline_layout_param_type::descriptor_table;
  params[1].descriptor_table = {2, ranges};
  params[2].type = pipeline_layout_param_type::descriptor_table;
  params[2].descriptor_table = {1, ranges};
  const pipeline_layout layout = sim::Devices::CreatePipelineLayout(device, 3, params);
  EXPECT_EQ(device->DescriptorTables().size(), 2u);
  EXPECT_EQ(FixtureLogs().back(), "4 fixture::OnInitPipelineLayout(params=3, own=1)");

  sim::Devices::DestroyPipelineLayout(device, layout);
  EXPECT_THAT(device->DescriptorTables(), IsEmpty());
  EXPECT_THAT(device->AddonObjects(), IsEmpty());
  EXPECT_THAT(device->Errors(), IsEmpty());
  sim::Devices::DestroyDevice(device);
  ASSERT_TRUE(Process::Get().FreeLibrary(m));
  ExpectNothingLeft();
}

// It refuses to load as the game module does, and its detach after a refusal withdraws
// only the registration.
TEST_F(FrameworkFixtureTest, RefusesToLoadWithoutAWillingHost) {
  struct Case {
    HostMode mode;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {HostMode::absent, {}},
      {HostMode::decline, {kRegister + "false", kUnregister}},
      {HostMode::no_imgui, {kRegister + "true", kImGui + "null", kUnregister}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    Start(c.mode);
    EXPECT_EQ(LoadFixture(), nullptr);
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_THAT(Host::Get().Logs(), IsEmpty());
    ExpectNothingLeft();
    Process::Get().Reset();
  }
}

}  // namespace
}  // namespace talvex::testing
