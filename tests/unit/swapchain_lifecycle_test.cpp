// The swap-chain mod after creation, on the module's objects linked into this test against
// the simulated process and host: the device record, fake fullscreen and its placement, the
// window hook, the back buffers' targets, the passes per back buffer, and the refusals of the
// platform calls it makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mods/swapchain/device_data.h"
#include "mods/swapchain/lifecycle.h"
#include "mods/swapchain/swapchain.h"
#include "sim/host/devices.h"
#include "sim/process/dxgi.h"
#include "sim/process/natives.h"
#include "sim/process/simulation.h"
#include "utils/resource/resource.h"
#include "utils/windowing/windowing.h"

namespace talvex::mods::swapchain {
namespace {

using namespace reshade::api;
using sim::Devices;
using sim::Host;
using sim::Process;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

HWND Window(uintptr_t value) { return reinterpret_cast<HWND>(value); }
const HWND kGame = Window(0x1000);
const HWND kTool = Window(0x1100);
const HWND kOther = Window(0x1200);
const std::byte kCode[4] = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}};

// Every window call and game-procedure line, with handles as the simulated process prints them.
std::vector<std::string>& WindowLines() {
  static std::vector<std::string> lines;
  return lines;
}
std::mutex window_lines_mutex;
void KeepWindowLine(const std::string& line) {
  std::lock_guard lock(window_lines_mutex);
  WindowLines().push_back(line);
}

class SwapchainLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::StartProcess();
    target_format = format::r10g10b10a2_unorm;
    target_color_space = color_space::hdr10_st2084;
    use_resource_cloning = true;
    swap_chain_proxy_cbuffer_slot = 13;
    swap_chain_proxy_register_space = 50;
    swap_chain_proxy_shaders[device_api::d3d11] = {kCode, kCode};
    swap_chain_proxy_shaders[device_api::d3d12] = {kCode, kCode};
    WindowLines().clear();
    Process::Get().OnWindowTrace(&KeepWindowLine);
    sim::WindowInfo game;
    game.ex_style = 0x300;
    game.rect = {100, 100, 1380, 820};
    Process::Get().AddWindow(kGame, game);
    sim::WindowInfo tool;
    tool.ex_style = WS_EX_TOOLWINDOW;
    Process::Get().AddWindow(kTool, tool);
    Process::Get().AddWindow(kOther, {});
    Process::Get().SetForeground(kGame);
    Attach(DLL_PROCESS_ATTACH, constants_);
  }
  void TearDown() override {
    Attach(DLL_PROCESS_DETACH, nullptr);
    flip_swapchains_by_window().erase_if([](const uint64_t&, auto&) { return true; });
    CurrentThreadHandoff() = {};
    swap_chain_proxy_shaders.clear();
    use_resource_cloning = false;
    swap_chain_proxy_cbuffer_slot = -1;
    swap_chain_proxy_register_space = 0;
    target_format = format::r16g16b16a16_float;
    target_color_space = color_space::extended_srgb_linear;
    proxy_constants = {};
    Devices::Reset();
    sim::StartProcess();
  }

  static swapchain_desc Desc(uint32_t width, uint32_t height, bool fullscreen, uint16_t samples = 1) {
    swapchain_desc d = Devices::DefaultSwapchainDesc(width, height);
    d.present_mode = samples > 1 ? 1 : 0;
    d.present_flags = 0x2;
    d.fullscreen_state = fullscreen;
    d.back_buffer.texture.samples = samples;
    return d;
  }
  static DeviceData* Record(sim::Device* device) { return GetDeviceData(device); }
  static bool Pending(sim::Device* device) { return Record(device)->fake_fullscreen_pending != 0; }
  static std::vector<std::string> Logs(const std::string& part) {
    std::vector<std::string> out;
    for (const auto& l : Host::Get().Logs())
      if (l.text.find(part) != std::string::npos) out.push_back(std::to_string(l.level) + " " + l.text);
    return out;
  }
  // What a game's frame does before its present: a view of the current back buffer bound as
  // its render target, which gives the back buffer its clone. Returns the view.
  static resource_view DrawFrame(sim::Device* d, sim::CommandQueue* q, sim::Swapchain* s) {
    resource_view_desc vd{};
    vd.type = resource_view_type::texture_2d;
    vd.format = s->desc().back_buffer.texture.format;
    vd.texture = {0, UINT32_MAX, 0, UINT32_MAX};
    const resource buffer = s->get_back_buffer(s->get_current_back_buffer_index());
    const resource_view view = Devices::CreateResourceView(d, buffer, resource_usage::render_target, vd);
    Devices::Issue<reshade::addon_event::bind_render_targets_and_depth_stencil>(
        q->immediate(), &command_list::bind_render_targets_and_depth_stencil, 1u,
        static_cast<const resource_view*>(&view), resource_view{0});
    return view;
  }
  static RECT RectOf(HWND w) { return Process::Get().Window(w)->rect; }
  static utils::resource::ResourceInfo BackBufferInfo(resource buffer) {
    utils::resource::ResourceInfo copy;
    utils::resource::Shared()->resources.if_contains(buffer.handle,
                                                     [&](const utils::resource::ResourceInfo& i) { copy = i; });
    return copy;
  }

  float constants_[15] = {};
};

std::string RectText(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom);
}

// The window's place after ApplyFakeFullscreen, and the flags it was moved with.
TEST_F(SwapchainLifecycleTest, FakeFullscreenPlacesTheWindowOnItsMonitor) {
  struct Case {
    const char* name;
    RECT monitor;
    RECT window;
    uint32_t width, height;
    bool foreground, minimized;
    const char* rect;  // the rectangle afterwards
    const char* calls;  // the window calls after the style changes, "|"-separated
  };
  const Case cases[] = {
      {"centred", {0, 0, 1920, 1080}, {0, 0, 800, 600}, 1280, 720, true, false, "320,180,1600,900",
       "SetWindowPos(null, 320, 180, 1280, 720, 0x4060)\t1|UpdateWindow()\t1|game\tWM_SIZE(0x0, 0x2d00500)|"
       "SendMessageA(WM_SIZE, 0x0, 0x2d00500)\t0"},
      {"larger than the monitor clamps at its corner", {0, 0, 1920, 1080}, {5, 5, 100, 100}, 2560, 1440, true,
       false, "0,0,2560,1440",
       "SetWindowPos(null, 0, 0, 2560, 1440, 0x4060)\t1|UpdateWindow()\t1|game\tWM_SIZE(0x0, 0x5a00a00)|"
       "SendMessageA(WM_SIZE, 0x0, 0x5a00a00)\t0"},
      {"a monitor left of the primary", {-1920, 0, 0, 1080}, {-1800, 10, -1000, 500}, 1280, 720, true, false,
       "-1600,180,-320,900",
       "SetWindowPos(null, -1600, 180, 1280, 720, 0x4060)\t1|UpdateWindow()\t1|game\tWM_SIZE(0x0, 0x2d00500)|"
       "SendMessageA(WM_SIZE, 0x0, 0x2d00500)\t0"},
      {"not in front: no activation", {0, 0, 1920, 1080}, {0, 0, 800, 600}, 1280, 720, false, false,
       "320,180,1600,900",
       "SetWindowPos(null, 320, 180, 1280, 720, 0x4070)\t1|UpdateWindow()\t1|game\tWM_SIZE(0x0, 0x2d00500)|"
       "SendMessageA(WM_SIZE, 0x0, 0x2d00500)\t0"},
      {"minimised in front: restored", {0, 0, 1920, 1080}, {0, 0, 800, 600}, 1280, 720, true, true,
       "320,180,1600,900",
       "SetWindowPos(null, 320, 180, 1280, 720, 0x4060)\t1|ShowWindow(9)\t1|UpdateWindow()\t1|"
       "game\tWM_SIZE(0x0, 0x2d00500)|SendMessageA(WM_SIZE, 0x0, 0x2d00500)\t0"},
      {"minimised behind: shown without activation", {0, 0, 1920, 1080}, {0, 0, 800, 600}, 1280, 720, false,
       true, "320,180,1600,900",
       "SetWindowPos(null, 320, 180, 1280, 720, 0x4070)\t1|ShowWindow(4)\t1|UpdateWindow()\t1|"
       "game\tWM_SIZE(0x0, 0x2d00500)|SendMessageA(WM_SIZE, 0x0, 0x2d00500)\t0"},
      {"already in place: nothing", {0, 0, 1920, 1080}, {320, 180, 1600, 900}, 1280, 720, true, false,
       "320,180,1600,900", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::StartProcess();
    Process::Get().OnWindowTrace(&KeepWindowLine);
    Process::Get().AddMonitor(reinterpret_cast<HMONITOR>(uintptr_t{0x20000}), c.monitor);
    // A second monitor far away, which the window overlaps less.
    Process::Get().AddMonitor(reinterpret_cast<HMONITOR>(uintptr_t{0x20100}), {5000, 0, 6920, 1080});
    sim::WindowInfo w;
    w.style = std::string(c.calls).empty() ? 0 : 0xcf0000;
    w.rect = c.window;
    w.minimized = c.minimized;
    Process::Get().AddWindow(kGame, w);
    if (!c.foreground) Process::Get().SetForeground(kOther);
    WindowLines().clear();
    EXPECT_TRUE(ApplyFakeFullscreen(kGame, c.width, c.height));
    EXPECT_EQ(RectText(RectOf(kGame)), c.rect);
    std::string calls;
    for (const std::string& l : WindowLines()) {
      if (l.find("GWL_STYLE") != std::string::npos) continue;
      calls += (calls.empty() ? "" : "|") + l.substr(l.find('\t', 7) + 1);
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_FALSE(Process::Get().Window(kGame)->minimized);
  }
}

TEST_F(SwapchainLifecycleTest, FakeFullscreenRefusalsLeaveTheWindowAlone) {
  EXPECT_FALSE(ApplyFakeFullscreen(nullptr, 1280, 720));
  EXPECT_FALSE(ApplyFakeFullscreen(kGame, 0, 720));
  EXPECT_FALSE(ApplyFakeFullscreen(kGame, 1280, 0));
  for (sim::FailSwitch* fail : {&Process::Get().failures().monitor_from_window,
                                &Process::Get().failures().get_monitor_info,
                                &Process::Get().failures().get_window_rect,
                                &Process::Get().failures().set_window_pos}) {
    fail->Arm();
    EXPECT_FALSE(ApplyFakeFullscreen(kGame, 1280, 720));
    fail->Clear();
    EXPECT_EQ(RectText(RectOf(kGame)), "100,100,1380,820");
  }
  EXPECT_FALSE(SetWindowPosition(nullptr, 0, 0, 1, 1, 0, nullptr));
}

// The edge cases of the lifecycle, on each DXGI API that gets proxy code.
class LifecycleApiTest : public SwapchainLifecycleTest, public ::testing::WithParamInterface<device_api> {};

TEST_P(LifecycleApiTest, FullscreenRequestBecomesABorderlessWindowAtTheFirstPresentInFront) {
  sim::Device* d = Devices::CreateDevice(GetParam());
  sim::CommandQueue* q = Devices::CreateCommandQueue(d);
  sim::Swapchain* s = Devices::CreateSwapchain(d, Desc(1920, 1080, true), kGame);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->desc().fullscreen_state);
  EXPECT_EQ(s->desc().present_mode, 4u);
  EXPECT_TRUE(Pending(d));
  // Hooked and borderless; the default monitor has the buffer's size, so the window is fitted
  // to it already.
  EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrA(kGame, GWLP_WNDPROC)), &utils::windowing::WindowProc);
  EXPECT_EQ(GetWindowLongPtrA(kGame, GWL_STYLE), 0xb0000);
  EXPECT_EQ(GetWindowLongPtrA(kGame, GWL_EXSTYLE), 0);

  // Minimised, then behind another window: pending stays.
  Process::Get().SetMinimized(kGame, true);
  Devices::Present(q, s);
  EXPECT_TRUE(Pending(d));
  Process::Get().SetMinimized(kGame, false);
  Process::Get().SetForeground(kOther);
  Devices::Present(q, s);
  EXPECT_TRUE(Pending(d));
  Process::Get().SetForeground(kGame);
  Devices::Present(q, s);
  EXPECT_FALSE(Pending(d));
  EXPECT_EQ(RectText(RectOf(kGame)), "0,0,1920,1080");
  EXPECT_THAT(Logs("applied_fake_fullscreen"),
              Contains(HasSubstr("3 mods::swapchain::OnPresent(fake_fullscreen_pending=0")));

  // The game's own fullscreen switch is blocked and makes it pending again; windowed passes.
  EXPECT_FALSE(Devices::SetFullscreenState(s, true));
  EXPECT_TRUE(Pending(d));
  EXPECT_TRUE(Devices::SetFullscreenState(s, false));
  EXPECT_FALSE(Pending(d));
  Devices::DestroySwapchain(s);
  // Unhooked with the last changed swap chain on the window.
  EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrA(kGame, GWLP_WNDPROC)), &sim::GameWindowProc);
  EXPECT_FALSE(utils::windowing::hooked_windows().contains(reinterpret_cast<uintptr_t>(kGame)));
  Devices::DestroyDevice(d);
}

TEST_P(LifecycleApiTest, BackBuffersFollowTheRecordsTargetsAndAResizeKeepsThem) {
  sim::Device* d = Devices::CreateDevice(GetParam());
  sim::Swapchain* s = Devices::CreateSwapchain(d, Desc(1920, 1080, false), kGame);
  ASSERT_NE(s, nullptr);
  DeviceData* data = Record(d);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->back_buffer_target.new_format, format::r10g10b10a2_unorm);
  EXPECT_EQ(data->constant_slot, 13);
  EXPECT_EQ(data->constant_space, 50u);
  for (uint32_t i = 0; i < 2; ++i) {
    const auto info = BackBufferInfo(s->get_back_buffer(i));
    EXPECT_EQ(info.clone_target, &data->clone_target);
    EXPECT_EQ(info.clone_active, 1);
    // Already in the target format: no upgrade.
    EXPECT_EQ(info.upgrade_target, nullptr);
  }
  const uint64_t key = reinterpret_cast<uintptr_t>(kGame);
  auto listed = [&] {
    size_t n = 0;
    flip_swapchains_by_window().if_contains(key, [&](const auto& set) { n = set.size(); });
    return n;
  };
  EXPECT_EQ(listed(), 1u);
  Devices::ResizeSwapchain(s, 1280, 720);
  EXPECT_EQ(listed(), 1u);
  EXPECT_EQ(data->back_buffer_target.new_format, format::r10g10b10a2_unorm);
  EXPECT_EQ(data->back_buffer_desc.texture.width, 1280u);
  EXPECT_EQ(BackBufferInfo(s->get_back_buffer(0)).clone_target, &data->clone_target);
  Devices::DestroySwapchain(s);
  EXPECT_EQ(listed(), 0u);
  Devices::DestroyDevice(d);
}

TEST_P(LifecycleApiTest, OnePassPerBackBufferMadeAgainAfterAResize) {
  sim::Device* d = Devices::CreateDevice(GetParam());
  sim::CommandQueue* q = Devices::CreateCommandQueue(d);
  swapchain_desc desc = Desc(1280, 720, false);
  desc.back_buffer_count = 3;
  sim::Swapchain* s = Devices::CreateSwapchain(d, desc, kGame);
  ASSERT_NE(s, nullptr);
  auto passes = [&] { return Record(d)->proxy_passes.map.size(); };
  std::vector<size_t> counts;
  std::vector<resource_view> views;
  auto frame = [&] {
    views.push_back(DrawFrame(d, q, s));
    Devices::Present(q, s);
  };
  for (int i = 0; i < 4; ++i) {
    frame();
    counts.push_back(passes());
  }
  EXPECT_EQ(counts, (std::vector<size_t>{1, 2, 3, 3}));
  for (resource_view v : views) Devices::DestroyResourceView(d, v);
  views.clear();
  Devices::ResizeSwapchain(s, 1920, 1080);
  EXPECT_EQ(passes(), 0u);
  frame();
  EXPECT_EQ(passes(), 1u);
  // A pass that cannot draw is dropped, and made again at the next present.
  d->failures().create_pipeline.Arm();
  frame();
  EXPECT_EQ(passes(), 1u);
  frame();
  EXPECT_EQ(passes(), 2u);
  frame();
  frame();
  EXPECT_EQ(passes(), 3u);
  for (resource_view v : views) Devices::DestroyResourceView(d, v);
  Devices::DestroyDevice(d);
}

TEST_P(LifecycleApiTest, BackBuffersWithoutARecordOrOfAnotherSizeGetNoTargets) {
  sim::Device* d = Devices::CreateDevice(GetParam());
  swapchain_desc desc = Desc(1920, 1080, false);
  desc.back_buffer_count = 3;
  sim::Swapchain* s = Devices::CreateSwapchain(d, desc, kGame);
  ASSERT_NE(s, nullptr);
  auto* shared = utils::resource::Shared();
  // Buffer 1 loses its record; buffer 2's record says another size; both lose their targets.
  const resource b1 = s->get_back_buffer(1);
  const resource b2 = s->get_back_buffer(2);
  shared->resources.erase(b1.handle);
  shared->resources.modify_if(b2.handle, [](utils::resource::ResourceInfo& info) {
    info.desc.texture.width = 1280;
    info.clone_target = nullptr;
  });
  OnInitSwapchain(s, true);
  EXPECT_FALSE(shared->resources.contains(b1.handle));
  EXPECT_EQ(BackBufferInfo(b2).clone_target, nullptr);
  EXPECT_EQ(BackBufferInfo(s->get_back_buffer(0)).clone_target, &Record(d)->clone_target);
  Devices::DestroyDevice(d);
}

TEST_P(LifecycleApiTest, ToolAndDummyWindowsCostTheDeviceItsRecord) {
  sim::Device* d = Devices::CreateDevice(GetParam());
  EXPECT_NE(Record(d), nullptr);
  sim::Swapchain* tool = Devices::CreateSwapchain(d, Desc(800, 600, false), kTool);
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(Record(d), nullptr);
  // A second device on a window whose class says it is a dummy.
  sim::WindowInfo dummy;
  dummy.class_name = "xxDuMmYwnd";
  const HWND kDummy = Window(0x1300);
  Process::Get().AddWindow(kDummy, dummy);
  sim::Device* d2 = Devices::CreateDevice(GetParam());
  ASSERT_NE(Devices::CreateSwapchain(d2, Desc(800, 600, false), kDummy), nullptr);
  EXPECT_EQ(Record(d2), nullptr);
  Devices::DestroyDevice(d2);
  sim::Swapchain* later = Devices::CreateSwapchain(d, Desc(1920, 1080, false), kOther);
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(BackBufferInfo(later->get_back_buffer(0)).clone_target, nullptr);
  EXPECT_TRUE(sim::Dxgi::Get().SwapChainOf(later)->color_spaces().empty());
  Devices::DestroyDevice(d);
}

// The window hook lets go of windows as it should: only while its procedure is the window's,
// at WM_NCDESTROY, and at the module's detach.
TEST_F(SwapchainLifecycleTest, HookGivesWindowsBackWithoutCuttingOutLaterProcedures) {
  using utils::windowing::UnhookResult;
  const uint64_t key = reinterpret_cast<uintptr_t>(kGame);
  ASSERT_TRUE(utils::windowing::HookSwapchainWindowProc(kGame, &OnFakeFullscreenWindowMessage, nullptr));
  // The game puts its own procedure over ours: ours stays in its chain.
  Process::Get().Subclass(kGame);
  EXPECT_EQ(utils::windowing::UnhookWindow(kGame), UnhookResult::kept);
  EXPECT_TRUE(utils::windowing::hooked_windows().contains(key));
  WindowLines().clear();
  Process::Get().Deliver(kGame, WM_CLOSE, 0, 0);
  EXPECT_THAT(WindowLines(), ::testing::ElementsAre("window\t0x0000000000001000\tgame2\tWM_CLOSE(0x0, 0x0)",
                                                    "window\t0x0000000000001000\tgame\tWM_CLOSE(0x0, 0x0)"));
  // The window goes: the entry goes after the message was passed on.
  WindowLines().clear();
  Process::Get().DestroyWindow(kGame);
  EXPECT_EQ(WindowLines().size(), 2u);
  EXPECT_FALSE(utils::windowing::hooked_windows().contains(key));
  // A new window with the same handle gets a hook of its own.
  Process::Get().AddWindow(kGame, {});
  ASSERT_TRUE(utils::windowing::HookSwapchainWindowProc(kGame, &OnFakeFullscreenWindowMessage, nullptr));
  EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrA(kGame, GWLP_WNDPROC)), &utils::windowing::WindowProc);
  // A minimised window comes back when the application is activated; the game still hears it.
  Process::Get().SetMinimized(kGame, true);
  WindowLines().clear();
  Process::Get().Deliver(kGame, WM_ACTIVATEAPP, 1, 0);
  EXPECT_FALSE(Process::Get().Window(kGame)->minimized);
  EXPECT_THAT(WindowLines(), Contains("window\t0x0000000000001000\tgame\tWM_ACTIVATEAPP(0x1, 0x0)"));
  // The module goes: every window it hooked has its procedure back.
  Attach(DLL_PROCESS_DETACH, nullptr);
  EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrA(kGame, GWLP_WNDPROC)), &sim::GameWindowProc);
  EXPECT_FALSE(utils::windowing::hooked_windows().contains(key));
  // Unhooking a window hooked by nobody does nothing.
  EXPECT_EQ(utils::windowing::UnhookWindow(kOther), UnhookResult::not_hooked);
}

// A destroyed flip-model chain leaves the window's set even when its device has no record:
// a later chain on that window is rewritten again.
TEST_F(SwapchainLifecycleTest, DestroyedFlipChainLeavesItsWindowWithoutADeviceRecord) {
  sim::Device* d = Devices::CreateDevice(device_api::d3d11);
  sim::Swapchain* tool = Devices::CreateSwapchain(d, Desc(800, 600, false), kTool);
  ASSERT_EQ(Record(d), nullptr);
  sim::Swapchain* first = Devices::CreateSwapchain(d, Desc(1920, 1080, false), kOther);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->desc().present_mode, 4u);
  Devices::DestroySwapchain(first);
  EXPECT_FALSE(flip_swapchains_by_window().contains(reinterpret_cast<uintptr_t>(kOther)));
  sim::Swapchain* second = Devices::CreateSwapchain(d, Desc(1920, 1080, false), kOther);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->desc().back_buffer.texture.format, format::r10g10b10a2_unorm);
  EXPECT_EQ(second->desc().present_mode, 4u);
  Devices::DestroySwapchain(tool);
  Devices::DestroyDevice(d);
}

// A chain whose description needed no change is not recorded, but its back buffers follow
// the record's targets: a rejected window later must not free the record under them.
TEST_F(SwapchainLifecycleTest, RecordStaysWhileBackBuffersFollowItsTargets) {
  sim::Device* d = Devices::CreateDevice(device_api::d3d11);
  swapchain_desc done = Devices::DefaultSwapchainDesc(1920, 1080, format::r10g10b10a2_unorm);
  done.present_mode = 4;
  done.present_flags = 0x800;
  sim::Swapchain* game = Devices::CreateSwapchain(d, done, kOther);
  ASSERT_NE(game, nullptr);
  DeviceData* data = Record(d);
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(data->swapchain_descs.map.empty());
  ASSERT_EQ(BackBufferInfo(game->get_back_buffer(0)).clone_target, &data->clone_target);
  sim::Swapchain* tool = Devices::CreateSwapchain(d, Desc(800, 600, false), kTool);
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(Record(d), data);
  EXPECT_EQ(BackBufferInfo(game->get_back_buffer(0)).clone_target, &data->clone_target);
  // Once those buffers are gone, the next rejected window frees it.
  Devices::DestroySwapchain(game);
  Devices::DestroySwapchain(tool);
  tool = Devices::CreateSwapchain(d, Desc(800, 600, false), kTool);
  EXPECT_EQ(Record(d), nullptr);
  Devices::DestroyDevice(d);
}

// Back buffers without a clone get no pass: devices without proxy code, and multisampled
// chains, which also keep their colour space.
TEST_F(SwapchainLifecycleTest, NoPassWithoutACloneAndMultisampledChainsKeepTheirColourSpace) {
  sim::Device* d9 = Devices::CreateDevice(device_api::d3d9);
  sim::CommandQueue* q9 = Devices::CreateCommandQueue(d9);
  sim::Swapchain* s9 = Devices::CreateSwapchain(d9, Desc(1280, 720, false), kOther);
  ASSERT_NE(s9, nullptr);
  EXPECT_EQ(BackBufferInfo(s9->get_back_buffer(0)).clone_target, nullptr);
  const resource_view v9 = DrawFrame(d9, q9, s9);
  Devices::Present(q9, s9);
  EXPECT_TRUE(Record(d9)->proxy_passes.map.empty());
  EXPECT_TRUE(d9->AddonObjects().empty());

  sim::Device* d = Devices::CreateDevice(device_api::d3d11);
  sim::CommandQueue* q = Devices::CreateCommandQueue(d);
  sim::Swapchain* msaa = Devices::CreateSwapchain(d, Desc(1280, 720, false, 4), kGame);
  ASSERT_NE(msaa, nullptr);
  EXPECT_EQ(BackBufferInfo(msaa->get_back_buffer(0)).clone_target, nullptr);
  EXPECT_TRUE(sim::Dxgi::Get().SwapChainOf(msaa)->color_spaces().empty());
  const resource_view v = DrawFrame(d, q, msaa);
  Devices::Present(q, msaa);
  EXPECT_TRUE(Record(d)->proxy_passes.map.empty());
  EXPECT_TRUE(d->AddonObjects().empty());
  // No pass was tried: no line of a pass that could not render.
  EXPECT_THAT(Logs("SwapchainProxyPass"), ::testing::IsEmpty());
  Devices::DestroyResourceView(d, v);
  Devices::DestroyResourceView(d9, v9);
  Devices::DestroyDevice(d);
  Devices::DestroyDevice(d9);
}

// The WM_SIZE of fake fullscreen runs the game's procedure, which may resize the swap chain
// at once: the present must not hold the record's lock then.
sim::Swapchain* resized_in_procedure = nullptr;
LRESULT ResizingProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_SIZE && resized_in_procedure != nullptr)
    Devices::ResizeSwapchain(resized_in_procedure, static_cast<uint32_t>(lparam & 0xFFFF),
                             static_cast<uint32_t>(lparam >> 16));
  return sim::GameWindowProc(window, message, wparam, lparam);
}

TEST_F(SwapchainLifecycleTest, GameProcedureMayResizeDuringFakeFullscreen) {
  sim::WindowInfo w;
  w.proc = &ResizingProc;
  Process::Get().AddWindow(kGame, w);
  sim::Device* d = Devices::CreateDevice(device_api::d3d11);
  sim::CommandQueue* q = Devices::CreateCommandQueue(d);
  sim::Swapchain* s = Devices::CreateSwapchain(d, Desc(1280, 720, true), kGame);
  ASSERT_NE(s, nullptr);
  resized_in_procedure = s;
  Devices::Present(q, s);
  resized_in_procedure = nullptr;
  EXPECT_FALSE(Pending(d));
  EXPECT_EQ(Record(d)->back_buffer_desc.texture.width, 1280u);
  EXPECT_EQ(RectText(RectOf(kGame)), "320,180,1600,900");
  Devices::DestroyDevice(d);
}

// Presents on one thread while another makes, resizes and destroys swap chains of the same
// device (run under TSan by the linux-tsan preset).
TEST_F(SwapchainLifecycleTest, PresentsAndDestroysOnTwoThreads) {
  sim::Device* d = Devices::CreateDevice(device_api::d3d11);
  sim::CommandQueue* q = Devices::CreateCommandQueue(d);
  sim::Swapchain* steady = Devices::CreateSwapchain(d, Desc(1280, 720, false), kGame);
  ASSERT_NE(steady, nullptr);
  std::atomic<bool> stop{false};
  std::thread presenter([&] {
    sim::RunOnProcessThread([&] {
      while (!stop.load()) {
        Devices::Present(q, steady);
        Devices::SetFullscreenState(steady, true);
      }
    });
  });
  for (int i = 0; i < 50; ++i) {
    sim::Swapchain* other = Devices::CreateSwapchain(d, Desc(800, 600, i % 2 == 0), kOther);
    ASSERT_NE(other, nullptr);
    Devices::ResizeSwapchain(other, 640, 480);
    Devices::DestroySwapchain(other);
  }
  stop = true;
  presenter.join();
  EXPECT_NE(Record(d), nullptr);
  Devices::DestroyDevice(d);
}

INSTANTIATE_TEST_SUITE_P(Dxgi, LifecycleApiTest, ::testing::Values(device_api::d3d11, device_api::d3d12),
                         [](const auto& info) { return info.param == device_api::d3d11 ? "d3d11" : "d3d12"; });

TEST_F(SwapchainLifecycleTest, RefusedPlatformCallsAreLoggedAndNothingBreaks) {
  // The window hook: no hook, fake fullscreen still applies at present.
  Process::Get().failures().set_window_long.Arm();
  sim::Device* d = Devices::CreateDevice(device_api::d3d11);
  sim::CommandQueue* q = Devices::CreateCommandQueue(d);
  sim::Swapchain* s = Devices::CreateSwapchain(d, Desc(1280, 720, true), kGame);
  ASSERT_NE(s, nullptr);
  EXPECT_THAT(Logs("HookSwapchainWindowProc"), Contains("2 utils::windowing::HookSwapchainWindowProc(failed)"));
  EXPECT_FALSE(utils::windowing::hooked_windows().contains(reinterpret_cast<uintptr_t>(kGame)));
  Devices::Present(q, s);
  EXPECT_FALSE(Pending(d));
  Devices::DestroySwapchain(s);

  // The monitor, and the DXGI factory.
  Process::Get().failures().monitor_from_window.Arm();
  sim::Dxgi::Get().factory()->make_window_association.Arm();
  s = Devices::CreateSwapchain(d, Desc(1280, 720, false), kOther);
  ASSERT_NE(s, nullptr);
  EXPECT_THAT(Logs("CheckSwapchainSize(no monitor"), Contains(HasSubstr("1 mods::swapchain::CheckSwapchainSize(")));
  // The borders went all the same, and the colour space was set.
  EXPECT_EQ(GetWindowLongPtrA(kOther, GWL_STYLE), 0xb0000);
  EXPECT_FALSE(sim::Dxgi::Get().SwapChainOf(s)->color_spaces().empty());
  // A swap chain whose factory cannot be found (as on a host without native swap chains).
  sim::Dxgi::Get().SwapChainOf(s)->get_parent.Arm();
  Devices::ResizeSwapchain(s, 1920, 1080);
  EXPECT_THAT(Logs("DXGI factory"),
              ::testing::ElementsAre("1 mods::swapchain::CheckSwapchainSize(could not find DXGI factory)"));
  Devices::DestroySwapchain(s);
  Devices::DestroyDevice(d);
}

TEST_F(SwapchainLifecycleTest, Direct3D9AsksForDialogBoxModeAndReportsARefusal) {
  sim::Device* ok = Devices::CreateDevice(device_api::d3d9);
  sim::Natives::Get().set_dialog_box_mode.Arm();
  sim::Device* refused = Devices::CreateDevice(device_api::d3d9);
  EXPECT_THAT(Logs("SetDialogBoxMode"),
              ::testing::ElementsAre("4 mods::swapchain::OnInitDevice(SetDialogBoxMode enabled)",
                                     "2 mods::swapchain::OnInitDevice(SetDialogBoxMode failed: hr=0x8876086c)"));
  EXPECT_EQ(Record(refused)->fake_fullscreen, 1);
  Devices::DestroyDevice(refused);
  Devices::DestroyDevice(ok);
}

}  // namespace
}  // namespace talvex::mods::swapchain
