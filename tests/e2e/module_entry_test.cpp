// The module's entry as the loader and the host see it.
#include <map>

#include "e2e/sim_fixture.h"

namespace talvex::testing {
namespace {

using sim::Host;
using sim::HostMode;
using sim::Process;
using ::testing::ElementsAre;

const std::string kRegister = "ReShadeRegisterAddon(talvex-duskmere.so, 18)\t";
const std::string kImGui = "ReShadeGetImGuiFunctionTable(19250)\t";
const std::string kUnregister = "ReShadeUnregisterAddon(talvex-duskmere.so)\tvoid";
const std::string kRegisterGame = "ReShadeRegisterEvent(init_swapchain, talvex-duskmere.so)\tvoid";
const std::string kUnregisterGame = "ReShadeUnregisterEvent(init_swapchain, talvex-duskmere.so)\tvoid";
const std::string kRegisterPage = "ReShadeRegisterOverlay(\"Talvex\", talvex-duskmere.so)\tvoid";
const std::string kUnregisterPage = "ReShadeUnregisterOverlay(\"Talvex\", talvex-duskmere.so)\tvoid";

TEST_F(SimTest, LoadsRegistersAndUnloadsInOrder) {
  Start();
  HMODULE m = Load();
  ASSERT_NE(m, nullptr);
  // Attach reads the game's fifteen values from preset 1, in list order, before the page goes up.
  std::vector<std::string> expected = {kRegister + "true", kImGui + "table", kRegisterGame};
  for (const char* key :
       {"ToneMapType", "ToneMapPeakNits", "ToneMapGameNits", "ToneMapUINits", "ColorGradeScene",
        "ColorGradeSaturationCorrection", "ColorGradeExposure", "ColorGradeHighlights", "ColorGradeShadows",
        "ColorGradeContrast", "ColorGradeSaturation", "ColorGradeHighlightSaturation", "ColorGradeBlowout",
        "ColorGradeFlare", "fxBloom"})
    expected.push_back("ReShadeGetConfigValue(talvex-duskmere.so, null, \"talvex-preset1\", \"" +
                       std::string(key) + "\", buffer, 31)\tfalse");
  expected.push_back(kRegisterPage);
  // The shader mod's state tracker follows every command list's life and, through the
  // pipeline tracker, the pipelines bound.
  for (const char* ev : {"init_pipeline", "destroy_pipeline", "destroy_device", "init_command_list",
                         "destroy_command_list", "reset_command_list", "bind_pipeline"})
    expected.push_back("ReShadeRegisterEvent(" + std::string(ev) + ", talvex-duskmere.so)\tvoid");
  EXPECT_EQ(Calls(), expected);
  EXPECT_THAT(Host::Get().RegisteredAddons(), ElementsAre(kModuleName));
  ASSERT_EQ(Host::Get().Registrations(reshade::addon_event::init_swapchain).size(), 1u);

  Host::Get().ClearTrace();
  ASSERT_TRUE(Process::Get().FreeLibrary(m));
  // The registration is withdrawn before the game handler goes and before the chain detaches.
  EXPECT_THAT(Calls(), ElementsAre(kUnregister, kUnregisterGame, kUnregisterPage,
                                   "ReShadeUnregisterEvent(bind_pipeline, talvex-duskmere.so)\tvoid",
                                   "ReShadeUnregisterEvent(init_command_list, talvex-duskmere.so)\tvoid",
                                   "ReShadeUnregisterEvent(destroy_command_list, talvex-duskmere.so)\tvoid",
                                   "ReShadeUnregisterEvent(reset_command_list, talvex-duskmere.so)\tvoid",
                                   "ReShadeUnregisterEvent(init_pipeline, talvex-duskmere.so)\tvoid",
                                   "ReShadeUnregisterEvent(destroy_pipeline, talvex-duskmere.so)\tvoid",
                                   "ReShadeUnregisterEvent(destroy_device, talvex-duskmere.so)\tvoid"));
  EXPECT_TRUE(Host::Get().Registrations().empty());
  EXPECT_TRUE(Host::Get().Overlays().empty());
  EXPECT_TRUE(Host::Get().LeakedRegistrations().empty());
}

TEST_F(SimTest, ExportsNameAndDescription) {
  Start();
  HMODULE m = Load();
  ASSERT_NE(m, nullptr);
  auto name = reinterpret_cast<const char* const*>(GetProcAddress(m, "NAME"));
  auto description = reinterpret_cast<const char* const*>(GetProcAddress(m, "DESCRIPTION"));
  ASSERT_NE(name, nullptr);
  ASSERT_NE(description, nullptr);
  EXPECT_STREQ(*name, "Talvex");
  EXPECT_STREQ(*description, "Talvex for Duskmere");
}

// Each refusal of process attach, with what the host saw of it.
TEST_F(SimTest, RefusesToLoadWithoutAWillingHost) {
  struct Case {
    HostMode mode;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {HostMode::absent, {}},
      // The detach path withdraws the registration and the handler that never was.
      {HostMode::decline, {kRegister + "false", kUnregister, kUnregisterGame}},
      {HostMode::no_imgui, {kRegister + "true", kImGui + "null", kUnregister, kUnregisterGame}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    Start(c.mode);
    EXPECT_EQ(Load(), nullptr);
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_TRUE(Host::Get().Logs().empty());
    EXPECT_TRUE(Host::Get().RegisteredAddons().empty());
    EXPECT_TRUE(Host::Get().Registrations().empty());
    EXPECT_EQ(Process::Get().Modules().size(), c.mode == HostMode::absent ? 0u : 1u);  // unloaded again
    Process::Get().Reset();
  }
}

TEST_F(SimTest, HostBeyondTheFirst1024ModulesIsNotFound) {
  Start(HostMode::absent);
  for (int i = 0; i < 1024; ++i) Process::Get().AddModule("filler" + std::to_string(i) + ".dll", {});
  Process::Get().AddModule(sim::kHostModuleName, Host::Get().Exports());
  EXPECT_EQ(Load(), nullptr);
  EXPECT_TRUE(Trace().empty());
}

TEST_F(SimTest, HostAtTheEndOfTheFirst1024ModulesIsFound) {
  Start(HostMode::absent);
  for (int i = 0; i < 1023; ++i) Process::Get().AddModule("filler" + std::to_string(i) + ".dll", {});
  Process::Get().AddModule(sim::kHostModuleName, Host::Get().Exports());
  EXPECT_NE(Load(), nullptr);
}

TEST_F(SimTest, ModuleListFailureMeansNoHost) {
  Start();
  Process::Get().failures().enum_modules.Always();
  EXPECT_EQ(Load(), nullptr);
  EXPECT_TRUE(Trace().empty());
}

bool decoy_register_called = false;
bool DecoyRegister(HMODULE, uint32_t) {
  decoy_register_called = true;
  return false;
}
void DecoyUnregister(HMODULE) {}

// The first listed module that exports both registration functions is the host; one
// with only one of them is passed over.
TEST_F(SimTest, FirstModuleExportingBothRegistrationFunctionsIsTheHost) {
  Start(HostMode::absent);
  auto reg = reinterpret_cast<void*>(&DecoyRegister);
  auto unreg = reinterpret_cast<void*>(&DecoyUnregister);
  Process::Get().AddModule("half.dll", {{"ReShadeRegisterAddon", reg}});
  Process::Get().AddModule(sim::kHostModuleName, Host::Get().Exports());
  Process::Get().AddModule("second.dll", {{"ReShadeRegisterAddon", reg}, {"ReShadeUnregisterAddon", unreg}});
  decoy_register_called = false;
  HMODULE m = Load();
  EXPECT_NE(m, nullptr);
  EXPECT_FALSE(decoy_register_called);
  if (m != nullptr) Process::Get().FreeLibrary(m);

  Process::Get().Reset();
  Start(HostMode::absent);
  Process::Get().AddModule("first.dll", {{"ReShadeRegisterAddon", reg}, {"ReShadeUnregisterAddon", unreg}});
  Process::Get().AddModule(sim::kHostModuleName, Host::Get().Exports());
  EXPECT_EQ(Load(), nullptr);
  EXPECT_TRUE(decoy_register_called);
  EXPECT_TRUE(Trace().empty());
}

TEST_F(SimTest, ThreadNotificationsDoNothing) {
  Start();
  HMODULE m = Load();
  ASSERT_NE(m, nullptr);
  Host::Get().ClearTrace();
  auto before = Host::Get().Registrations().size();
  sim::RunOnProcessThread([] {});
  EXPECT_TRUE(Trace().empty());
  EXPECT_EQ(Host::Get().Registrations().size(), before);
}

// Two copies are two modules: each registers itself and its own handler.
TEST_F(SimTest, TwoCopiesRegisterSeparately) {
  Start();
  HMODULE a = Load("talvex-duskmere-1.so");
  HMODULE b = Load("talvex-duskmere-2.so");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_THAT(Host::Get().RegisteredAddons(), ElementsAre("talvex-duskmere-1.so", "talvex-duskmere-2.so"));
  auto handlers = Host::Get().Registrations(reshade::addon_event::init_swapchain);
  ASSERT_EQ(handlers.size(), 2u);
  EXPECT_NE(handlers[0].handler, handlers[1].handler);
  auto pages = Host::Get().Overlays();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_NE(pages[0].callback, pages[1].callback);
  Process::Get().FreeLibrary(b);
  Process::Get().FreeLibrary(a);
  EXPECT_TRUE(Host::Get().Registrations().empty());
  EXPECT_TRUE(Host::Get().RegisteredAddons().empty());
  EXPECT_TRUE(Host::Get().Overlays().empty());
}

}  // namespace
}  // namespace talvex::testing
