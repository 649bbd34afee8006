// The device proxy's present path on the stand-in graphics DLLs: the proxy device and swap
// chain and every way their making stops, the shared pairs with their staging textures, the
// copy into them, the TEST streak and the recoveries by resize, and what the destroy handlers
// release. Run on the module's objects linked into this test; each test is a process of its
// own, as the loaded graphics entry points and the fatal flag are the process's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "mods/swapchain/swapchain.h"
#include "sim/host/devices.h"
#include "sim/process/dxgi.h"
#include "sim/process/graphics_dlls.h"
#include "sim/process/simulation.h"
#include "utils/device_proxy/device_proxy.h"
#include "utils/device_upgrade/device_upgrade.h"

namespace talvex::utils::device_proxy {
namespace {

using namespace reshade::api;
using sim::Devices;
using sim::GraphicsDlls;
using sim::Host;
using sim::Process;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const HWND kWindow = reinterpret_cast<HWND>(0x1000);
const HWND kNoWindow = reinterpret_cast<HWND>(0x2000);
constexpr HRESULT kInvalidCall = static_cast<HRESULT>(0x887A0001u);
// Stands for shader code: the simulated devices take any bytes.
const std::byte kCode[4] = {};

// The proxy's lines after its attach lines, as "LEVEL TEXT".
std::vector<std::string> Lines() {
  std::vector<std::string> lines;
  for (const sim::LogEntry& e : Host::Get().Logs())
    if (e.text.rfind("utils::device_proxy::", 0) == 0) lines.push_back(std::to_string(e.level) + " " + e.text);
  return lines;
}
// The trace's dxgi lines of the swap chains a module made, without the object.
std::vector<std::string> DxgiCalls(const std::string& method) {
  std::vector<std::string> calls;
  for (const std::string& line : Host::Get().Trace()) {
    if (line.rfind("dxgi\t", 0) != 0) continue;
    const std::string call = line.substr(line.find('\t', 5) + 1);
    if (call.rfind(method, 0) == 0) calls.push_back(call);
  }
  return calls;
}

std::string Hex(uint64_t handle) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%016llx", static_cast<unsigned long long>(handle));
  return text;
}

template <class T>
void Set(T& field, T value) {
  std::atomic_ref<T>(field).store(value);
}

class DeviceProxyPresentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::StartProcess();
    Process::Get().AddWindow(kWindow, {});
    Devices::SetTracing(true);
    mods::swapchain::swap_chain_proxy_shaders[device_api::d3d11] = {kCode, kCode};
    mods::swapchain::swap_chain_proxy_shaders[device_api::d3d9] = {kCode, kCode};
  }
  void TearDown() override {
    if (game != nullptr) Devices::DestroyDevice(game);
    EXPECT_THAT(GraphicsDlls::Get().Leaks(), IsEmpty());
    mods::swapchain::Attach(DLL_PROCESS_DETACH, nullptr);
    if (Payload() != nullptr) *Payload() = DeviceProxyPayload{};
    if (device_upgrade::Payload() != nullptr) *device_upgrade::Payload() = device_upgrade::DeviceUpgradePayload{};
    mods::swapchain::use_device_proxy = false;
    mods::swapchain::use_resource_cloning = false;
    mods::swapchain::swap_chain_proxy_shaders.clear();
    target_format = format::unknown;
    target_color_space = color_space::unknown;
    Devices::SetTracing(false);
    sim::StartProcess();
  }
  // The stand-in DLLs, then the swap-chain mod with the proxy switched on (its settings taken).
  void SwitchOn(const std::set<std::string>& without = {}) {
    GraphicsDlls::Get().Install(without);
    mods::swapchain::use_device_proxy = true;
    target_format = format::r10g10b10a2_unorm;
    target_color_space = color_space::hdr10_st2084;
    mods::swapchain::Attach(DLL_PROCESS_ATTACH, nullptr);
    Set(Payload()->dirty, uint8_t{0});
  }
  void StartGame(device_api api = device_api::d3d11, HWND window = kWindow) {
    game = Devices::CreateDevice(api);
    queue = Devices::CreateCommandQueue(game);
    chain = Devices::CreateSwapchain(game, Devices::DefaultSwapchainDesc(8, 8), window);
    ASSERT_NE(chain, nullptr);
  }
  void Present(int times = 1) {
    for (int i = 0; i < times; ++i) Devices::Present(queue, chain);
  }
  void EndGame() {
    Devices::DestroyDevice(game);
    game = nullptr;
  }
  // The proxy's swap chain as DXGI sees it.
  sim::DxgiSwapChain* ProxyChain() {
    const auto chains = GraphicsDlls::Get().SwapChains();
    return chains.empty() ? nullptr : chains.back();
  }
  sim::Device* Proxy() { return static_cast<sim::Device*>(ProxyHostDevice()); }
  // Resources of `d` made shared (created or opened with a handle).
  static size_t SharedResources(sim::Device* d) {
    size_t n = 0;
    for (const auto& [handle, record] : d->Resources()) n += record.shared ? 1 : 0;
    return n;
  }
  // The proxy swap chain's presents that reached the host (TEST presents do not).
  int ProxyPresents() const { return proxy_presents; }
  void CountProxyPresents() {
    Devices::WatchPresents([this](sim::Swapchain* s) {
      if (static_cast<swapchain*>(s) == ProxyHostSwapchain()) ++proxy_presents;
    });
  }

  sim::Device* game = nullptr;
  sim::CommandQueue* queue = nullptr;
  sim::Swapchain* chain = nullptr;
  int proxy_presents = 0;
};

TEST_F(DeviceProxyPresentTest, EachPresentGoesThroughOneSharedPairAndStagingTexturePerBackBuffer) {
  SwitchOn();
  StartGame();
  CountProxyPresents();
  Present(4);
  ASSERT_NE(Proxy(), nullptr);
  EXPECT_EQ(Proxy()->get_api(), device_api::d3d11);
  EXPECT_EQ(Payload()->proxy_device, reinterpret_cast<uintptr_t>(ProxyHostDevice()));
  EXPECT_EQ(Payload()->native_device, Proxy()->get_native());
  EXPECT_EQ(ProxyPresents(), 4);
  // One device and one swap chain, made at the first present with what the store asks.
  EXPECT_EQ(GraphicsDlls::Get().SwapChains().size(), 1u);
  DXGI_SWAP_CHAIN_DESC1 desc{};
  ASSERT_EQ(ProxyChain()->GetDesc1(&desc), S_OK);
  EXPECT_EQ(desc.Width, 8u);
  EXPECT_EQ(desc.Format, DXGI_FORMAT_R10G10B10A2_UNORM);
  EXPECT_EQ(desc.BufferCount, 2u);
  EXPECT_EQ(desc.SwapEffect, DXGI_SWAP_EFFECT_FLIP_DISCARD);
  EXPECT_EQ(desc.Flags, DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING);
  EXPECT_THAT(ProxyChain()->color_spaces(), ElementsAre(DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020));
  // The first present is tested, then each presents with tearing allowed.
  EXPECT_THAT(DxgiCalls("Present"), ElementsAre("Present(0, 0x1)\t0x0", "Present(0, 0x200)\t0x0",
                                                "Present(0, 0x200)\t0x0", "Present(0, 0x200)\t0x0",
                                                "Present(0, 0x200)\t0x0"));
  // Two back buffers: two pairs, each with its staging texture, made once.
  const std::vector<SharedResourcePair> pairs = SharedPairs();
  ASSERT_EQ(pairs.size(), 2u);
  for (const SharedResourcePair& p : pairs) {
    EXPECT_NE(p.staging.handle, 0u);
    EXPECT_NE(p.handle, nullptr);
    EXPECT_EQ(p.host_device, static_cast<device*>(game));
  }
  EXPECT_EQ(SharedResources(game), 2u);
  EXPECT_EQ(SharedResources(Proxy()), 2u);
  // Each present copied the clone into the pair's game side, and that side's twin into staging.
  size_t to_shared = 0;
  for (const std::string& call : queue->immediate()->Calls())
    for (const SharedResourcePair& p : pairs)
      to_shared += call == "copy_resource(" + Hex(p.source.handle) + ", " + Hex(p.host.handle) + ")";
  EXPECT_EQ(to_shared, 4u);
  EXPECT_THAT(Lines(), IsEmpty());

  // The swap chain going takes the pairs, their staging textures and the proxy swap chain.
  Devices::DestroySwapchain(chain);
  chain = nullptr;
  EXPECT_THAT(SharedPairs(), IsEmpty());
  EXPECT_EQ(SharedResources(game), 0u);
  EXPECT_EQ(SharedResources(Proxy()), 0u);
  EXPECT_THAT(Proxy()->AddonObjects(), IsEmpty());
  EXPECT_THAT(DxgiCalls("SetFullscreenState"), ElementsAre("SetFullscreenState(0)\t0x0"));
  EXPECT_TRUE(GraphicsDlls::Get().SwapChains().empty());
  // The game device going releases the proxy device, whose destroy_device the host raises.
  EndGame();
  EXPECT_EQ(ProxyHostDevice(), nullptr);
  EXPECT_EQ(ServedDevice(), nullptr);
  EXPECT_EQ(Payload()->proxy_device, 0u);
  EXPECT_THAT(Lines(), ElementsAre("3 utils::device_proxy::OnDestroyDevice(Proxy device destroyed.)"));
}

}  // namespace
}  // namespace talvex::utils::device_proxy
