// The framework fixture, an add-on of the framework without a game, loaded alone and
// beside the game module.
#include "e2e/sim_fixture.h"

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
const std::string kRegisterEvent = "ReShadeRegisterEvent(";
const std::string kTrackLookup =
    "ReShadeGetConfigValue(talvex-framework-fixture.so, null, \"framework-fixture\", \"track\", null, 0)\tfalse";
const std::string kActionsLookup =
    "ReShadeGetConfigValue(talvex-framework-fixture.so, null, \"framework-fixture\", \"actions\", null, 0)\tfalse";
const std::string kUnregisterEvent = "ReShadeUnregisterEvent(";
const std::string kOfFixture = ", talvex-framework-fixture.so)\tvoid";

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

  // The events of the shared trackers (state and pipelines), registered by their leader.
  static bool IsStateEvent(reshade::addon_event ev) {
    return ev == reshade::addon_event::init_command_list || ev == reshade::addon_event::destroy_command_list ||
           ev == reshade::addon_event::reset_command_list || ev == reshade::addon_event::bind_pipeline ||
           ev == reshade::addon_event::init_pipeline || ev == reshade::addon_event::destroy_pipeline ||
           ev == reshade::addon_event::destroy_device;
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
  // No game: no settings read, no page; its section's one key looked up. The shader mod's
  // state tracker follows command lists, alone the leader of its store.
  EXPECT_THAT(Calls(), ElementsAre(kRegister + "true", kImGui + "table", kTrackLookup, kActionsLookup,
                                   kRegisterEvent + "init_pipeline" + kOfFixture,
                                   kRegisterEvent + "destroy_pipeline" + kOfFixture,
                                   kRegisterEvent + "destroy_device" + kOfFixture,
                                   kRegisterEvent + "init_command_list" + kOfFixture,
                                   kRegisterEvent + "destroy_command_list" + kOfFixture,
                                   kRegisterEvent + "reset_command_list" + kOfFixture,
                                   kRegisterEvent + "bind_pipeline" + kOfFixture));
  EXPECT_THAT(FixtureLogs(), ElementsAre("3 PipelineUtil attached.", "3 State attached.", "3 fixture attached."));
  EXPECT_THAT(Host::Get().RegisteredAddons(), ElementsAre(kFixtureName));
  EXPECT_EQ(Host::Get().Registrations().size(), 7u);
  EXPECT_THAT(Host::Get().Overlays(), IsEmpty());
  auto name = reinterpret_cast<const char* const*>(GetProcAddress(m, "NAME"));
  auto description = reinterpret_cast<const char* const*>(GetProcAddress(m, "DESCRIPTION"));
  ASSERT_NE(name, nullptr);
  ASSERT_NE(description, nullptr);
  EXPECT_STREQ(*name, "Talvex Framework Fixture");
  EXPECT_STRNE(*description, "Talvex for Duskmere");

  Host::Get().ClearTrace();
  ASSERT_TRUE(Process::Get().FreeLibrary(m));
  EXPECT_THAT(Calls(), ElementsAre(kUnregister, kUnregisterEvent + "bind_pipeline" + kOfFixture,
                                   kUnregisterEvent + "init_command_list" + kOfFixture,
                                   kUnregisterEvent + "destroy_command_list" + kOfFixture,
                                   kUnregisterEvent + "reset_command_list" + kOfFixture,
                                   kUnregisterEvent + "init_pipeline" + kOfFixture,
                                   kUnregisterEvent + "destroy_pipeline" + kOfFixture,
                                   kUnregisterEvent + "destroy_device" + kOfFixture));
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
    // Each module joins the state store; only the first leads it.
    EXPECT_THAT(FixtureLogs(), ElementsAre("3 PipelineUtil attached.", "3 State attached.", "3 fixture attached."));
    const std::vector<std::string> calls = Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), kRegister + "true"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), kImGui + "table"), 2);  // one table per module
    // What is registered is the game's, but for the shared trackers of the first module.
    for (const auto& r : Host::Get().Registrations())
      EXPECT_EQ(r.module, IsStateEvent(r.event) && fixture_first ? kFixtureName : kModuleName);
    ASSERT_EQ(Host::Get().Overlays().size(), 1u);
    EXPECT_EQ(Host::Get().Overlays()[0].module, kModuleName);

    // The first loaded goes first.
    HMODULE first = fixture_first ? fixture : game;
    HMODULE second = fixture_first ? game : fixture;
    ASSERT_TRUE(Process::Get().FreeLibrary(first));
    if (fixture_first) {
      EXPECT_THAT(Host::Get().RegisteredAddons(), ElementsAre(kModuleName));
      EXPECT_EQ(Host::Get().Registrations(reshade::addon_event::init_swapchain).size(), 1u);
      EXPECT_EQ(Host::Get().Overlays().size(), 1u);
    } else {
      EXPECT_THAT(Host::Get().RegisteredAddons(), ElementsAre(kFixtureName));
      // The fixture took over the state store's handlers.
      for (const auto& r : Host::Get().Registrations()) {
        EXPECT_TRUE(IsStateEvent(r.event));
        EXPECT_EQ(r.module, kFixtureName);
      }
      EXPECT_THAT(Host::Get().Overlays(), IsEmpty());
    }
    ASSERT_TRUE(Process::Get().FreeLibrary(second));
    ExpectNothingLeft();
    Process::Get().Reset();
  }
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
