// The swap-chain mod's resize to the target format (resize_instead_of_create and the options
// beside it): at init_swapchain, refused there, at the next present through the one-shot
// present handler, or at a fullscreen request; and ResizeBuffer's own refusals and results.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/host.h"
#include "mods/swapchain/lifecycle.h"
#include "mods/swapchain/swapchain.h"
#include "sim/host/devices.h"
#include "sim/process/dxgi.h"
#include "sim/process/simulation.h"
#include "utils/resource/resource.h"

namespace talvex::mods::swapchain {
namespace {

using namespace reshade::api;
using sim::Devices;
using sim::Host;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the swap-chain mod against a simulated host and DXGI, and judges a resize by four things:
// the back-buffer format, the log lines, the colour spaces DXGI was given and the resource
// records. The fixture attaches the mod to a fresh process, and the tests then steer it through
// option globals. ResizePathTest reaches the resize through swap-chain creation, presents and
// fullscreen requests on the D3D10, D3D11 and D3D12 devices. The remaining tests call ResizeBuffer
// directly, to force its failures and to show what it leaves untouched. Since the options outlive
// a test, TearDown has to put them back.
const HWND kGame = reinterpret_cast<HWND>(0x1000);

class SwapchainResizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::StartProcess();
    target_format = format::r10g10b10a2_unorm;
    target_color_space = color_space::hdr10_st2084;
    Process().AddWindow(kGame, {});
    Process().SetForeground(kGame);
    Attach(DLL_PROCESS_ATTACH, nullptr);
    // Creation leaves the game's format, as it does when the buffers are to be resized
    // instead: the swap chains here come with r8g8b8a8_unorm.
    frame::UnregisterEvent<reshade::addon_event::create_swapchain>(&OnCreateSwapchain);
    resize_instead_of_create = true;
  }
  // The options, the target, the window map and the thread's handoff are not members of the
  // fixture, so whatever a test leaves in them would reach the next one. The target goes back to
  // r16g16b16a16_float with extended_srgb_linear, not to the pair SetUp chose. A test that changes
  // a further option needs it added here.
  void TearDown() override {
    Attach(DLL_PROCESS_DETACH, nullptr);
    resize_instead_of_create = prevent_resize_on_init = resize_on_next_present = resize_from_present_handler =
        resize_on_fullscreen_change = false;
    set_color_space = true;
    target_format = format::r16g16b16a16_float;
    target_color_space = color_space::extended_srgb_linear;
    // The predicate accepts each entry it is given, so this empties the map.
    flip_swapchains_by_window().erase_if([](const uint64_t&, auto&) { return true; });
    CurrentThreadHandoff() = {};
    Devices::Reset();
    sim::StartProcess();
  }

  static sim::Process& Process() { return sim::Process::Get(); }
  // A 1920 by 1080 swap chain with two buffers unless the caller asks for another number. The size
  // and the flags turn up again in the expected DXGI_ERROR_INVALID_CALL line (Width = 1920, Height
  // = 1080, Flags = 0x2), so they have to change together with it.
  static swapchain_desc Desc(uint32_t buffers = 2) {
    swapchain_desc d = Devices::DefaultSwapchainDesc(1920, 1080);
    d.back_buffer_count = buffers;
    d.present_mode = buffers < 2 ? 0 : 4;  // DXGI takes one buffer only without flip
    d.present_flags = 0x2;
    return d;
  }
  // The lines of ResizeBuffer and of its colour space, with their levels.
  static std::vector<std::string> ResizeLogs() {
    std::vector<std::string> out;
    // Both names must stand at the very start of the text, so a line that only mentions one of
    // them is left out. The level goes in front as a number: "4 resize_buffer(Resizing...)" was
    // logged at level 4. The tests can then compare text, level and order in one go.
    for (const auto& l : Host::Get().Logs())
      if (l.text.find("resize_buffer(") == 0 || l.text.find("mods::swapchain::ResizeBuffer(") == 0)
        out.push_back(std::to_string(l.level) + " " + l.text);
    return out;
  }
  // How many times OnPresentOnce is registered.
  static size_t PresentOnceHandlers() {
    size_t n = 0;
    // Handlers are told apart by address, so other present handlers do not disturb the count.
    for (const auto& r : Host::Get().Registrations(reshade::addon_event::present))
      if (r.handler == reinterpret_cast<void*>(&OnPresentOnce)) ++n;
    return n;
  }
  // The simulated DXGI object behind a swap chain. Tests read from it the colour spaces it was
  // given and arm its failures.
  static sim::DxgiSwapChain* Native(sim::Swapchain* s) { return sim::Dxgi::Get().SwapChainOf(s); }
  // Every back buffer has a live swap-chain record of the swap chain's format.
  static void ExpectBackBufferRecords(sim::Swapchain* s) {
    // With no buffers the loop below would check nothing and pass. A failing ASSERT in a helper
    // returns from the helper only, so the calling test carries on after it.
    ASSERT_GT(s->get_back_buffer_count(), 0u);
    for (uint32_t i = 0; i < s->get_back_buffer_count(); ++i) {
      // Both start at values that fail the checks below. A back buffer without a record never
      // reaches the callback and is therefore reported instead of passing unnoticed.
      bool live = false;
      format f = format::unknown;
      utils::resource::Shared()->resources.if_contains(
          s->get_back_buffer(i).handle, [&](const utils::resource::ResourceInfo& info) {
            live = info.destroyed == 0 && info.is_swap_chain != 0;
            f = info.desc.texture.format;
          });
      EXPECT_TRUE(live) << "back buffer " << i;
      EXPECT_EQ(f, s->desc().back_buffer.texture.format) << "back buffer " << i;
    }
  }
};

// The parameter is the device API, so each TEST_P body runs once for every API listed in the
// instantiation below. The TEST_F tests stay on the base fixture and pick their APIs themselves.
class ResizePathTest : public SwapchainResizeTest, public ::testing::WithParamInterface<device_api> {};

// The three ways init_swapchain takes, by the options that refuse the resize there and move it
// to the next present.
TEST_P(ResizePathTest, InitSwapchainResizesAtOnceRefusesOrLeavesItToTheNextPresent) {
  // The whole trail of one successful resize, in order: the start, DXGI's result as a decimal
  // HRESULT (0 is S_OK), and the colour space. Comparing the full list also catches a second
  // resize, which would add lines.
  const std::vector<std::string> resized = {"4 resize_buffer(Resizing...)", "3 mods::swapchain::ResizeBuffer(resize: 0)",
                                            "3 resize_buffer(Color Space: OK)"};
  // The first three flags are the options to set, the last two say when the resize is expected.
  // Waiting for a present takes all three options together; with prevent off, the other two change
  // nothing. When both expectations are false, the swap chain keeps its format for good.
  struct Case {
    const char* name;
    bool prevent, next_present, from_handler;
    bool at_init, at_present;
  };
  const Case cases[] = {
      {"at once", false, false, false, true, false},
      {"at once: the present options need the refusal", false, true, true, true, false},
      {"refused", true, false, false, false, false},
      {"refused: one present option is not enough", true, true, false, false, false},
      {"refused: nor is the other", true, false, true, false, false},
      {"at the next present", true, true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The options must be in place before CreateSwapchain, because init_swapchain acts on them
    // while the swap chain is being created.
    prevent_resize_on_init = c.prevent;
    resize_on_next_present = c.next_present;
    resize_from_present_handler = c.from_handler;
    // Drops the lines of the previous case, which ResizeLogs would otherwise return again.
    Host::Get().ClearTrace();
    sim::Device* d = Devices::CreateDevice(GetParam());
    sim::CommandQueue* q = Devices::CreateCommandQueue(d);
    sim::Swapchain* s = Devices::CreateSwapchain(d, Desc(), kGame);
    ASSERT_NE(s, nullptr);

    EXPECT_EQ(s->desc().back_buffer.texture.format, c.at_init ? target_format : format::r8g8b8a8_unorm);
    EXPECT_EQ(ResizeLogs(), c.at_init ? resized : std::vector<std::string>{});
    // The colour space is set once: by the resize, or by init_swapchain when there is none to
    // wait for.
    const auto at_init_spaces = Native(s)->color_spaces();
    if (c.at_present)
      EXPECT_THAT(at_init_spaces, IsEmpty());
    else
      EXPECT_THAT(at_init_spaces, ElementsAre(DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020));
    // Only the deferred case may register the one-shot handler; in the others a present has
    // nothing left to do.
    EXPECT_EQ(PresentOnceHandlers(), c.at_present ? 1u : 0u);
    // A resize replaces the back buffers, so the records must already describe the new ones when
    // creation returns.
    if (c.at_init) ExpectBackBufferRecords(s);

    Devices::Present(q, s);
    EXPECT_EQ(s->desc().back_buffer.texture.format,
              c.at_init || c.at_present ? target_format : format::r8g8b8a8_unorm);
    if (c.at_present) {
      EXPECT_EQ(ResizeLogs(), resized);
      EXPECT_THAT(Native(s)->color_spaces(), ElementsAre(DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020));
      ExpectBackBufferRecords(s);
    }
    // The handler took itself away: it would have found the format matching and said so.
    EXPECT_EQ(PresentOnceHandlers(), 0u);
    // The count is compared with itself, not with zero: a case that resized already holds three
    // lines here, a refused one none.
    const size_t lines = ResizeLogs().size();
    Devices::Present(q, s);
    EXPECT_EQ(ResizeLogs().size(), lines);
    Devices::DestroyDevice(d);
  }
}

// Two swap chains that both wait for a present get one handler, and one resize.
TEST_P(ResizePathTest, SwapChainsWaitingTogetherShareOneHandler) {
  prevent_resize_on_init = resize_on_next_present = resize_from_present_handler = true;
  sim::Device* d = Devices::CreateDevice(GetParam());
  sim::CommandQueue* q = Devices::CreateCommandQueue(d);
  sim::Swapchain* a = Devices::CreateSwapchain(d, Desc(), kGame);
  sim::Swapchain* b = Devices::CreateSwapchain(d, Desc(), reinterpret_cast<HWND>(0x2000));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(PresentOnceHandlers(), 1u);
  // The swap chain created second is presented first. It is the one resized, so the handler acts
  // on the swap chain being presented and not on the first one that asked.
  Devices::Present(q, b);
  EXPECT_EQ(b->desc().back_buffer.texture.format, target_format);
  EXPECT_EQ(a->desc().back_buffer.texture.format, format::r8g8b8a8_unorm);
  // The handler went away with the present of b, so nothing is left to resize a and it keeps its
  // format.
  Devices::Present(q, a);
  EXPECT_EQ(a->desc().back_buffer.texture.format, format::r8g8b8a8_unorm);
  // Three lines are the trail of a single resize.
  EXPECT_EQ(ResizeLogs().size(), 3u);
  Devices::DestroyDevice(d);
}

// A fullscreen request resizes first under its own option, and is then handled as without it.
TEST_P(ResizePathTest, FullscreenRequestResizesFirstUnderItsOption) {
  // Keeps creation from resizing, so that the fullscreen request meets a swap chain still in the
  // game's format.
  prevent_resize_on_init = true;
  sim::Device* d = Devices::CreateDevice(GetParam());
  sim::Swapchain* s = Devices::CreateSwapchain(d, Desc(), kGame);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(Devices::SetFullscreenState(s, true));  // fake fullscreen still blocks it
  EXPECT_EQ(s->desc().back_buffer.texture.format, format::r8g8b8a8_unorm);
  EXPECT_THAT(ResizeLogs(), IsEmpty());

  resize_on_fullscreen_change = true;
  // The answer is the same as without the option: the resize happens on the way and does not
  // decide the request.
  EXPECT_FALSE(Devices::SetFullscreenState(s, true));
  EXPECT_EQ(s->desc().back_buffer.texture.format, target_format);
  EXPECT_EQ(ResizeLogs().size(), 3u);
  // Leaving fullscreen passes through the resize as well. The format already matches by then, so
  // the only new line is the one saying so.
  EXPECT_TRUE(Devices::SetFullscreenState(s, false));
  EXPECT_EQ(ResizeLogs().back(), "4 resize_buffer(Format OK)");
  Devices::DestroyDevice(d);
}

// The name suffix is built from the enum's number, since test names may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Dxgi, ResizePathTest, ::testing::Values(device_api::d3d10, device_api::d3d11, device_api::d3d12),
                         [](const auto& info) { return "api" + std::to_string(static_cast<uint32_t>(info.param)); });

TEST_F(SwapchainResizeTest, ResizeBufferLogsEachOutcome) {
  struct Case {
    const char* name;
    uint32_t buffers;
    // Runs once the swap chain exists, so a failure armed here hits ResizeBuffer and not the
    // creation. Being a plain function pointer, it takes only lambdas without captures.
    void (*arm)(sim::DxgiSwapChain*);
    color_space space;
    bool resized;
    std::vector<std::string> logs;
  };
  // A failure other than the invalid call is logged as a plain signed number: 0x887A0005 is
  // 2289696773, and less 4294967296 that gives the -2005270523 in its line. The last two cases
  // stop before DXGI is asked to resize, so each has a single line and no "Resizing...".
  const Case cases[] = {
      {"resized, colour space set", 2, [](sim::DxgiSwapChain*) {}, color_space::hdr10_st2084, true,
       {"4 resize_buffer(Resizing...)", "3 mods::swapchain::ResizeBuffer(resize: 0)",
        "3 resize_buffer(Color Space: OK)"}},
      {"resized, no colour space asked for", 2, [](sim::DxgiSwapChain*) {}, color_space::unknown, true,
       {"4 resize_buffer(Resizing...)", "3 mods::swapchain::ResizeBuffer(resize: 0)"}},
      {"colour space refused", 2, [](sim::DxgiSwapChain* n) { n->set_color_space_result(E_FAIL); },
       color_space::hdr10_st2084, true,
       {"4 resize_buffer(Resizing...)", "3 mods::swapchain::ResizeBuffer(resize: 0)",
        "1 resize_buffer(Color Space: Failed.)"}},
      {"invalid call, one buffer asks for two", 1, [](sim::DxgiSwapChain* n) { n->resize_buffers.Arm(); },
       color_space::hdr10_st2084, false,
       {"4 resize_buffer(Resizing...)",
        "1 mods::swapchain::ResizeBuffer(DXGI_ERROR_INVALID_CALL, BufferCount = 2, Width = 1920, Height = 1080, "
        "Format = DXGI_FORMAT_R10G10B10A2_UNORM, Flags = 0x2)"}},
      {"another failure", 2,
       [](sim::DxgiSwapChain* n) { n->set_resize_result(static_cast<HRESULT>(0x887A0005u)); },
       color_space::hdr10_st2084, false,
       {"4 resize_buffer(Resizing...)", "3 mods::swapchain::ResizeBuffer(resize: -2005270523)",
        "3 resize_buffer(Color Space: OK)"}},
      {"no IDXGISwapChain4", 2, [](sim::DxgiSwapChain* n) { n->query_swapchain4.Arm(); },
       color_space::hdr10_st2084, false, {"1 resize_buffer(Failed to get native swap chain)"}},
      {"no description", 2, [](sim::DxgiSwapChain* n) { n->get_desc1.Arm(); }, color_space::hdr10_st2084, false,
       {"1 resize_buffer(Failed to get desc)"}},
  };
  prevent_resize_on_init = true;  // the swap chains keep r8g8b8a8_unorm until the call below
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Device* d = Devices::CreateDevice(device_api::d3d11);
    sim::Swapchain* s = Devices::CreateSwapchain(d, Desc(c.buffers), kGame);
    ASSERT_NE(s, nullptr);
    // Kept to tell whether the buffers were replaced: the handle must differ after a resize and
    // stay the same after a failure.
    const resource first = s->get_back_buffer(0);
    sim::DxgiSwapChain* native = Native(s);
    c.arm(native);
    // Creation without a resize has already set a colour space, so the check below counts from
    // here and not from zero.
    const size_t spaces = native->color_spaces().size();
    Host::Get().ClearTrace();
    ResizeBuffer(s, target_format, c.space);
    EXPECT_EQ(ResizeLogs(), c.logs);
    EXPECT_EQ(s->desc().back_buffer.texture.format, c.resized ? target_format : format::r8g8b8a8_unorm);
    EXPECT_EQ(s->get_back_buffer(0).handle != first.handle, c.resized);
    if (c.resized) {
      EXPECT_EQ(s->get_back_buffer_count(), c.buffers == 1 ? 2u : c.buffers);
    }
    // The back buffers have their records whatever DXGI did with them.
    ExpectBackBufferRecords(s);
    // The last expected line tells whether the colour space was attempted. A refused attempt
    // counts too: the case with E_FAIL ends in "Color Space: Failed." and still adds one entry,
    // while the invalid call ends without such a line and adds none.
    const bool space_tried = c.space != color_space::unknown && c.logs.back().find("Color Space") != std::string::npos;
    EXPECT_EQ(native->color_spaces().size(), spaces + (space_tried ? 1 : 0));
    Devices::DestroyDevice(d);
  }
}

TEST_F(SwapchainResizeTest, MatchingFormatAndOtherApisAreLeftAlone) {
  prevent_resize_on_init = true;
  sim::Device* dx = Devices::CreateDevice(device_api::d3d12);
  sim::Swapchain* s = Devices::CreateSwapchain(dx, Desc(), kGame);
  ASSERT_NE(s, nullptr);
  const resource first = s->get_back_buffer(0);
  Host::Get().ClearTrace();
  // Asks for the format the swap chain already has. The single line and the unchanged handle show
  // that the buffers were not replaced.
  ResizeBuffer(s, format::r8g8b8a8_unorm, color_space::hdr10_st2084);
  EXPECT_THAT(ResizeLogs(), ElementsAre("4 resize_buffer(Format OK)"));
  EXPECT_EQ(s->get_back_buffer(0).handle, first.handle);
  Devices::DestroyDevice(dx);

  for (device_api api : {device_api::d3d9, device_api::opengl, device_api::vulkan}) {
    SCOPED_TRACE(static_cast<uint32_t>(api));
    sim::Device* d = Devices::CreateDevice(api);
    sim::CommandQueue* q = Devices::CreateCommandQueue(d);
    sim::Swapchain* other = Devices::CreateSwapchain(d, Desc(), kGame);
    ASSERT_NE(other, nullptr);
    Host::Get().ClearTrace();
    ResizeBuffer(other, target_format, color_space::hdr10_st2084);
    prevent_resize_on_init = false;  // init_swapchain's and the fullscreen paths too
    resize_on_fullscreen_change = true;
    // A resize by the game brings init_swapchain round again, this time with the refusal switched
    // off.
    Devices::ResizeSwapchain(other, 1280, 720);
    Devices::SetFullscreenState(other, true);
    Devices::Present(q, other);
    EXPECT_THAT(ResizeLogs(), IsEmpty());
    EXPECT_EQ(other->desc().back_buffer.texture.format, format::r8g8b8a8_unorm);
    // Both options go back for the next API in the loop, whose swap chain must again be created
    // with the resize refused.
    prevent_resize_on_init = true;
    resize_on_fullscreen_change = false;
    Devices::DestroyDevice(d);
  }
}

}  // namespace
}  // namespace talvex::mods::swapchain
