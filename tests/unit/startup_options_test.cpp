// The options that the first process attach sets, and the proxy-shader map it fills.
#include <gtest/gtest.h>

#include "dxbc/dxbc.h"
#include "mods/shader/shader.h"
#include "mods/swapchain/swapchain.h"
#include "sim/process/simulation.h"
#include "utils/device_proxy/device_proxy.h"

TALVEX_DLL_ENTRY BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

namespace talvex {
namespace {

using reshade::api::color_space;
using reshade::api::device_api;
using reshade::api::format;

// Runs once in this executable: the start-up guard lives as long as the module does.
TEST(StartupOptions, FirstAttachSetsEveryOptionAndExactlyTwoProxyEntries) {
  EXPECT_FALSE(mods::shader::runtime_replacement_only);
  EXPECT_EQ(mods::shader::injection_cbuffer_register, -1);
  EXPECT_EQ(mods::swapchain::target_format, format::r16g16b16a16_float);
  EXPECT_EQ(mods::swapchain::target_color_space, color_space::extended_srgb_linear);
  EXPECT_EQ(utils::device_proxy::target_format, format::unknown);

  sim::StartProcess();
  // Whatever the map held before is gone.
  mods::swapchain::swap_chain_proxy_shaders[device_api::opengl] = {};
  mods::swapchain::swap_chain_proxy_shaders[device_api::vulkan] = {};
  auto self = reinterpret_cast<HINSTANCE>(sim::Process::Get().AddModule("self.dll", {}));
  ASSERT_EQ(DllMain(self, DLL_PROCESS_ATTACH, nullptr), TRUE);

  EXPECT_TRUE(mods::shader::runtime_replacement_only);
  EXPECT_EQ(mods::shader::injection_register_space, 50u);
  EXPECT_EQ(mods::shader::injection_cbuffer_register, 13);
  EXPECT_TRUE(mods::shader::inject_beside_push_constants);
  EXPECT_TRUE(mods::swapchain::use_resource_cloning);
  EXPECT_EQ(mods::swapchain::swap_chain_proxy_cbuffer_slot, 13);
  EXPECT_EQ(mods::swapchain::swap_chain_proxy_register_space, 50);
  EXPECT_EQ(mods::swapchain::target_format, format::r10g10b10a2_unorm);
  EXPECT_EQ(mods::swapchain::target_color_space, color_space::hdr10_st2084);
  EXPECT_EQ(utils::device_proxy::target_format, format::r10g10b10a2_unorm);
  EXPECT_EQ(utils::device_proxy::target_color_space, color_space::hdr10_st2084);
  const auto& proxies = mods::swapchain::swap_chain_proxy_shaders;
  EXPECT_EQ(proxies.size(), 2u);
  EXPECT_EQ(proxies.count(device_api::d3d11), 1u);
  EXPECT_EQ(proxies.count(device_api::d3d12), 1u);
  // Each entry carries the embedded proxy shaders of its API's shader model.
  const struct {
    device_api api;
    const char* vertex_model;
    const char* pixel_model;
  } models[] = {{device_api::d3d11, "vs_5_0", "ps_5_0"}, {device_api::d3d12, "vs_5_1", "ps_5_1"}};
  for (const auto& m : models) {
    const auto it = proxies.find(m.api);
    ASSERT_NE(it, proxies.end());
    std::string error;
    const auto vs = dxbc::Inspect(it->second.vertex_shader, &error);
    ASSERT_TRUE(vs) << error;
    EXPECT_EQ(vs->Model(), m.vertex_model);
    const auto ps = dxbc::Inspect(it->second.pixel_shader, &error);
    ASSERT_TRUE(ps) << error;
    EXPECT_EQ(ps->Model(), m.pixel_model);
  }

  // A second attach in the same load does not run the option block again.
  mods::swapchain::swap_chain_proxy_shaders[device_api::opengl] = {};
  ASSERT_EQ(DllMain(self, DLL_PROCESS_ATTACH, nullptr), TRUE);
  EXPECT_EQ(proxies.size(), 3u);

  EXPECT_EQ(DllMain(self, DLL_PROCESS_DETACH, nullptr), TRUE);
  EXPECT_EQ(DllMain(self, DLL_PROCESS_DETACH, nullptr), TRUE);
  sim::Process::Get().Reset();
}

}  // namespace
}  // namespace talvex
