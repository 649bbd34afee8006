// The game's brightness defaults as the module derives them from the first swap chain's
// display, and where those defaults show: Reset All, a preset without the keys, and the
// reset buttons.
#include <array>
#include <cstring>
#include <optional>

#include "e2e/sim_fixture.h"
#include "sim/host/devices.h"
#include "sim/host/imgui_recorder.h"
#include "sim/process/dxgi.h"

namespace talvex::testing {
namespace {

using reshade::api::device_api;
using sim::Devices;
using sim::Dxgi;
using sim::Host;
using sim::ImGuiRecorder;
using sim::Process;
using ::testing::ElementsAreArray;

using Block = std::array<float, 15>;

class GameDisplayTest : public SimTest {
 protected:
  // A process whose display reports `peak` nits, in an HDR colour space unless `sdr`,
  // with the module loaded.
  HMODULE StartOn(float peak, bool sdr = false) {
    Start();
    Dxgi::Get().output()->set_max_luminance(peak);
    Dxgi::Get().output()->set_color_space(sdr ? DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709
                                              : DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020);
    HMODULE m = Load();
    EXPECT_NE(m, nullptr);
    return m;
  }
  static sim::Swapchain* OpenSwapchain(device_api api = device_api::d3d11) {
    sim::Device* device = Devices::CreateDevice(api);
    return Devices::CreateSwapchain(device, Devices::DefaultSwapchainDesc(1920, 1080),
                                    reinterpret_cast<void*>(0x1000));
  }
  static Block Constants(HMODULE m) {
    auto symbol = GetProcAddress(m, "TALVEX_SIM_CONSTANTS");
    Block block{};
    if (symbol == nullptr) {
      ADD_FAILURE() << "no TALVEX_SIM_CONSTANTS";
      return block;
    }
    std::memcpy(block.data(), *reinterpret_cast<const float* const*>(symbol), sizeof(block));
    return block;
  }
  // One overlay frame in which the user sets `name` to `value` (or clicks it when empty).
  static void Frame(const std::string& name, const std::string& value = "") {
    if (value.empty())
      ImGuiRecorder::Get().Click(name);
    else
      ImGuiRecorder::Get().SetValue(name, value);
    Host::Get().DrawOverlays();
    EXPECT_FALSE(ImGuiRecorder::Get().HasPendingScript()) << name;
    ImGuiRecorder::Get().ClearScript();
  }
  static std::optional<std::string> Stored(const std::string& key) {
    return Host::Get().config().Get("talvex-preset1", key);
  }
};

TEST_F(GameDisplayTest, FirstSwapChainSetsTheDefaultsThatResetAllUses) {
  struct Case {
    const char* display;
    float peak;
    bool sdr;
    device_api api;
    float peak_default, game_default;
  };
  const Case cases[] = {
      {"HDR 800", 800, false, device_api::d3d11, 800, 172},
      {"HDR 1500 on D3D12", 1500, false, device_api::d3d12, 1500, 203},
      {"HDR 300 on D3D10", 300, false, device_api::d3d10, 300, 100},
      {"SDR", 350, true, device_api::d3d11, 1000, 203},
      {"Vulkan", 600, false, device_api::vulkan, 1000, 203},
      {"HDR reporting 0 nits", 0, false, device_api::d3d11, 1000, 203},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    HMODULE m = StartOn(c.peak, c.sdr);
    OpenSwapchain(c.api);
    // Only the defaults changed: the values, the block and the file stay.
    const Block before = Constants(m);
    EXPECT_EQ(before[0], 1000.f);
    EXPECT_EQ(before[1], 203.f);
    EXPECT_EQ(Stored("ToneMapPeakNits"), std::nullopt);

    Frame("Reset All");
    const Block after = Constants(m);
    EXPECT_EQ(after[0], c.peak_default);
    EXPECT_EQ(after[1], c.game_default);
    EXPECT_EQ(after[2], 203.f);
    Process::Get().Reset();
  }
}

TEST_F(GameDisplayTest, LaterSwapChainsKeepTheFirstDisplaysDefaults) {
  HMODULE m = StartOn(800);
  sim::Swapchain* first = OpenSwapchain();
  // The game opens another window on a dimmer monitor and resizes the first.
  Dxgi::Get().output()->set_max_luminance(400);
  OpenSwapchain(device_api::d3d12);
  Devices::ResizeSwapchain(first, 1280, 720);

  Frame("Reset All");
  const Block block = Constants(m);
  EXPECT_EQ(block[0], 800.f);
  EXPECT_EQ(block[1], 172.f);
}

TEST_F(GameDisplayTest, DerivedDefaultsReachResetAllEmptyPresetsAndResetButtons) {
  HMODULE m = StartOn(600);
  OpenSwapchain();
  Frame("ToneMapPeakNits", "2000");
  Frame("ToneMapGameNits", "300");
  Frame("ColorGradeExposure", "1.5");
  Frame("fxBloom", "80");
  EXPECT_EQ(Stored("ToneMapPeakNits"), "2000");

  Frame("Reset All");
  EXPECT_THAT(Constants(m), ElementsAreArray(Block{600, 138, 203, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 0}));
  EXPECT_EQ(Stored("ToneMapPeakNits"), "600");
  EXPECT_EQ(Stored("ToneMapGameNits"), "138");
  EXPECT_EQ(Stored("fxBloom"), "50");

  // At the derived default, the row's reset button is disabled.
  ImGuiRecorder::Get().Click("reset:ToneMapPeakNits");
  Host::Get().DrawOverlays();
  EXPECT_TRUE(ImGuiRecorder::Get().HasPendingScript());
  ImGuiRecorder::Get().ClearScript();

  Frame("ToneMapGameNits", "250");
  Frame("reset:ToneMapGameNits");
  EXPECT_EQ(Constants(m)[1], 138.f);

  // A preset whose section lacks the keys loads the derived defaults.
  Frame("Preset", "2");
  const Block preset2 = Constants(m);
  EXPECT_EQ(preset2[0], 600.f);
  EXPECT_EQ(preset2[1], 138.f);
}

// The link buttons reach the shell through the platform; the trace shows the call.
TEST_F(GameDisplayTest, TheCommunityButtonOpensThePageThroughTheShell) {
  StartOn(1000);
  Host::Get().ClearTrace();
  Frame("Talvex Chat");
  EXPECT_EQ(IndexOf(Calls(), "ShellExecuteA(null, \"open\", \"https://talvex.invalid/"), 0);
  ASSERT_EQ(Process::Get().ShellExecuteCalls().size(), 1u);
}

}  // namespace
}  // namespace talvex::testing
