// The real .addon64 loaded by the Windows loader into a host that exports the host API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/host/host.h"

namespace {

using talvex::sim::Host;
using talvex::sim::HostMode;
using ::testing::ElementsAre;

const wchar_t* kModule = L"talvex-duskmere.addon64";
// Expected trace texts, with a tab between call and result. The first two stop at the tab because
// their result depends on the host mode, so each test appends "true", "false", "table" or "null".
const std::string kRegister = "ReShadeRegisterAddon(talvex-duskmere.addon64, 18)\t";
const std::string kImGui = "ReShadeGetImGuiFunctionTable(19250)\t";
const std::string kUnregister = "ReShadeUnregisterAddon(talvex-duskmere.addon64)\tvoid";
const std::string kRegisterGame = "ReShadeRegisterEvent(init_swapchain, talvex-duskmere.addon64)\tvoid";
const std::string kUnregisterGame = "ReShadeUnregisterEvent(init_swapchain, talvex-duskmere.addon64)\tvoid";
const std::string kRegisterPage = "ReShadeRegisterOverlay(\"Talvex\", talvex-duskmere.addon64)\tvoid";
const std::string kUnregisterPage = "ReShadeUnregisterOverlay(\"Talvex\", talvex-duskmere.addon64)\tvoid";

const std::string kLookup = "ReShadeGetConfigValue(";

// The host calls, without the settings' lookups (counted on their own).
std::vector<std::string> Calls() {
  // The second condition compares right behind the five characters of "call" and its tab, so a
  // settings lookup is dropped while the other calls keep their order.
  std::vector<std::string> calls;
  for (auto& line : Host::Get().Trace())
    if (line.rfind("call\t", 0) == 0 && line.compare(5, kLookup.size(), kLookup) != 0)
      calls.push_back(line.substr(5));
  return calls;
}

size_t Lookups() {
  size_t n = 0;
  // The comparison yields 0 or 1, so the sum is the number of lookup lines.
  for (auto& line : Host::Get().Trace()) n += line.rfind("call\t" + kLookup, 0) == 0;
  return n;
}

// A full line is built from three parts: kRegisterEvent + "bind_pipeline" + kOfModule gives the
// call text with both arguments, then a tab and "void".
const std::string kRegisterEvent = "ReShadeRegisterEvent(";
const std::string kUnregisterEvent = "ReShadeUnregisterEvent(";
const std::string kOfModule = ", talvex-duskmere.addon64)\tvoid";

TEST(WindowsHost, RegistersWithApi18AndTakesTheImGuiTable) {
  Host::Get().Reset(HostMode::normal);
  HMODULE m = LoadLibraryW(kModule);
  ASSERT_NE(m, nullptr) << GetLastError();
  // The order is part of the check: the add-on registers itself before it asks for the ImGui
  // table, and its events and page follow only once both have succeeded.
  EXPECT_THAT(Calls(), ElementsAre(kRegister + "true", kImGui + "table", kRegisterGame, kRegisterPage,
                                   kRegisterEvent + "init_pipeline" + kOfModule,
                                   kRegisterEvent + "destroy_pipeline" + kOfModule,
                                   kRegisterEvent + "destroy_device" + kOfModule,
                                   kRegisterEvent + "init_command_list" + kOfModule,
                                   kRegisterEvent + "destroy_command_list" + kOfModule,
                                   kRegisterEvent + "reset_command_list" + kOfModule,
                                   kRegisterEvent + "bind_pipeline" + kOfModule));
  EXPECT_EQ(Lookups(), 15u);  // the game's values of preset 1
  auto name = reinterpret_cast<const char* const*>(GetProcAddress(m, "NAME"));
  auto description = reinterpret_cast<const char* const*>(GetProcAddress(m, "DESCRIPTION"));
  ASSERT_NE(name, nullptr);
  ASSERT_NE(description, nullptr);
  EXPECT_STREQ(*name, "Talvex");
  EXPECT_STREQ(*description, "Talvex for Duskmere");

  // Without this the attach calls would still stand in front of the detach calls compared below.
  Host::Get().ClearTrace();
  ASSERT_TRUE(FreeLibrary(m));
  // Detach does not mirror attach: the add-on's own registration goes first, and bind_pipeline
  // leads the shared events although it was registered last.
  EXPECT_THAT(Calls(), ElementsAre(kUnregister, kUnregisterGame, kUnregisterPage,
                                   kUnregisterEvent + "bind_pipeline" + kOfModule,
                                   kUnregisterEvent + "init_command_list" + kOfModule,
                                   kUnregisterEvent + "destroy_command_list" + kOfModule,
                                   kUnregisterEvent + "reset_command_list" + kOfModule,
                                   kUnregisterEvent + "init_pipeline" + kOfModule,
                                   kUnregisterEvent + "destroy_pipeline" + kOfModule,
                                   kUnregisterEvent + "destroy_device" + kOfModule));
  EXPECT_TRUE(Host::Get().Registrations().empty());
}

TEST(WindowsHost, RefusesToLoadWhenTheHostDeclines) {
  Host::Get().Reset(HostMode::decline);
  HMODULE m = LoadLibraryW(kModule);
  // LoadLibraryW returns null when the DLL's entry point refuses the attach, so there is no module
  // to free here.
  EXPECT_EQ(m, nullptr);
  // The loader's detach call after the refused attach withdraws the registration.
  EXPECT_THAT(Calls(), ElementsAre(kRegister + "false", kUnregister, kUnregisterGame));
  EXPECT_TRUE(Host::Get().Logs().empty());
}

TEST(WindowsHost, RefusesToLoadWithoutAnImGuiTable) {
  Host::Get().Reset(HostMode::no_imgui);
  EXPECT_EQ(LoadLibraryW(kModule), nullptr);
  // Registration had succeeded here, so the unregister call takes back a real entry. The attach
  // ends at the null table, before any event or page is registered.
  EXPECT_THAT(Calls(), ElementsAre(kRegister + "true", kImGui + "null", kUnregister, kUnregisterGame));
}

}  // namespace
