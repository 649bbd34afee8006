// The portable host objects in the Windows test host: the events reach the loaded add-on and
// the records and call texts are those of the Linux host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/host/devices.h"
#include "sim/process/dxgi.h"

namespace {

using namespace reshade::api;
using reshade::addon_event;
using talvex::sim::Devices;
using talvex::sim::Dxgi;
using talvex::sim::Host;
using ::testing::ElementsAre;

std::vector<std::string> events;

void OnInitSwapchain(swapchain* s, bool resize) {
  events.push_back("init_swapchain " + std::to_string(s->get_back_buffer_count()) +
                   (resize ? " resize" : ""));
}
void OnDestroySwapchain(swapchain*, bool resize) {
  events.push_back(std::string("destroy_swapchain") + (resize ? " resize" : ""));
}

TEST(WindowsDevices, SwapchainEventsReachTheAddonAndCallsRecordAsOnLinux) {
  Host::Get().Reset();
  Devices::Reset();
  Dxgi::Get().Reset();
  events.clear();
  HMODULE m = LoadLibraryW(L"talvex-duskmere.addon64");
  ASSERT_NE(m, nullptr);
  Host::RegisterEvent(addon_event::init_swapchain, reinterpret_cast<void*>(&OnInitSwapchain));
  Host::RegisterEvent(addon_event::destroy_swapchain, reinterpret_cast<void*>(&OnDestroySwapchain));

  talvex::sim::Device* device = Devices::CreateDevice(device_api::d3d11);
  talvex::sim::CommandQueue* queue = Devices::CreateCommandQueue(device);
  talvex::sim::Swapchain* swapchain = Devices::CreateSwapchain(
      device, Devices::DefaultSwapchainDesc(1920, 1080), reinterpret_cast<void*>(0x10));
  // The native object is the simulated DXGI swap chain, as on Linux.
  talvex::sim::DxgiSwapChain* native = Dxgi::Get().SwapChainOf(swapchain);
  ASSERT_NE(native, nullptr);
  Devices::Present(queue, swapchain);
  Devices::ResizeSwapchain(swapchain, 1280, 720);
  queue->immediate()->bind_pipeline(pipeline_stage::pixel_shader, {0x1234});
  queue->immediate()->draw(3, 1, 0, 0);
  EXPECT_THAT(queue->immediate()->Calls(),
              ElementsAre("bind_pipeline(0x80, 0x0000000000001234)", "draw(3, 1, 0, 0)"));
  Devices::DestroyDevice(device);
  EXPECT_EQ(native->refs(), 0);  // the host let go of it with its swap chain
  EXPECT_EQ(native->over_releases(), 0);

  EXPECT_THAT(events, ElementsAre("init_swapchain 2", "destroy_swapchain resize", "init_swapchain 2 resize",
                                  "destroy_swapchain"));
  ASSERT_TRUE(FreeLibrary(m));
}

}  // namespace
