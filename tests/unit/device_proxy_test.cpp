// The device proxy and the device upgrade: the swap-chain mod's gate, the stores' payloads as
// the attach writes them, the handlers each utility subscribes, the Direct3D 9Ex upgrade of a
// device request, and the proxy's handlers that need no proxy swap chain (its device found at
// init_device and lost at destroy_device, its fullscreen blocked, the teardown after deferred
// presents). Run on the module's objects linked into this test.
#include "utils/device_proxy/device_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "frame/cross_addon.h"
#include "mods/swapchain/swapchain.h"
#include "sim/host/devices.h"
#include "sim/process/simulation.h"
#include "utils/device_upgrade/device_upgrade.h"

namespace talvex::utils::device_proxy {
namespace {

using namespace reshade::api;
using reshade::addon_event;
using sim::Devices;
using sim::Host;
using sim::Process;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// A stand-alone handle value; it works as a window here because SetUp registers the same value
// with the simulated process.
const HWND kWindow = reinterpret_cast<HWND>(0x1000);

// Compares by address, so it tells whether this very function is subscribed to the event. It stops
// at the first match and cannot show a double subscription; the attach test counts for that.
bool Registered(addon_event ev, void* handler) {
  for (const sim::EventRegistration& r : Host::Get().Registrations(ev))
    if (r.handler == handler) return true;
  return false;
}
// Drops the function's type so that handlers with different signatures can all be compared with
// the untyped pointer kept in a registration.
void* Handler(auto fn) { return reinterpret_cast<void*>(fn); }

// The two utilities' lines, as "LEVEL TEXT".
std::vector<std::string> Lines() {
  std::vector<std::string> lines;
  // rfind with position 0 is a starts-with test. The prefix covers device_proxy and device_upgrade
  // and drops other lines, so tests can compare whole lists without depending on what the
  // swap-chain mod or the host logs.
  for (const sim::LogEntry& e : Host::Get().Logs())
    if (e.text.rfind("utils::device_", 0) == 0) lines.push_back(std::to_string(e.level) + " " + e.text);
  return lines;
}

// Stores through atomic_ref because the payload fields are plain integers. T is deduced from both
// arguments, so the value must have exactly the field's type; that is why callers write uint8_t{1}
// and not 1.
template <class T>
void Set(T& field, T value) {
  std::atomic_ref<T>(field).store(value);
}

// The options, the targets and the two stores are globals that outlive a test, so the fixture
// starts a new simulated process for each test and puts every one of these globals back
// afterwards. Tests either call the handlers directly or let the simulated host raise the events,
// then read the payload, the log lines and the registrations.
class DeviceProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::StartProcess();
    Process::Get().AddWindow(kWindow, {});
  }
  void TearDown() override {
    // Runs for every test, including the one whose gate never opened, so a detach with nothing
    // attached must also leave no registration behind.
    mods::swapchain::Attach(DLL_PROCESS_DETACH, nullptr);
    // The module keeps its stores past the test's process, and an enabled one would open the
    // gate for the next test.
    if (Payload() != nullptr) *Payload() = DeviceProxyPayload{};
    // The pointer is checked because a test that never opens the gate can run before this store
    // exists.
    if (device_upgrade::Payload() != nullptr) *device_upgrade::Payload() = device_upgrade::DeviceUpgradePayload{};
    mods::swapchain::use_device_proxy = false;
    mods::swapchain::use_resource_cloning = false;
    target_format = format::unknown;
    target_color_space = color_space::unknown;
    // Asked without an event, this covers the registrations of all events. It has to come after
    // the detach and before the restart, so that a leftover handler fails the test that left it.
    EXPECT_THAT(Host::Get().Registrations(), IsEmpty());
    sim::StartProcess();
  }
  // Attaches the swap-chain mod with the proxy switched on and the add-on's own targets.
  void SwitchOn() {
    // The option and both targets must be set before Attach, which reads them there: it decides on
    // the gate and copies the targets into the store's payload.
    mods::swapchain::use_device_proxy = true;
    target_format = format::r10g10b10a2_unorm;
    target_color_space = color_space::hdr10_st2084;
    mods::swapchain::Attach(DLL_PROCESS_ATTACH, nullptr);
  }
};

// Targets alone do not open the gate. Resource cloning must stay off as well, since it is the
// attach with an open gate that turns it on.
TEST_F(DeviceProxyTest, GateOffNothingJoinsSubscribesOrLogs) {
  target_format = format::r10g10b10a2_unorm;  // the add-on's entry sets these all the same
  target_color_space = color_space::hdr10_st2084;
  mods::swapchain::Attach(DLL_PROCESS_ATTACH, nullptr);
  EXPECT_FALSE(IsAttached());
  EXPECT_THAT(Lines(), IsEmpty());
  EXPECT_FALSE(Registered(addon_event::create_device, Handler(&device_upgrade::OnCreateDevice)));
  EXPECT_FALSE(Registered(addon_event::present, Handler(&OnPresent)));
  EXPECT_FALSE(Registered(addon_event::set_fullscreen_state, Handler(&OnSetFullscreenState)));
  EXPECT_FALSE(mods::swapchain::use_resource_cloning);
}

TEST_F(DeviceProxyTest, SwitchedOnTheAttachWritesBothStoresAndSubscribes) {
  SwitchOn();
  ASSERT_TRUE(IsAttached());
  EXPECT_TRUE(mods::swapchain::use_resource_cloning);
  // The size declared for a shared store is kept apart from the struct itself, so a field added to
  // the payload without changing the declaration fails here.
  EXPECT_EQ(cross_addon::kDeviceProxyStore.payload_size, sizeof(DeviceProxyPayload));
  EXPECT_EQ(cross_addon::kDeviceUpgradeStore.payload_size, sizeof(device_upgrade::DeviceUpgradePayload));

  DeviceProxyPayload* p = Payload();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->enabled, 1);
  EXPECT_EQ(p->fallback, 0);
  // The payload carries the enums as plain numbers: r10g10b10a2_unorm is 24 and hdr10_st2084 is 3.
  EXPECT_EQ(p->target_format, 24u);
  EXPECT_EQ(p->target_color_space, 3u);
  EXPECT_EQ(p->intermediate_format, 10u);  // not set by this add-on: the default stays
  // A fresh attach leaves the settings marked dirty, so the first present applies them. Both
  // device fields stay zero until a proxy device has been initialised.
  EXPECT_EQ(p->dirty, 1);
  EXPECT_EQ(p->native_device, 0u);
  EXPECT_EQ(p->proxy_device, 0u);
  ASSERT_NE(device_upgrade::Payload(), nullptr);
  EXPECT_EQ(device_upgrade::Payload()->enabled, 1);
  EXPECT_EQ(device_upgrade::Payload()->upgraded, 0);

  // ElementsAre also fixes the order: the proxy attaches before the upgrade.
  EXPECT_THAT(Lines(), ElementsAre("3 utils::device_proxy attached.", "3 utils::device_upgrade attached."));
  EXPECT_TRUE(Registered(addon_event::create_device, Handler(&device_upgrade::OnCreateDevice)));
  EXPECT_TRUE(Registered(addon_event::init_device, Handler(&OnInitDevice)));
  EXPECT_TRUE(Registered(addon_event::destroy_device, Handler(&OnDestroyDevice)));
  EXPECT_TRUE(Registered(addon_event::init_swapchain, Handler(&OnInitSwapchain)));
  EXPECT_TRUE(Registered(addon_event::destroy_swapchain, Handler(&OnDestroySwapchain)));
  EXPECT_TRUE(Registered(addon_event::set_fullscreen_state, Handler(&OnSetFullscreenState)));
  EXPECT_TRUE(Registered(addon_event::present, Handler(&OnPresent)));

  // A repeated attach changes nothing; the detach (TearDown) takes every registration back.
  mods::swapchain::Attach(DLL_PROCESS_ATTACH, nullptr);
  EXPECT_EQ(Lines().size(), 2u);
  // Counted one by one, because Registered would return true for two subscriptions as well.
  std::size_t presents = 0;
  for (const sim::EventRegistration& r : Host::Get().Registrations(addon_event::present))
    presents += r.handler == Handler(&OnPresent) ? 1 : 0;
  EXPECT_EQ(presents, 1u);
}

// The gate opens for the option or for a store already enabled. Detaching leaves the flag in the
// store, so the second attach succeeds with the option off. The upgrade does not follow the store
// in this way: its create_device handler stays unsubscribed.
TEST_F(DeviceProxyTest, AnEnabledStoreKeepsTheGateOpenAfterTheOptionIsCleared) {
  SwitchOn();
  mods::swapchain::Attach(DLL_PROCESS_DETACH, nullptr);
  EXPECT_FALSE(IsAttached());
  mods::swapchain::use_device_proxy = false;
  mods::swapchain::Attach(DLL_PROCESS_ATTACH, nullptr);
  EXPECT_TRUE(IsAttached());
  EXPECT_FALSE(Registered(addon_event::create_device, Handler(&device_upgrade::OnCreateDevice)));
}

TEST_F(DeviceProxyTest, OnCreateDeviceRaisesOnlyADirect3D9RequestWhileEnabled) {
  SwitchOn();
  device_upgrade::DeviceUpgradePayload* p = device_upgrade::Payload();
  ASSERT_NE(p, nullptr);
  struct Case {
    device_api api;
    uint32_t version;
    uint8_t enabled;
    bool changed;
    uint32_t version_after;
  };
  // A request changes only if it is Direct3D 9, is below 0x9100 and the store is enabled. In the
  // first row 0x9000 becomes 0x9100, the handler returns true and upgraded turns 1. The Vulkan row
  // has the same number, which shows that the API decides; the last row repeats the first with the
  // store disabled.
  const Case cases[] = {
      {device_api::d3d9, 0x9000, 1, true, 0x9100},  {device_api::d3d9, 0, 1, true, 0x9100},
      {device_api::d3d9, 0x9100, 1, false, 0x9100}, {device_api::d3d11, 0xB000, 1, false, 0xB000},
      {device_api::d3d12, 0xC000, 1, false, 0xC000}, {device_api::vulkan, 0x9000, 1, false, 0x9000},
      {device_api::d3d9, 0x9000, 0, false, 0x9000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<uint32_t>(c.api)) + " " + std::to_string(c.version));
    Set(p->enabled, c.enabled);
    // Cleared for each row, otherwise the 1 set by a changed row would still be there when an
    // unchanged row expects 0.
    Set(p->upgraded, uint8_t{0});
    uint32_t version = c.version;
    EXPECT_EQ(device_upgrade::OnCreateDevice(c.api, version), c.changed);
    EXPECT_EQ(version, c.version_after);
    EXPECT_EQ(p->upgraded, c.changed ? 1 : 0);
  }
}

// Takes the whole route: the host raises create_device, the subscribed handler raises the version,
// and the device is made with the result. The table test calls the handler directly.
TEST_F(DeviceProxyTest, TheSimulatedHostTakesTheUpgradedVersion) {
  SwitchOn();
  sim::Device* game = Devices::CreateDevice(device_api::d3d9, 0x9000);
  EXPECT_EQ(game->api_version(), 0x9100u);
  Devices::DestroyDevice(game);
}

TEST_F(DeviceProxyTest, TheProxyDeviceIsFoundAtInitAndForgottenAtDestroy) {
  SwitchOn();
  sim::Device* game = Devices::CreateDevice(device_api::d3d11);
  EXPECT_EQ(ProxyHostDevice(), nullptr);  // made while no proxy device was being created

  DeviceProxyPayload* p = Payload();
  // The flag is what marks a device as the proxy: init_device takes the device that arrives while
  // it is 1. It is raised around exactly one creation, so the game's device, made with the flag at
  // 0, is not taken.
  Set(p->creating_device, uint8_t{1});
  sim::Device* proxy = Devices::CreateDevice(device_api::d3d11);
  Set(p->creating_device, uint8_t{0});
  ASSERT_EQ(ProxyHostDevice(), proxy);
  // proxy_device holds the address of the device interface, hence the cast to the base before the
  // conversion to an integer; native_device holds the graphics API's own object.
  EXPECT_EQ(p->proxy_device, reinterpret_cast<uintptr_t>(static_cast<device*>(proxy)));
  EXPECT_EQ(p->native_device, proxy->get_native());

  // Only fullscreen on the proxy's own swap chain is blocked.
  sim::Swapchain* proxy_chain = Devices::CreateSwapchain(proxy, Devices::DefaultSwapchainDesc(8, 8), kWindow);
  // Both swap chains have the same window and description, so the device they were created on is
  // all that tells them apart.
  sim::Swapchain* game_chain = Devices::CreateSwapchain(game, Devices::DefaultSwapchainDesc(8, 8), kWindow);
  // True means the request is blocked. Leaving fullscreen passes even on the proxy's swap chain,
  // and the game's swap chain is not held back.
  EXPECT_TRUE(OnSetFullscreenState(proxy_chain, true, nullptr));
  EXPECT_FALSE(OnSetFullscreenState(proxy_chain, false, nullptr));
  EXPECT_FALSE(OnSetFullscreenState(game_chain, true, nullptr));
  Devices::DestroySwapchain(proxy_chain);
  Devices::DestroySwapchain(game_chain);

  // The game's device goes first while the proxy is alive, to show that OnDestroyDevice compares
  // devices and does not clear the store for just any of them.
  Devices::DestroyDevice(game);
  EXPECT_THAT(Lines(), Not(Contains("3 utils::device_proxy::OnDestroyDevice(Proxy device destroyed.)")));
  Devices::DestroyDevice(proxy);
  EXPECT_EQ(ProxyHostDevice(), nullptr);
  EXPECT_EQ(p->proxy_device, 0u);
  EXPECT_EQ(p->native_device, 0u);
  EXPECT_THAT(Lines(), Contains("3 utils::device_proxy::OnDestroyDevice(Proxy device destroyed.)"));
}

TEST_F(DeviceProxyTest, TheEighthDeferredPresentTearsTheProxyDown) {
  SwitchOn();
  sim::Device* game = Devices::CreateDevice(device_api::d3d11);
  sim::Swapchain* chain = Devices::CreateSwapchain(game, Devices::DefaultSwapchainDesc(8, 8), kWindow);
  DeviceProxyPayload* p = Payload();
  // With dirty at 0 no present is spent on reconfiguring, and fallback at 1 makes each one count
  // as deferred. With the values the attach leaves, a present asks for a proxy instead, as the
  // dirty-store test shows.
  Set(p->dirty, uint8_t{0});
  Set(p->fallback, uint8_t{1});
  const std::string teardown =
      "2 utils::device_proxy::OnPresent(forcing teardown after deferred presents: reason=non-proxied present)";
  // The loop makes seven presents, i from 1 to 7, which is one short of the limit: the proxy stays
  // on and the game's device is still served.
  for (int i = 1; i < 8; ++i) OnPresent(nullptr, chain, nullptr, nullptr, 0, nullptr);
  EXPECT_THAT(Lines(), Not(Contains(teardown)));
  EXPECT_TRUE(mods::swapchain::use_device_proxy);
  EXPECT_EQ(ServedDevice(), game);

  OnPresent(nullptr, chain, nullptr, nullptr, 0, nullptr);
  EXPECT_THAT(Lines(), Contains(teardown));
  // The teardown clears both the option and the store's flag, since either one alone would open
  // the gate at the next attach. Dirty returns to 1, and the served device is forgotten although
  // it still exists.
  EXPECT_FALSE(mods::swapchain::use_device_proxy);
  EXPECT_EQ(p->enabled, 0);
  EXPECT_EQ(p->dirty, 1);
  EXPECT_EQ(ServedDevice(), nullptr);
  Devices::DestroySwapchain(chain);
  Devices::DestroyDevice(game);
}

// The first device to present becomes the served one. A present from the second device does not
// take its place, nor does that device's destruction end the service; only the end of the served
// device clears it.
TEST_F(DeviceProxyTest, TheFirstPresentingGameDeviceIsServedUntilItGoes) {
  SwitchOn();
  sim::Device* first = Devices::CreateDevice(device_api::d3d11);
  sim::Device* second = Devices::CreateDevice(device_api::d3d12);
  sim::Swapchain* a = Devices::CreateSwapchain(first, Devices::DefaultSwapchainDesc(8, 8), kWindow);
  sim::Swapchain* b = Devices::CreateSwapchain(second, Devices::DefaultSwapchainDesc(8, 8), kWindow);
  OnPresent(nullptr, a, nullptr, nullptr, 0, nullptr);
  OnPresent(nullptr, b, nullptr, nullptr, 0, nullptr);
  EXPECT_EQ(ServedDevice(), first);
  Devices::DestroySwapchain(a);
  EXPECT_EQ(ServedDevice(), first);  // a swap chain going does not end the service
  Devices::DestroyDevice(second);
  EXPECT_EQ(ServedDevice(), first);
  Devices::DestroyDevice(first);
  EXPECT_EQ(ServedDevice(), nullptr);
}

// The attach leaves dirty at 1. The first present reports the settings and clears the flag, then
// fails to get a proxy; the second only fails. Two presents therefore give three lines.
TEST_F(DeviceProxyTest, ADirtyStoreIsReportedOnceAndAMissingProxyEachPresent) {
  SwitchOn();
  sim::Device* game = Devices::CreateDevice(device_api::d3d11);
  sim::Swapchain* chain = Devices::CreateSwapchain(game, Devices::DefaultSwapchainDesc(8, 8), kWindow);
  OnPresent(nullptr, chain, nullptr, nullptr, 0, nullptr);
  OnPresent(nullptr, chain, nullptr, nullptr, 0, nullptr);
  std::vector<std::string> lines = Lines();
  lines.erase(lines.begin(), lines.begin() + 2);  // the attach lines
  EXPECT_THAT(lines, ElementsAre("3 utils::device_proxy::OnPresent(reconfiguring proxy runtime after settings "
                                 "change: target_format=24, target_color_space=3, target_intermediate_format=10)",
                                 "2 utils::device_proxy::OnPresent(GetDeviceProxy returned null)",
                                 "2 utils::device_proxy::OnPresent(GetDeviceProxy returned null)"));
  EXPECT_EQ(Payload()->dirty, 0);
  Devices::DestroySwapchain(chain);
  Devices::DestroyDevice(game);
}

TEST_F(DeviceProxyTest, SwapchainFormatAndColourSpaceFromTheStore) {
  // Only 24 and 28 have a mapping of their own. The 16-bit float format is the answer for 10 and
  // also the fallback, as the rows for 0 and 87 show.
  const std::pair<uint32_t, DXGI_FORMAT> formats[] = {
      {24, DXGI_FORMAT_R10G10B10A2_UNORM}, {28, DXGI_FORMAT_R8G8B8A8_UNORM}, {10, DXGI_FORMAT_R16G16B16A16_FLOAT},
      {0, DXGI_FORMAT_R16G16B16A16_FLOAT}, {87, DXGI_FORMAT_R16G16B16A16_FLOAT}};
  for (auto [in, out] : formats) EXPECT_EQ(ProxySwapchainFormat(in), out) << in;
  // 1 and 3 select their own colour spaces; 2 gives linear BT.709, which is also the fallback for
  // 0 and 12.
  const std::pair<uint32_t, DXGI_COLOR_SPACE_TYPE> spaces[] = {
      {1, DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709},    {3, DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020},
      {2, DXGI_COLOR_SPACE_RGB_FULL_G10_NONE_P709},    {0, DXGI_COLOR_SPACE_RGB_FULL_G10_NONE_P709},
      {12, DXGI_COLOR_SPACE_RGB_FULL_G10_NONE_P709},
  };
  for (auto [in, out] : spaces) EXPECT_EQ(ProxyColorSpace(in), out) << in;
}

// Stand-ins for the system DLLs' exports; a call would count.
int stand_in_calls = 0;
void StandIn() { ++stand_in_calls; }
// A second function with its own address, so the test can tell which of the two compiler modules
// D3DCompile was taken from.
void OtherStandIn() { ++stand_in_calls; }
void* Export(void (*fn)()) { return reinterpret_cast<void*>(fn); }

// Loading is once per process after a full success, so this is the only test that gets one.
TEST_F(DeviceProxyTest, GraphicsExportsKeepWhatWasFoundRetryTheRestAndThenStay) {
  SwitchOn();
  Process& p = Process::Get();
  using Exports = std::map<std::string, void*>;
  // The host is the process's dxgi.dll: the factory functions are its exports.
  HMODULE host = LoadLibraryW(L"DXGI.dll");
  ASSERT_NE(host, nullptr);
  p.AddExports(host, Exports{{"CreateDXGIFactory1", Export(&StandIn)}, {"CreateDXGIFactory2", Export(&StandIn)}});
  HMODULE d3d11 = p.AddModule("d3d11.dll", Exports{{"D3D11CreateDevice", Export(&StandIn)}});
  // One missing required module makes the load fail as a whole, yet the exports already found are
  // stored and can be read at once.
  EXPECT_FALSE(LoadGraphicsApiExports());  // no d3d12.dll
  GraphicsApiExports found = LoadedGraphicsApiExports();
  EXPECT_EQ(found.create_dxgi_factory1, reinterpret_cast<FARPROC>(&StandIn));
  EXPECT_EQ(found.create_dxgi_factory2, reinterpret_cast<FARPROC>(&StandIn));
  EXPECT_EQ(found.d3d11_create_device, reinterpret_cast<FARPROC>(&StandIn));
  EXPECT_EQ(found.d3d12_create_device, nullptr);
  EXPECT_EQ(GetDeviceProxy(kWindow, 8, 8), nullptr);
  EXPECT_EQ(stand_in_calls, 0);  // nothing half-loaded is called

  // What was found is kept: dxgi.dll is not asked again.
  p.AddExports(host, Exports{{"CreateDXGIFactory1", nullptr}, {"CreateDXGIFactory2", nullptr}});
  // Only two of the Direct3D 12 exports are supplied here. The load must succeed all the same,
  // with the two optional ones left null.
  p.AddModule("d3d12.dll",
              Exports{{"D3D12CreateDevice", Export(&StandIn)}, {"D3D12SerializeRootSignature", Export(&StandIn)}});
  p.AddModule("d3dcompiler_46.dll", Exports{{"D3DCompile", Export(&OtherStandIn)}});
  p.AddModule("d3dcompiler.dll", Exports{{"D3DCompile", Export(&StandIn)}});
  EXPECT_TRUE(LoadGraphicsApiExports());
  found = LoadedGraphicsApiExports();
  // The host's entry was replaced with null before this second load, so a fresh lookup would have
  // lost the pointer.
  EXPECT_EQ(found.create_dxgi_factory1, reinterpret_cast<FARPROC>(&StandIn));
  EXPECT_EQ(found.d3d12_create_device, reinterpret_cast<FARPROC>(&StandIn));
  EXPECT_EQ(found.d3d12_get_interface, nullptr);  // optional
  EXPECT_EQ(found.d3d12_get_debug_interface, nullptr);
  EXPECT_EQ(found.d3d12_serialize_root_signature, reinterpret_cast<FARPROC>(&StandIn));
  EXPECT_EQ(found.d3d_compile, reinterpret_cast<FARPROC>(&OtherStandIn));  // the first compiler that has it

  // After a full success the result is final: with d3d11.dll gone, a new search could not succeed,
  // but the call still returns true.
  p.RemoveModule(d3d11);
  EXPECT_TRUE(LoadGraphicsApiExports());
  EXPECT_EQ(stand_in_calls, 0);
}

}  // namespace
}  // namespace talvex::utils::device_proxy
