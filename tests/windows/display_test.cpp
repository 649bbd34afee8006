// The real .addon64 reads the display's peak through the simulated DXGI of the Windows test
// host, the same objects the Linux build uses, and derives the brightness defaults from it
// as it does there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/host/devices.h"
#include "sim/host/imgui_recorder.h"
#include "sim/process/dxgi.h"

namespace {

using reshade::api::device_api;
using talvex::sim::Devices;
using talvex::sim::Dxgi;
using talvex::sim::Host;
using talvex::sim::ImGuiRecorder;

std::optional<std::string> Stored(const std::string& key) {
  return Host::Get().config().Get("talvex-preset1", key);
}

std::vector<std::string> LogLines() {
  std::vector<std::string> lines;
  for (auto& e : Host::Get().Logs()) lines.push_back(std::to_string(e.level) + " " + e.text);
  return lines;
}

TEST(WindowsDisplay, FirstSwapChainsDisplaySetsTheDefaultsThatResetAllStores) {
  struct Case {
    const char* display;
    float peak;
    DXGI_COLOR_SPACE_TYPE color_space;
    device_api api;
    std::string peak_default;
    std::string game_default;
    std::vector<std::string> logs;  // the errors, warnings and display-peak lines
  };
  const DXGI_COLOR_SPACE_TYPE hdr10 = DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020;
  const DXGI_COLOR_SPACE_TYPE scrgb = DXGI_COLOR_SPACE_RGB_FULL_G10_NONE_P709;
  const DXGI_COLOR_SPACE_TYPE sdr = DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709;
  const Case cases[] = {
      {"HDR 800", 800, hdr10, device_api::d3d11, "800", "172", {}},
      {"HDR 1500 on D3D12", 1500, hdr10, device_api::d3d12, "1500", "203", {}},
      {"scRGB 300 on D3D10", 300, scrgb, device_api::d3d10, "300", "100", {}},
      {"SDR",
       350,
       sdr,
       device_api::d3d11,
       "1000",
       "203",
       {"4 GetPeakNits(Not HDR Color Space: 0, Peak Nits: 350)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    Host::Get().Reset();
    Devices::Reset();
    Dxgi::Get().Reset();
    Dxgi::Get().output()->set_max_luminance(c.peak);
    Dxgi::Get().output()->set_color_space(c.color_space);
    // A fresh load: the module derives the defaults once per process.
    HMODULE m = LoadLibraryW(L"talvex-duskmere.addon64");
    ASSERT_NE(m, nullptr) << GetLastError();

    talvex::sim::Device* device = Devices::CreateDevice(c.api);
    talvex::sim::Swapchain* swapchain = Devices::CreateSwapchain(
        device, Devices::DefaultSwapchainDesc(1920, 1080), reinterpret_cast<void*>(0x1000));
    talvex::sim::DxgiSwapChain* native = Dxgi::Get().SwapChainOf(swapchain);
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(Stored("ToneMapPeakNits"), std::nullopt);  // only the defaults changed

    ImGuiRecorder::Get().Click("Reset All");
    Host::Get().DrawOverlays();
    EXPECT_FALSE(ImGuiRecorder::Get().HasPendingScript());
    ImGuiRecorder::Get().ClearScript();
    EXPECT_EQ(Stored("ToneMapPeakNits"), c.peak_default);
    EXPECT_EQ(Stored("ToneMapGameNits"), c.game_default);

    // No refusal on the way to the output, and every reference the module took came back.
    std::vector<std::string> logs;
    for (const std::string& line : LogLines())
      if (line.rfind("1 ", 0) == 0 || line.rfind("2 ", 0) == 0 ||
          line.find("GetPeakNits(") != std::string::npos)
        logs.push_back(line);
    EXPECT_EQ(logs, c.logs);
    EXPECT_EQ(native->refs(), 1);
    EXPECT_EQ(native->output()->refs(), 1);
    EXPECT_EQ(native->over_releases(), 0);
    EXPECT_EQ(native->output()->over_releases(), 0);

    Devices::DestroyDevice(device);
    ASSERT_TRUE(FreeLibrary(m));
  }
}

}  // namespace
