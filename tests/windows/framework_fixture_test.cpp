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
  // Its keys looked up, then the handlers of the utilities that the shader mod attaches:
  // the state tracker's, then the layout utilities', led by the fixture.
  std::vector<std::string> expected = {
      "ReShadeRegisterAddon(talvex-framework-fixture.addon64, 18)\ttrue", "ReShadeGetImGuiFunctionTable(19250)\ttable",
      "ReShadeGetConfigValue(talvex-framework-fixture.addon64, null, \"framework-fixture\", \"tracking\", null, 0)\tfalse",
      "ReShadeGetConfigValue(talvex-framework-fixture.addon64, null, \"framework-fixture\", \"track\", null, 0)\tfalse"};
  for (const char* e : {"init_pipeline", "destroy_pipeline", "destroy_device", "init_command_list",
                        "destroy_command_list", "reset_command_list", "bind_pipeline", "init_pipeline_layout",
                        "destroy_pipeline_layout", "init_device", "destroy_device", "destroy_pipeline_layout"})
    expected.push_back("ReShadeRegisterEvent(" + std::string(e) + ", talvex-framework-fixture.addon64)\tvoid");
  EXPECT_EQ(calls, expected);
  std::vector<std::string> logs;
  for (auto& e : Host::Get().Logs()) logs.push_back(e.module + " " + std::to_string(e.level) + " " + e.text);
  EXPECT_THAT(logs, ElementsAre("talvex-framework-fixture.addon64 3 PipelineUtil attached.",
                                "talvex-framework-fixture.addon64 3 State attached.",
                                "talvex-framework-fixture.addon64 3 PipelineLayoutUtil attached.",
                                "talvex-framework-fixture.addon64 3 DescriptorTableUtil attached.",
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
