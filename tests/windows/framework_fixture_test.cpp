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

TEST(WindowsFrameworkFixture, AttachesLogsAndUnloadsCleanly) {
  Host::Get().Reset(HostMode::normal);
  HMODULE m = LoadLibraryW(L"talvex-framework-fixture.addon64");
  ASSERT_NE(m, nullptr) << GetLastError();
  std::vector<std::string> calls;
  for (auto& line : Host::Get().Trace())
    if (line.rfind("call\t", 0) == 0) calls.push_back(line.substr(5));
  // The shader mod's state tracker follows command lists.
  EXPECT_THAT(calls, ElementsAre("ReShadeRegisterAddon(talvex-framework-fixture.addon64, 18)\ttrue",
                                 "ReShadeGetImGuiFunctionTable(19250)\ttable",
                                 "ReShadeGetConfigValue(talvex-framework-fixture.addon64, null, \"framework-fixture\", "
                                 "\"track\", null, 0)\tfalse",
                                 "ReShadeGetConfigValue(talvex-framework-fixture.addon64, null, \"framework-fixture\", "
                                 "\"actions\", null, 0)\tfalse",
                                 "ReShadeRegisterEvent(init_pipeline, talvex-framework-fixture.addon64)\tvoid",
                                 "ReShadeRegisterEvent(destroy_pipeline, talvex-framework-fixture.addon64)\tvoid",
                                 "ReShadeRegisterEvent(destroy_device, talvex-framework-fixture.addon64)\tvoid",
                                 "ReShadeRegisterEvent(init_command_list, talvex-framework-fixture.addon64)\tvoid",
                                 "ReShadeRegisterEvent(destroy_command_list, talvex-framework-fixture.addon64)\tvoid",
                                 "ReShadeRegisterEvent(reset_command_list, talvex-framework-fixture.addon64)\tvoid",
                                 "ReShadeRegisterEvent(bind_pipeline, talvex-framework-fixture.addon64)\tvoid"));
  std::vector<std::string> logs;
  for (auto& e : Host::Get().Logs()) logs.push_back(e.module + " " + std::to_string(e.level) + " " + e.text);
  EXPECT_THAT(logs, ElementsAre("talvex-framework-fixture.addon64 3 PipelineUtil attached.",
                                "talvex-framework-fixture.addon64 3 State attached.",
                                "talvex-framework-fixture.addon64 3 fixture attached."));
  auto name = reinterpret_cast<const char* const*>(GetProcAddress(m, "NAME"));
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(*name, "Talvex Framework Fixture");

  ASSERT_TRUE(FreeLibrary(m));
  EXPECT_THAT(Host::Get().RegisteredAddons(), IsEmpty());
  EXPECT_THAT(Host::Get().Registrations(), IsEmpty());
  EXPECT_THAT(Host::Get().Overlays(), IsEmpty());
}

}  // namespace
