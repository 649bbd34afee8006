// The framework fixture's DLL loaded by the Windows loader into the test host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/host/host.h"

namespace {

using talvex::sim::Host;
using talvex::sim::HostMode;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// LoadLibraryW and FreeLibrary run the DLL's entry point before they return, so the host's records
// of attach and detach are complete right after each call and can be checked without waiting.
TEST(WindowsFrameworkFixture, AttachesLogsAndUnloadsCleanly) {
  Host::Get().Reset(HostMode::normal);
  HMODULE m = LoadLibraryW(L"talvex-framework-fixture.addon64");
  ASSERT_NE(m, nullptr) << GetLastError();
  // Trace lines for host calls begin with "call" and a tab. Dropping those five characters leaves
  // the call text, a tab and the result.
  std::vector<std::string> calls;
  for (auto& line : Host::Get().Trace())
    if (line.rfind("call\t", 0) == 0) calls.push_back(line.substr(5));
  // Its section's keys are looked up, and alone it registers the utilities' handlers.
  ASSERT_GT(calls.size(), 2u);
  EXPECT_EQ(calls[0], "ReShadeRegisterAddon(talvex-framework-fixture.addon64, 18)\ttrue");
  EXPECT_EQ(calls[1], "ReShadeGetImGuiFunctionTable(19250)\ttable");
  // The loop starts at 2 because the first two calls have fixed places; the others may be of
  // either kind, in any order.
  for (size_t i = 2; i < calls.size(); ++i)
    EXPECT_THAT(calls[i], ::testing::AnyOf(::testing::StartsWith("ReShadeRegisterEvent("),
                                           ::testing::StartsWith("ReShadeGetConfigValue(")));
  std::vector<std::string> logs;
  for (auto& e : Host::Get().Logs()) logs.push_back(e.module + " " + std::to_string(e.level) + " " + e.text);
  // ElementsAre pins order and count, so a log line that is added, lost or moved during attach
  // fails here. The two StartsWith entries leave open what follows "from" and "at".
  EXPECT_THAT(logs, ElementsAre("talvex-framework-fixture.addon64 3 ResourceUtil attached.",
                                "talvex-framework-fixture.addon64 3 utils::swapchain attached.",
                                "talvex-framework-fixture.addon64 3 Resource upgrade attached.",
                                "talvex-framework-fixture.addon64 3 mods::swapchain attached.",
                                "talvex-framework-fixture.addon64 3 PipelineUtil attached.", "talvex-framework-fixture.addon64 3 State attached.",
                                "talvex-framework-fixture.addon64 3 PipelineLayoutUtil attached.",
                                "talvex-framework-fixture.addon64 3 utils::shader attached.",
                                "talvex-framework-fixture.addon64 3 DescriptorTableUtil attached.",
                                "talvex-framework-fixture.addon64 3 mods::shader attached.",
                                "talvex-framework-fixture.addon64 3 utils::command_action attached...",
                                ::testing::StartsWith("talvex-framework-fixture.addon64 3 mods::shader(Attached Custom "
                                                      "Shaders: 0 from "),
                                ::testing::StartsWith("talvex-framework-fixture.addon64 3 mods::shader(Attached "
                                                      "Injections: 15 at "),
                                "talvex-framework-fixture.addon64 3 fixture attached."));
  // The export is a pointer variable: GetProcAddress gives its address, and one dereference gives
  // the text. It has to be read before FreeLibrary, while the module is still mapped.
  auto name = reinterpret_cast<const char* const*>(GetProcAddress(m, "NAME"));
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(*name, "Talvex Framework Fixture");

  ASSERT_TRUE(FreeLibrary(m));
  // After the detach the host must hold no add-on, event handler or overlay that would point into
  // the unloaded module.
  EXPECT_THAT(Host::Get().RegisteredAddons(), IsEmpty());
  EXPECT_THAT(Host::Get().Registrations(), IsEmpty());
  EXPECT_THAT(Host::Get().Overlays(), IsEmpty());
}

}  // namespace
