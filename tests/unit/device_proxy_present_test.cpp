// The device proxy's present path on the stand-in graphics DLLs: the proxy device and swap
// chain and every way their making stops, the shared pairs with their staging textures, the
// copy into them, the TEST streak and the recoveries by resize, and what the destroy handlers
// release. Run on the module's objects linked into this test; each test is a process of its
// own, as the loaded graphics entry points and the fatal flag are the process's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "mods/swapchain/swapchain.h"
#include "sim/host/devices.h"
#include "sim/host/trace_text.h"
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

template <class T>
void Set(T& field, T value) {
  std::atomic_ref<T>(field).store(value);
}

class DeviceProxyPresentTest : public ::testing::Test {
 public:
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
      to_shared += call == "copy_resource(" + sim::Hex(p.source.handle, 16) + ", " + sim::Hex(p.host.handle, 16) + ")";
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

// One way the making of the proxy stops, and what it logs.
struct MakingCase {
  const char* name;
  std::set<std::string> without;                         // stand-ins left out
  std::function<void(DeviceProxyPresentTest&)> arrange;  // after the switch-on
  HWND window;
  bool proxy;        // GetDeviceProxy gives the proxy device
  const char* line;  // the line logged, or none
  bool device_made;  // D3D11CreateDevice was called
};

class GetDeviceProxyTest : public DeviceProxyPresentTest, public ::testing::WithParamInterface<MakingCase> {};

TEST_P(GetDeviceProxyTest, StopsWithItsLineWhereItLacksWhatTheNextStepNeeds) {
  const MakingCase& c = GetParam();
  SwitchOn(c.without);
  if (c.arrange) c.arrange(*this);
  device* proxy = GetDeviceProxy(c.window, 8, 8);
  EXPECT_EQ(proxy != nullptr, c.proxy);
  if (c.proxy) {
    EXPECT_EQ(proxy, ProxyHostDevice());
  }
  std::vector<std::string> lines = Lines();
  if (c.line == nullptr)
    EXPECT_THAT(lines, IsEmpty());
  else
    EXPECT_THAT(lines, ElementsAre(c.line));
  bool called = false;
  for (const std::string& line : Host::Get().Trace()) called |= line.rfind("call\tD3D11CreateDevice(", 0) == 0;
  EXPECT_EQ(called, c.device_made);
  // The device stays for the next call: only the fatal case makes no second one.
  if (ProxyHostDevice() != nullptr) Devices::DestroyDevice(Proxy());
}

const MakingCase kMakingCases[] = {
    {"Whole", {}, nullptr, kWindow, true, nullptr, true},
    {"ExportMissing", {"D3D12CreateDevice"}, nullptr, kWindow, false, nullptr, false},
    {"DllMissing", {"d3d11.dll"}, nullptr, kWindow, false, nullptr, false},
    {"DeviceFails",
     {},
     [](DeviceProxyPresentTest&) { GraphicsDlls::Get().create_device.Arm(); },
     kWindow,
     false,
     "1 utils::device_proxy::GetDeviceProxy(D3D11CreateDevice failed: hr=0x80004005)",
     true},
    {"DeviceNotReported",
     {},
     [](DeviceProxyPresentTest&) { GraphicsDlls::Get().report_device.store(false); },
     kWindow,
     false,
     "1 utils::device_proxy::GetDeviceProxy(D3D11CreateDevice succeeded but Reshade device is null)",
     true},
    {"WindowGone",
     {},
     nullptr,
     kNoWindow,
     false,
     "2 utils::device_proxy::GetDeviceProxy(abort: invalid hwnd, hwnd=0x0000000000002000)",
     true},
    {"EmptyClientArea",
     {},
     [](DeviceProxyPresentTest&) {
       sim::WindowInfo w;
       w.client = std::make_pair(LONG{0}, LONG{8});
       Process::Get().AddWindow(kWindow, w);
     },
     kWindow,
     false,
     "2 utils::device_proxy::GetDeviceProxy(abort: zero client size, hwnd=0x0000000000001000, rect=0,0,0,8)",
     true},
    {"NoFactory",
     {},
     [](DeviceProxyPresentTest&) { GraphicsDlls::Get().create_factory.Arm(); },
     kWindow,
     false,
     "1 utils::device_proxy::GetDeviceProxy(CreateDXGIFactory1 failed)",
     true},
    {"NoSwapChain",
     {},
     [](DeviceProxyPresentTest&) { GraphicsDlls::Get().create_swapchain.Arm(); },
     kWindow,
     false,
     "1 utils::device_proxy::GetDeviceProxy(CreateSwapChainForHwnd failed: hr=0x887a0001, hwnd=0x0000000000001000, "
     "size=8x8, format=24, swap_effect=4, flags=0x800, windowed=1, rect=0,0,1280,720)",
     true},
    {"NoAssociation",
     {},
     [](DeviceProxyPresentTest&) { GraphicsDlls::Get().make_window_association.Arm(); },
     kWindow,
     true,
     "1 utils::device_proxy::GetDeviceProxy(MakeWindowAssociation failed)",
     true},
    {"NoColourSpace",
     {},
     [](DeviceProxyPresentTest&) { GraphicsDlls::Get().set_color_space.Arm(); },
     kWindow,
     true,
     "2 utils::device_proxy::GetDeviceProxy(SetColorSpace1 failed: hr=0x80004005, color_space=12)",
     true},
};
INSTANTIATE_TEST_SUITE_P(Cases, GetDeviceProxyTest, ::testing::ValuesIn(kMakingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceProxyPresentTest, ADeviceTheHostDoesNotReportIsFatalForTheProcess) {
  SwitchOn();
  GraphicsDlls::Get().report_device.store(false);
  EXPECT_EQ(GetDeviceProxy(kWindow, 8, 8), nullptr);
  EXPECT_TRUE(Fatal());
  // Released, and never made again.
  EXPECT_THAT(GraphicsDlls::Get().Leaks(), IsEmpty());
  GraphicsDlls::Get().report_device.store(true);
  Host::Get().ClearTrace();
  EXPECT_EQ(GetDeviceProxy(kWindow, 8, 8), nullptr);
  for (const std::string& line : Host::Get().Trace()) EXPECT_THAT(line, Not(HasSubstr("D3D11CreateDevice")));
}

TEST_F(DeviceProxyPresentTest, WithoutTearingThePresentsHaveNoFlagsAndNoTest) {
  SwitchOn();
  GraphicsDlls::Get().tearing.store(false);
  StartGame();
  Present(2);
  DXGI_SWAP_CHAIN_DESC1 desc{};
  ASSERT_EQ(ProxyChain()->GetDesc1(&desc), S_OK);
  EXPECT_EQ(desc.Flags, 0u);
  EXPECT_THAT(DxgiCalls("Present"), ElementsAre("Present(0, 0x0)\t0x0", "Present(0, 0x0)\t0x0"));
}

// What a present does when a part of the handoff cannot be made.
struct HandoffCase {
  const char* name;
  device_api api;
  std::function<void(DeviceProxyPresentTest&)> arrange;  // once the proxy exists
  std::vector<std::string> lines;
  bool fallback;       // presents are deferred from now on
  bool proxy_cleared;  // mods::swapchain::use_device_proxy cleared
};

class HandoffTest : public DeviceProxyPresentTest, public ::testing::WithParamInterface<HandoffCase> {};

TEST_P(HandoffTest, AFailedPartIsLoggedAndDecidesWhetherThePresentsFallBack) {
  const HandoffCase& c = GetParam();
  SwitchOn();
  StartGame(c.api);
  ASSERT_NE(GetDeviceProxy(kWindow, 8, 8), nullptr);
  c.arrange(*this);
  Present();
  std::vector<std::string> lines = Lines();
  for (std::string& line : lines) {
    // Handles are the run's own.
    for (size_t at = line.find("0x0000"); at != std::string::npos; at = line.find("0x0000", at + 1))
      line.replace(at, 18, "H");
  }
  EXPECT_EQ(lines, c.lines);
  EXPECT_EQ(Payload()->fallback, c.fallback ? 1 : 0);
  EXPECT_EQ(Payload()->dirty, c.fallback ? 1 : 0);
  EXPECT_EQ(mods::swapchain::use_device_proxy, !c.proxy_cleared);
  EXPECT_TRUE(DxgiCalls("Present(0, 0x200)").empty() == c.fallback);
}

const HandoffCase kHandoffCases[] = {
    {"NoClone",
     device_api::d3d11,
     [](DeviceProxyPresentTest& t) { t.game->failures().create_resource.Arm(); },
     {"1 utils::device_proxy::OnPresent(clone creation failed, backbuffer=H)"},
     true,
     false},
    {"NoProxySide",
     device_api::d3d11,
     [](DeviceProxyPresentTest& t) { t.Proxy()->failures().create_resource.Arm(); },
     {"1 utils::device_proxy::GetProxySharedResourcePair(create proxy shared resource failed: resource=H, "
      "host_api=0xb000, proxy_api=0xb000, format=10, usage=0xcc4, initial_state=0x80000000)",
      "1 utils::device_proxy::OnPresent(shared intermediate creation failed; disabling proxy creation retries)"},
     true,
     true},
    {"NoHostSide",
     device_api::d3d11,
     // The clone is the game device's first creation, the opened twin its second.
     [](DeviceProxyPresentTest& t) { t.game->failures().create_resource.Arm(1, 1); },
     {"1 utils::device_proxy::GetProxySharedResourcePair(create host shared resource failed: resource=H, "
      "initial_state=0x80000000, proxy_handle=H, host_handle=H)",
      "1 utils::device_proxy::OnPresent(shared intermediate creation failed; disabling proxy creation retries)"},
     true,
     true},
    {"NoStaging",
     device_api::d3d11,
     // The proxy's shared side is its first creation, the staging texture its second.
     [](DeviceProxyPresentTest& t) { t.Proxy()->failures().create_resource.Arm(1, 1); },
     {"1 utils::device_proxy::OnPresentForProxyDevice(strict failure: create proxy staging resource failed, "
      "size=8x8, format=10)"},
     false,
     false},
    {"ProxySideEmpty",
     device_api::d3d11,
     [](DeviceProxyPresentTest& t) { t.Proxy()->failures().create_resource_empty.Arm(); },
     {"1 utils::device_proxy::GetProxySharedResourcePair(create proxy shared resource returned invalid "
      "resource/handle)",
      "1 utils::device_proxy::OnPresent(shared intermediate creation failed; disabling proxy creation retries)"},
     true,
     true},
    {"HostSideEmpty",
     device_api::d3d11,
     [](DeviceProxyPresentTest& t) { t.game->failures().create_resource_empty.Arm(1, 1); },
     {"1 utils::device_proxy::GetProxySharedResourcePair(create host shared resource returned invalid resource)",
      "1 utils::device_proxy::OnPresent(shared intermediate creation failed; disabling proxy creation retries)"},
     true,
     true},
    {"StagingEmpty",
     device_api::d3d11,
     [](DeviceProxyPresentTest& t) { t.Proxy()->failures().create_resource_empty.Arm(1, 1); },
     {"1 utils::device_proxy::OnPresentForProxyDevice(strict failure: proxy staging resource handle is null)"},
     false,
     false},
    {"NoStretchRect",
     device_api::d3d9,
     [](DeviceProxyPresentTest&) { GraphicsDlls::Get().stretch_rect.Arm(); },
     {"1 utils::device_proxy::OnPresent(copy handoff->host_shared StretchRect failed: hr=0x8876086c, src=H, "
      "dst=H)"},
     false,
     false},
};
INSTANTIATE_TEST_SUITE_P(Cases, HandoffTest, ::testing::ValuesIn(kHandoffCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceProxyPresentTest, OnDirect3D9TheCloneReachesTheSharedTextureByStretchRect) {
  SwitchOn();
  StartGame(device_api::d3d9);
  Present();
  const std::vector<SharedResourcePair> pairs = SharedPairs();
  ASSERT_EQ(pairs.size(), 1u);
  const std::string stretch = "native StretchRect(" + sim::Hex(pairs[0].source.handle, 16) + ", null, " +
                              sim::Hex(pairs[0].host.handle, 16) + ", null, 0)\t0x0";
  bool stretched = false;
  for (const std::string& line : Host::Get().Trace()) stretched |= line.find(stretch) != std::string::npos;
  EXPECT_TRUE(stretched);
  // No resource copy of its own on the game's queue.
  for (const std::string& call : queue->immediate()->Calls())
    EXPECT_THAT(call, Not(HasSubstr(sim::Hex(pairs[0].host.handle, 16))));
}

TEST_F(DeviceProxyPresentTest, SharedHandlesOpenOnlyWhatACreationGaveOut) {
  sim::Device* a = Devices::CreateDevice(device_api::d3d11);
  sim::Device* b = Devices::CreateDevice(device_api::d3d11);
  reshade::api::resource_desc desc{};
  desc.type = resource_type::texture_2d;
  desc.texture = {8, 8, 1, 1, format::r8g8b8a8_unorm, 1};
  reshade::api::resource made{0}, opened{0};
  void* handle = nullptr;
  ASSERT_TRUE(a->create_resource(desc, nullptr, resource_usage::general, &made, &handle));
  ASSERT_NE(handle, nullptr);
  void* same = handle;
  EXPECT_TRUE(b->create_resource(desc, nullptr, resource_usage::general, &opened, &same));
  b->destroy_resource(opened);
  // A handle no creation gave out, and one whose resource went, open nothing.
  void* unknown = reinterpret_cast<void*>(uintptr_t{0x1234});
  EXPECT_FALSE(b->create_resource(desc, nullptr, resource_usage::general, &opened, &unknown));
  a->destroy_resource(made);
  same = handle;
  EXPECT_FALSE(b->create_resource(desc, nullptr, resource_usage::general, &opened, &same));
  EXPECT_THAT(b->Errors(), ElementsAre("create_resource: unknown shared handle 0x0000000000001234",
                                       "create_resource: unknown shared handle " + sim::Hex(made.handle, 16)));
  Devices::DestroyDevice(b);
  Devices::DestroyDevice(a);
}

TEST_F(DeviceProxyPresentTest, TestFailuresSkipFramesUntilTheFourthSchedulesAResize) {
  SwitchOn();
  StartGame();
  CountProxyPresents();
  GraphicsDlls::Get().QueuePresentResults({E_FAIL, E_FAIL, E_FAIL});
  Present(3);
  EXPECT_EQ(ProxyPresents(), 0);  // below four the frame is skipped
  EXPECT_THAT(Lines(), ElementsAre("2 utils::device_proxy::OnPresent(Proxy Present TEST failed: hr=0x80004005, "
                                   "flags=0x1, streak=1)"));
  GraphicsDlls::Get().QueuePresentResults({E_FAIL});
  Present();
  EXPECT_EQ(ProxyPresents(), 1);  // the fourth presents, with a resize scheduled
  EXPECT_THAT(Lines(), ElementsAre("2 utils::device_proxy::OnPresent(Proxy Present TEST failed: hr=0x80004005, "
                                   "flags=0x1, streak=1)",
                                   "2 utils::device_proxy::OnPresent(Proxy Present TEST failed: hr=0x80004005, "
                                   "flags=0x1, streak=4)",
                                   "2 utils::device_proxy::OnPresent(promoting TEST failure to resize recovery)"));
  EXPECT_TRUE(DxgiCalls("ResizeBuffers").empty());
  Present();  // resized, and no longer tested
  EXPECT_THAT(DxgiCalls("ResizeBuffers"), ElementsAre("ResizeBuffers(2, 8, 8, 24, 0x800)\t0x0"));
  EXPECT_EQ(DxgiCalls("Present(0, 0x1)").size(), 4u);
  EXPECT_EQ(ProxyPresents(), 2);
}

TEST_F(DeviceProxyPresentTest, ASuccessfulTestEndsTheStreakAndTheTests) {
  SwitchOn();
  StartGame();
  GraphicsDlls::Get().QueuePresentResults({E_FAIL, E_FAIL});
  Present(3);  // two failed tests, then one that passes
  Present(3);
  EXPECT_EQ(DxgiCalls("Present(0, 0x1)").size(), 3u);
  EXPECT_EQ(DxgiCalls("Present(0, 0x200)").size(), 4u);
  EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(DeviceProxyPresentTest, TwoInvalidCallsInARowScheduleAResizeAndATest) {
  SwitchOn();
  StartGame();
  // The first present's test passes; then an invalid call, a success, and two in a row.
  GraphicsDlls::Get().QueuePresentResults({S_OK, kInvalidCall, S_OK, kInvalidCall, kInvalidCall});
  Present(4);
  const std::string failed = "1 utils::device_proxy::OnPresent(Proxy Present failed: hr=0x887a0001, flags=0x200)";
  EXPECT_THAT(Lines(), ElementsAre(failed, failed,
                                   "2 utils::device_proxy::OnPresent(schedule resize recovery after invalid-call)",
                                   failed));
  const reshade::api::resource before = ProxyHostSwapchain()->get_back_buffer(0);
  Present();
  EXPECT_THAT(DxgiCalls("ResizeBuffers"), ElementsAre("ResizeBuffers(2, 8, 8, 24, 0x800)\t0x0"));
  EXPECT_NE(ProxyHostSwapchain()->get_back_buffer(0).handle, before.handle);
  EXPECT_EQ(DxgiCalls("Present(0, 0x1)").size(), 2u);  // tested again
}

TEST_F(DeviceProxyPresentTest, AResizeOfAFullscreenProxyRestartsItsPresents) {
  SwitchOn();
  StartGame();
  GraphicsDlls::Get().QueuePresentResults({S_OK, kInvalidCall, kInvalidCall});
  Present(2);
  ProxyChain()->set_system_fullscreen(true);
  Present();
  EXPECT_THAT(DxgiCalls("ResizeBuffers"), ElementsAre("ResizeBuffers(2, 8, 8, 24, 0x800)\t0x0"));
  EXPECT_THAT(DxgiCalls("Present(0, 0x4)"), ElementsAre("Present(0, 0x4)\t0x0"));
}

TEST_F(DeviceProxyPresentTest, ResizeFailuresAreLoggedAndTheProxyStillPresents) {
  SwitchOn();
  StartGame();
  const struct {
    std::function<void(sim::DxgiSwapChain*)> arrange;
    const char* line;
  } cases[] = {
      {[](sim::DxgiSwapChain* c) { c->get_desc1.Arm(); },
       "2 utils::device_proxy::OnPresent(GetDesc1 before resize failed: hr=0x80004005)"},
      {[](sim::DxgiSwapChain* c) { c->resize_buffers.Arm(); },
       "2 utils::device_proxy::OnPresent(ResizeBuffers failed: hr=0x887a0001)"},
  };
  Present();
  for (const auto& c : cases) {
    GraphicsDlls::Get().QueuePresentResults({kInvalidCall, kInvalidCall});
    Present(2);
    c.arrange(ProxyChain());
    const size_t before = DxgiCalls("Present(0, 0x200)").size();
    const size_t logged = Lines().size();
    Present();
    std::vector<std::string> lines = Lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(logged));
    EXPECT_THAT(lines, ElementsAre(c.line));
    EXPECT_EQ(DxgiCalls("Present(0, 0x200)").size(), before + 1);
  }
}

TEST_F(DeviceProxyPresentTest, AResizedGameSwapChainGetsANewProxySwapChainOfItsSize) {
  SwitchOn();
  StartGame();
  Present();
  Devices::ResizeSwapchain(chain, 16, 12);
  EXPECT_TRUE(GraphicsDlls::Get().SwapChains().empty());  // released with the old buffers
  EXPECT_THAT(SharedPairs(), IsEmpty());
  Present();
  DXGI_SWAP_CHAIN_DESC1 desc{};
  ASSERT_EQ(ProxyChain()->GetDesc1(&desc), S_OK);
  EXPECT_EQ(desc.Width, 16u);
  EXPECT_EQ(desc.Height, 12u);
  ASSERT_EQ(SharedPairs().size(), 1u);
}

TEST_F(DeviceProxyPresentTest, AFailedLeaveOfFullscreenIsLoggedAndTheSwapChainStillReleased) {
  SwitchOn();
  StartGame();
  Present();
  ProxyChain()->set_fullscreen_state.Arm();
  ReleaseProxySwapChain();
  EXPECT_THAT(Lines(), ElementsAre("2 utils::device_proxy::ReleaseProxySwapChain(SetFullscreenState(false) failed: "
                                   "hr=0x887a0001)"));
  EXPECT_TRUE(GraphicsDlls::Get().SwapChains().empty());
  EXPECT_EQ(ProxyHostSwapchain(), nullptr);
}

TEST_F(DeviceProxyPresentTest, TheProxySwapChainIsLeftAsTheProxyMadeIt) {
  mods::swapchain::swap_chain_upgrade_targets.emplace_back();
  SwitchOn();
  StartGame();
  Present();
  // The swap-chain mod rewrote the game's swap chain, not the proxy's.
  EXPECT_EQ(chain->desc().back_buffer.texture.format, format::r16g16b16a16_float);
  DXGI_SWAP_CHAIN_DESC1 desc{};
  ASSERT_EQ(ProxyChain()->GetDesc1(&desc), S_OK);
  EXPECT_EQ(desc.Format, DXGI_FORMAT_R10G10B10A2_UNORM);
  EXPECT_THAT(ProxyChain()->color_spaces(), ElementsAre(DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020));
  // Its fullscreen is refused, the game's is not.
  EXPECT_EQ(ProxyChain()->SetFullscreenState(TRUE, nullptr), S_OK);
  BOOL fullscreen = TRUE;
  ProxyChain()->GetFullscreenState(&fullscreen, nullptr);
  EXPECT_FALSE(fullscreen);
  mods::swapchain::swap_chain_upgrade_targets.clear();
}

TEST_F(DeviceProxyPresentTest, AProxyDeviceThatGoesTakesThePairsAndClearsTheStore) {
  SwitchOn();
  StartGame();
  Present(2);
  ASSERT_EQ(SharedPairs().size(), 2u);
  // The host ends the proxy device first (as a host that shuts down does).
  Devices::DestroyDevice(Proxy());
  EXPECT_THAT(SharedPairs(), IsEmpty());
  EXPECT_EQ(SharedResources(game), 0u);
  EXPECT_EQ(Payload()->proxy_device, 0u);
  EXPECT_EQ(Payload()->native_device, 0u);
  EXPECT_THAT(Lines(), Contains("3 utils::device_proxy::OnDestroyDevice(Proxy device destroyed.)"));
  EXPECT_EQ(ProxyHostSwapchain(), nullptr);
}

TEST_F(DeviceProxyPresentTest, DeferredPresentsOfEitherDeviceCountTowardsTheTeardown) {
  // In the proxy swap chain's own present its objects cannot go: they stay with the served
  // device. From the game's present they go at once.
  const struct {
    bool proxy_presents;  // the proxy swap chain presents, rather than the game's
    const char* reason;
    bool released;  // the proxy device and swap chain are released at the teardown
  } cases[] = {{true, "proxy device present", false}, {false, "non-proxied present", true}};
  SwitchOn();
  StartGame();
  Present();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    mods::swapchain::use_device_proxy = true;
    Set(Payload()->enabled, uint8_t{1});
    Set(Payload()->fallback, uint8_t{1});
    const size_t logged = Lines().size();
    for (int i = 0; i < 8; ++i) {
      if (c.proxy_presents)
        ProxyChain()->Present(0, 0);
      else
        Present();
    }
    std::vector<std::string> lines = Lines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(logged));
    const std::string teardown =
        std::string("2 utils::device_proxy::OnPresent(forcing teardown after deferred presents: reason=") + c.reason +
        ")";
    if (c.released)
      EXPECT_THAT(lines, ElementsAre(teardown, "3 utils::device_proxy::OnDestroyDevice(Proxy device destroyed.)"));
    else
      EXPECT_THAT(lines, ElementsAre(teardown));
    EXPECT_EQ(ProxyHostDevice() == nullptr, c.released);
    EXPECT_EQ(GraphicsDlls::Get().SwapChains().empty(), c.released);
    EXPECT_FALSE(mods::swapchain::use_device_proxy);
    EXPECT_EQ(Payload()->enabled, 0);
  }
  Set(Payload()->fallback, uint8_t{0});
}

TEST_F(DeviceProxyPresentTest, AfterTheTeardownThePresentsLeaveTheProxyAlone) {
  SwitchOn();
  StartGame();
  Present();
  Set(Payload()->fallback, uint8_t{1});
  Present(8);
  ASSERT_EQ(Lines().size(), 2u);  // the teardown and the proxy device going
  // Switched off now: neither another teardown every eighth present, nor a proxy made again
  // once the fallback is gone.
  Host::Get().ClearTrace();  // and the log
  Present(16);
  Set(Payload()->fallback, uint8_t{0});
  Present(2);
  EXPECT_THAT(Lines(), IsEmpty());
  for (const std::string& line : Host::Get().Trace()) EXPECT_THAT(line, Not(HasSubstr("D3D11CreateDevice")));
  EXPECT_EQ(ProxyHostDevice(), nullptr);
}

TEST_F(DeviceProxyPresentTest, AGameWithMoreBackBuffersThanTheProxyMakesNoViewsEveryPresent) {
  SwitchOn();
  game = Devices::CreateDevice(device_api::d3d11);
  queue = Devices::CreateCommandQueue(game);
  // Three game buffers on the proxy's two: each proxy buffer meets every staging texture in turn.
  swapchain_desc desc = Devices::DefaultSwapchainDesc(8, 8);
  desc.back_buffer_count = 3;
  chain = Devices::CreateSwapchain(game, desc, kWindow);
  ASSERT_NE(chain, nullptr);
  Present(6);
  const size_t made = Proxy()->AddonObjects().size();
  Present(12);
  EXPECT_EQ(Proxy()->AddonObjects().size(), made);
}

TEST_F(DeviceProxyPresentTest, AResourceThatGoesDuringAPresentOnAnotherThreadIsNotHeldUpByIt) {
  SwitchOn();
  StartGame();
  Present();
  const std::vector<SharedResourcePair> before = SharedPairs();
  ASSERT_EQ(before.size(), 1u);
  // ResourceUtil runs its destroy hooks holding the record's shard, which the present path
  // takes while it holds the proxy's lock: a hook that waited for that lock could deadlock.
  // Here the clone with the pair goes while the proxy swap chain presents.
  resource::ResourceInfo info;
  info.clone = before[0].source;
  std::future<void> gone;
  bool done_in_present = false;
  Devices::WatchPresents([&](sim::Swapchain* s) {
    if (static_cast<swapchain*>(s) != ProxyHostSwapchain() || gone.valid()) return;
    gone = std::async(std::launch::async, [&] { OnDestroyResourceInfo(&info); });
    done_in_present = gone.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  });
  Present();
  Devices::WatchPresents({});
  ASSERT_TRUE(gone.valid());
  gone.get();
  EXPECT_TRUE(done_in_present);
  // The pair goes at the next use of the proxy's lock; a present of that buffer makes another.
  Present(2);
  bool remade = false;
  for (const SharedResourcePair& p : SharedPairs())
    remade |= p.source == before[0].source && p.proxy != before[0].proxy;
  EXPECT_TRUE(remade);
  EXPECT_EQ(SharedResources(Proxy()), 2u);  // the pair that went took its twin with it
}

TEST_F(DeviceProxyPresentTest, ASharedTextureTheProxyLostIsAStrictFailureOfItsPresent) {
  SwitchOn();
  StartGame();
  Present(2);  // a pair for each back buffer
  const std::vector<SharedResourcePair> pairs = SharedPairs();
  ASSERT_EQ(pairs.size(), 2u);
  // Gone behind the proxy's back: the device knows it no more.
  for (const SharedResourcePair& p : pairs)
    if (p.source == pairs[0].source) Proxy()->destroy_resource(p.proxy);
  Present(2);
  EXPECT_THAT(Lines(), ElementsAre("1 utils::device_proxy::OnPresentForProxyDevice(strict failure: proxy shared "
                                   "resource has unknown format)"));
  EXPECT_EQ(Payload()->fallback, 0);  // the game's present goes on
}

TEST_F(DeviceProxyPresentTest, AResizeToNoSizeIsSkipped) {
  SwitchOn();
  game = Devices::CreateDevice(device_api::d3d11);
  queue = Devices::CreateCommandQueue(game);
  // A swap chain of no size: the resize that recovers the proxy has none to go to.
  chain = Devices::CreateSwapchain(game, Devices::DefaultSwapchainDesc(0, 0), kWindow);
  ASSERT_NE(chain, nullptr);
  GraphicsDlls::Get().QueuePresentResults({S_OK, kInvalidCall, kInvalidCall});
  Present(3);
  EXPECT_THAT(Lines(), Contains("2 utils::device_proxy::OnPresent(skip resize: invalid target size)"));
  EXPECT_TRUE(DxgiCalls("ResizeBuffers").empty());
}

}  // namespace
}  // namespace talvex::utils::device_proxy
