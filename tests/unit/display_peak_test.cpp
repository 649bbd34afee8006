// The display peak read through the swap chain's DXGI output.
#include "utils/swapchain/display_peak.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/host/devices.h"
#include "sim/process/dxgi.h"
#include "sim/process/simulation.h"

namespace talvex {
namespace {

using reshade::api::device_api;
using sim::Devices;
using sim::Dxgi;
using utils::swapchain::GetDirectXOutputDesc1;
using utils::swapchain::GetPeakNits;

void* const kWindow = reinterpret_cast<void*>(0x1000);

// The tests never destroy the devices and swap chains they make; restarting the simulated process
// before and after each test keeps them apart. A test gets at the DXGI object behind a host swap
// chain through Dxgi::SwapChainOf and sets its output's values or failures there.
class DisplayPeakTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::StartProcess(); }
  void TearDown() override { sim::StartProcess(); }

  // Creates a new device on every call, so each swap chain has a device of its own with the
  // requested API, which is what the peak functions branch on.
  sim::Swapchain* MakeSwapchain(device_api api) {
    sim::Device* device = Devices::CreateDevice(api);
    return Devices::CreateSwapchain(device, Devices::DefaultSwapchainDesc(1920, 1080), kWindow);
  }

  // Unfiltered, so an empty result means that nothing at all was logged since the process started
  // or the trace was cleared.
  static std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    for (auto& e : sim::Host::Get().Logs()) lines.push_back(std::to_string(e.level) + " " + e.text);
    return lines;
  }

  // Only the host swap chain and the process still hold references.
  static void ExpectAllReleased(sim::DxgiSwapChain* native) {
    // Each interface obtained on the way to the description adds a reference that must be given
    // back, on failure as well as on success. over_releases covers the opposite mistake, a Release
    // too many.
    EXPECT_EQ(native->refs(), 1);
    EXPECT_EQ(native->output()->refs(), 1);
    EXPECT_EQ(native->over_releases(), 0);
    EXPECT_EQ(native->output()->over_releases(), 0);
  }
};

// A maximum luminance of zero comes back as an optional that holds 0, not as an empty one; the
// caller has to deal with the zero. Values pass through unconverted, so exact comparison of floats
// such as 412.5 works.
TEST_F(DisplayPeakTest, HdrColourSpacesReportMaxLuminanceEvenZero) {
  struct Case {
    device_api api;
    DXGI_COLOR_SPACE_TYPE color_space;
    float max_luminance;
  };
  const Case cases[] = {
      {device_api::d3d11, DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020, 1000.0f},
      {device_api::d3d12, DXGI_COLOR_SPACE_RGB_FULL_G10_NONE_P709, 412.5f},
      {device_api::d3d10, DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020, 0.0f},
      {device_api::d3d11, DXGI_COLOR_SPACE_RGB_FULL_G10_NONE_P709, 0.0f},
  };
  for (const Case& c : cases) {
    // Restarted for each row so that the log and the reference counts begin anew.
    sim::StartProcess();
    sim::Swapchain* swapchain = MakeSwapchain(c.api);
    sim::DxgiSwapChain* native = Dxgi::Get().SwapChainOf(swapchain);
    ASSERT_NE(native, nullptr);
    native->output()->set_color_space(c.color_space);
    native->output()->set_max_luminance(c.max_luminance);

    std::optional<float> peak = GetPeakNits(swapchain);
    ASSERT_TRUE(peak.has_value()) << c.color_space << " " << c.max_luminance;
    EXPECT_EQ(*peak, c.max_luminance);
    EXPECT_THAT(LogLines(), ::testing::IsEmpty());
    ExpectAllReleased(native);
  }
}

TEST_F(DisplayPeakTest, OtherColourSpacesGiveNothingAndOneDebugLine) {
  struct Case {
    int color_space;
    float max_luminance;
    const char* line;
  };
  // The peak is read even when it is not returned, because the debug line reports it. It is
  // printed with six significant digits and no trailing zeros: 123.456789 becomes 123.457, and 270
  // has no decimal point.
  const Case cases[] = {
      {0, 270.0f, "4 GetPeakNits(Not HDR Color Space: 0, Peak Nits: 270)"},
      {17, 1499.5f, "4 GetPeakNits(Not HDR Color Space: 17, Peak Nits: 1499.5)"},
      {14, 123.456789f, "4 GetPeakNits(Not HDR Color Space: 14, Peak Nits: 123.457)"},
  };
  for (const Case& c : cases) {
    sim::StartProcess();
    sim::Swapchain* swapchain = MakeSwapchain(device_api::d3d11);
    sim::DxgiSwapChain* native = Dxgi::Get().SwapChainOf(swapchain);
    native->output()->set_color_space(static_cast<DXGI_COLOR_SPACE_TYPE>(c.color_space));
    native->output()->set_max_luminance(c.max_luminance);

    EXPECT_EQ(GetPeakNits(swapchain), std::nullopt);
    EXPECT_THAT(LogLines(), ::testing::ElementsAre(c.line));
    ExpectAllReleased(native);
  }
}

// The output is replaced by one with different values, so the description must come from the
// output the swap chain is on. Unlike GetPeakNits, this function does not judge the colour space:
// the SDR description is returned and nothing is logged.
TEST_F(DisplayPeakTest, DescriptionIsTheOutputsOwn) {
  sim::Swapchain* swapchain = MakeSwapchain(device_api::d3d12);
  sim::DxgiSwapChain* native = Dxgi::Get().SwapChainOf(swapchain);
  sim::DxgiOutput* second = Dxgi::Get().AddOutput();
  second->set_color_space(DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709);
  second->set_max_luminance(350.0f);
  second->desc().BitsPerColor = 8;
  native->set_output(second);

  std::optional<DXGI_OUTPUT_DESC1> desc = GetDirectXOutputDesc1(swapchain);
  ASSERT_TRUE(desc.has_value());
  EXPECT_EQ(desc->ColorSpace, DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709);
  EXPECT_EQ(desc->MaxLuminance, 350.0f);
  EXPECT_EQ(desc->BitsPerColor, 8u);
  EXPECT_THAT(LogLines(), ::testing::IsEmpty());
  EXPECT_EQ(second->refs(), 1);
  EXPECT_EQ(native->refs(), 1);
}

// The API decides before the native object is touched: even a DXGI swap chain behind a
// Direct3D 9, OpenGL or Vulkan swap chain is never asked.
TEST_F(DisplayPeakTest, ApisWithoutDxgiGiveNothingAndNoLine) {
  for (device_api api : {device_api::d3d9, device_api::opengl, device_api::vulkan}) {
    sim::StartProcess();
    sim::Swapchain* swapchain = MakeSwapchain(api);
    // The simulated host gives these APIs no native DXGI object, so the test plants one to be able
    // to notice an unwanted access.
    EXPECT_EQ(swapchain->get_native(), 0u);
    sim::DxgiSwapChain* native = Dxgi::Get().NewSwapChain(kWindow);
    native->query_swapchain4.Always();  // any query would be visible as a log line
    // Cast to the interface first, so that the stored integer is the interface's address even if
    // the simulated class has it at another offset.
    swapchain->set_native(reinterpret_cast<uintptr_t>(static_cast<IDXGISwapChain*>(native)));

    EXPECT_EQ(GetPeakNits(swapchain), std::nullopt) << static_cast<uint32_t>(api);
    EXPECT_EQ(GetDirectXOutputDesc1(swapchain), std::nullopt);
    EXPECT_THAT(LogLines(), ::testing::IsEmpty());
    ExpectAllReleased(native);
  }
}

TEST_F(DisplayPeakTest, EachFailingStepLogsItsLineAndReleasesWhatItHeld) {
  struct Case {
    const char* step;
    // A function and not a stored reference, because every row creates a new swap chain and
    // output; the switch can only be looked up once they exist.
    sim::FailSwitch& (*fail)(sim::DxgiSwapChain*);
    const char* line;
  };
  // The rows follow the order of the calls. The later the failing step, the more references have
  // been taken by then, so each row checks a different amount of cleanup.
  const Case cases[] = {
      {"query IDXGISwapChain4", [](sim::DxgiSwapChain* s) -> sim::FailSwitch& { return s->query_swapchain4; },
       "1 GetDirectXOutputDesc1(Failed to get native swap chain)"},
      {"GetContainingOutput",
       [](sim::DxgiSwapChain* s) -> sim::FailSwitch& { return s->get_containing_output; },
       "1 GetDirectXOutputDesc1(Failed to get containing output)"},
      {"query IDXGIOutput6",
       [](sim::DxgiSwapChain* s) -> sim::FailSwitch& { return s->output()->query_output6; },
       "1 GetDirectXOutputDesc1(Failed to query output6)"},
      {"GetDesc1", [](sim::DxgiSwapChain* s) -> sim::FailSwitch& { return s->output()->get_desc1; },
       "1 GetDirectXOutputDesc1(Failed to get output desc)"},
  };
  for (const Case& c : cases) {
    sim::StartProcess();
    sim::Swapchain* swapchain = MakeSwapchain(device_api::d3d11);
    sim::DxgiSwapChain* native = Dxgi::Get().SwapChainOf(swapchain);
    c.fail(native).Arm();

    // GetPeakNits passes the failure on as an empty result and adds no line of its own, so the one
    // line from GetDirectXOutputDesc1 is all that is logged.
    EXPECT_EQ(GetPeakNits(swapchain), std::nullopt) << c.step;
    EXPECT_THAT(LogLines(), ::testing::ElementsAre(c.line)) << c.step;
    ExpectAllReleased(native);

    // The switch fired once; the next read goes through.
    sim::Host::Get().ClearTrace();
    // No row sets a luminance or colour space, so 1000 is the simulated output's default, and its
    // default colour space counts as HDR.
    EXPECT_EQ(GetPeakNits(swapchain), 1000.0f) << c.step;
    ExpectAllReleased(native);
  }
}

// A zero native handle and a null swap chain end with the same line as a failed query. The null
// case shows that the pointer is checked before its device is asked for the API.
TEST_F(DisplayPeakTest, MissingNativeSwapChainIsRefusedAsTheFirstStep) {
  sim::Swapchain* swapchain = MakeSwapchain(device_api::d3d11);
  sim::DxgiSwapChain* native = Dxgi::Get().SwapChainOf(swapchain);
  swapchain->set_native(0);
  EXPECT_EQ(GetPeakNits(swapchain), std::nullopt);
  EXPECT_EQ(GetPeakNits(nullptr), std::nullopt);
  EXPECT_THAT(LogLines(), ::testing::ElementsAre("1 GetDirectXOutputDesc1(Failed to get native swap chain)",
                                                 "1 GetDirectXOutputDesc1(Failed to get native swap chain)"));
  EXPECT_EQ(native->refs(), 1);
}

}  // namespace
}  // namespace talvex
