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
  std::vector<std::string> calls;
  for (auto& line : Host::Get().Trace())
    if (line.rfind("call\t", 0) == 0 && line.compare(5, kLookup.size(), kLookup) != 0)
      calls.push_back(line.substr(5));
  return calls;
}

size_t Lookups() {
  size_t n = 0;
  for (auto& line : Host::Get().Trace()) n += line.rfind("call\t" + kLookup, 0) == 0;
  return n;
}

// The state tracker's events, attached before the layout utilities and withdrawn after
// them; then the layout utilities' events, registered and withdrawn in this order.
const char* const kStateEvents[] = {"init_pipeline",        "destroy_pipeline",     "destroy_device",
                                    "init_command_list",    "destroy_command_list", "reset_command_list",
                                    "bind_pipeline"};
const char* const kStateUnregisterEvents[] = {"bind_pipeline",      "init_command_list", "destroy_command_list",
                                              "reset_command_list", "init_pipeline",     "destroy_pipeline",
                                              "destroy_device"};
const char* const kLayoutEvents[] = {"init_pipeline_layout", "destroy_pipeline_layout", "init_device",
                                     "destroy_device", "destroy_pipeline_layout"};
template <size_t N>
std::vector<std::string> EventCalls(const char* what, const char* const (&events)[N]) {
  std::vector<std::string> calls;
  for (const char* e : events)
    calls.push_back("ReShade" + std::string(what) + "Event(" + e + ", talvex-duskmere.addon64)\tvoid");
  return calls;
}

TEST(WindowsHost, RegistersWithApi18AndTakesTheImGuiTable) {
  Host::Get().Reset(HostMode::normal);
  HMODULE m = LoadLibraryW(kModule);
  ASSERT_NE(m, nullptr) << GetLastError();
  std::vector<std::string> expected = {kRegister + "true", kImGui + "table", kRegisterGame, kRegisterPage};
  for (const std::string& call : EventCalls("Register", kStateEvents)) expected.push_back(call);
  for (const std::string& call : EventCalls("Register", kLayoutEvents)) expected.push_back(call);
  EXPECT_EQ(Calls(), expected);
  EXPECT_EQ(Lookups(), 15u);  // the game's values of preset 1
  auto name = reinterpret_cast<const char* const*>(GetProcAddress(m, "NAME"));
  auto description = reinterpret_cast<const char* const*>(GetProcAddress(m, "DESCRIPTION"));
  ASSERT_NE(name, nullptr);
  ASSERT_NE(description, nullptr);
  EXPECT_STREQ(*name, "Talvex");
  EXPECT_STREQ(*description, "Talvex for Duskmere");

  Host::Get().ClearTrace();
  ASSERT_TRUE(FreeLibrary(m));
  expected = {kUnregister, kUnregisterGame, kUnregisterPage};
  for (const std::string& call : EventCalls("Unregister", kLayoutEvents)) expected.push_back(call);
  for (const std::string& call : EventCalls("Unregister", kStateUnregisterEvents)) expected.push_back(call);
  EXPECT_EQ(Calls(), expected);
  EXPECT_TRUE(Host::Get().Registrations().empty());
}

TEST(WindowsHost, RefusesToLoadWhenTheHostDeclines) {
  Host::Get().Reset(HostMode::decline);
  HMODULE m = LoadLibraryW(kModule);
  EXPECT_EQ(m, nullptr);
  // The loader's detach call after the refused attach withdraws the registration.
  EXPECT_THAT(Calls(), ElementsAre(kRegister + "false", kUnregister, kUnregisterGame));
  EXPECT_TRUE(Host::Get().Logs().empty());
}

TEST(WindowsHost, RefusesToLoadWithoutAnImGuiTable) {
  Host::Get().Reset(HostMode::no_imgui);
  EXPECT_EQ(LoadLibraryW(kModule), nullptr);
  EXPECT_THAT(Calls(), ElementsAre(kRegister + "true", kImGui + "null", kUnregister, kUnregisterGame));
}

}  // namespace
