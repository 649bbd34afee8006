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
// The events of the layout utilities that the shader mod attaches: PipelineLayoutUtil's two,
// then DescriptorTableUtil's three, registered and withdrawn in this order.
const char* const kLayoutEvents[] = {"init_pipeline_layout", "destroy_pipeline_layout", "init_device",
                                     "destroy_device", "destroy_pipeline_layout"};
// The state tracker's events, attached before the layout utilities and withdrawn after them:
// the pipeline tracker's three, its own three, and its observer's bind_pipeline.
const char* const kStateEvents[] = {"init_pipeline",        "destroy_pipeline",     "destroy_device",
                                    "init_command_list",    "destroy_command_list", "reset_command_list",
                                    "bind_pipeline"};
const char* const kStateUnregisterEvents[] = {"bind_pipeline",      "init_command_list", "destroy_command_list",
                                              "reset_command_list", "init_pipeline",     "destroy_pipeline",
                                              "destroy_device"};
template <size_t N>
std::vector<std::string> EventCalls(const char* what, const char* const (&events)[N]) {
  std::vector<std::string> calls;
  for (const char* e : events)
    calls.push_back("ReShade" + std::string(what) + "Event(" + e + ", talvex-duskmere.so)\tvoid");
  return calls;
}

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
  // Then the swap-chain mod's utilities register their handlers.
  const std::vector<std::string> calls = Calls();
  ASSERT_GT(calls.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + expected.size()), expected);
  for (size_t i = expected.size(); i < calls.size(); ++i)
    EXPECT_THAT(calls[i], ::testing::StartsWith("ReShadeRegisterEvent("));
  EXPECT_THAT(Host::Get().RegisteredAddons(), ElementsAre(kModuleName));
  ASSERT_FALSE(Host::Get().Registrations(reshade::addon_event::init_swapchain).empty());

  Host::Get().ClearTrace();
  ASSERT_TRUE(Process::Get().FreeLibrary(m));
  // The registration is withdrawn before the game handler goes and before the chain detaches.
  const std::vector<std::string> gone = Calls();
  ASSERT_GT(gone.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(gone.begin(), gone.begin() + 3),
              ElementsAre(kUnregister, kUnregisterGame, kUnregisterPage));
  for (size_t i = 3; i < gone.size(); ++i) EXPECT_THAT(gone[i], ::testing::StartsWith("ReShadeUnregisterEvent("));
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
  // The first copy leads the utilities' stores, so the second registers only the handlers of
  // its own: the game's and the swap-chain mod's, which every module registers directly.
  std::vector<void*> first, second;
  for (const auto& r : Host::Get().Registrations(reshade::addon_event::init_swapchain))
    (r.module == "talvex-duskmere-1.so" ? first : second).push_back(r.handler);
  ASSERT_EQ(second.size(), 2u);
  ASSERT_FALSE(first.empty());
  for (void* h : first)
    for (void* s : second) EXPECT_NE(h, s);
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
