// The swap-chain mod's creation rewrite: what each API's description becomes, the windows it
// leaves alone, one flip-model swap chain per window, the hand-off to init_swapchain, the
// colour space of newer hosts on Vulkan, and the mod's attach and detach. Run on the module's
// objects linked into this test, against the simulated process's windows and host log.
#include "mods/swapchain/swapchain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/host/devices.h"
#include "sim/process/simulation.h"

namespace talvex::mods::swapchain {
namespace {

using namespace reshade::api;
using reshade::addon_event;
using sim::Host;
using sim::Process;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Turns a plain number into a window handle. The simulated process knows windows by handle alone,
// and the log prints the value as 16 hex digits, so 0x1000 appears as 0x0000000000001000 in the
// expected lines.
HWND Window(uintptr_t value) { return reinterpret_cast<HWND>(value); }
const HWND kGame = Window(0x1000);
const HWND kTool = Window(0x1100);
const HWND kDummy = Window(0x1200);
const HWND kDummyUpper = Window(0x1300);

// The cases below fill this by position, so the order of the members is part of the tables:
// {r8g8b8a8_unorm, 1, 0, 0x2} means one buffer, present mode 0 and flags 0x2. A member inserted in
// the middle would shift values in every longer initialiser.
struct Desc {
  format fmt = format::r8g8b8a8_unorm;
  uint32_t buffers = 2;
  uint32_t mode = 0;
  uint32_t flags = 0;
  bool fullscreen = false;
  float refresh = 0;
  uint16_t samples = 1;
  resource_usage usage = resource_usage::render_target | resource_usage::copy_source;

  swapchain_desc Make() const {
    swapchain_desc d{};
    d.back_buffer.type = resource_type::texture_2d;
    d.back_buffer.texture = {1920, 1080, 1, 1, fmt, samples};
    d.back_buffer.usage = usage;
    d.back_buffer_count = buffers;
    d.present_mode = mode;
    d.present_flags = flags;
    d.fullscreen_state = fullscreen;
    d.fullscreen_refresh_rate = refresh;
    // Not zero, which the value-initialised description would hold anyway, so a rewrite that
    // rebuilt the description and forgot this field would show.
    d.sync_interval = 7;
    return d;
  }
};

// The fields of the 72 bytes, for comparisons that padding cannot upset.
std::string Fields(const swapchain_desc& d) {
  // The stream prints a NaN as "nan", so two descriptions with an unordered refresh rate compare
  // equal as text, which a comparison of the floats would deny.
  std::ostringstream os;
  os << static_cast<uint32_t>(d.back_buffer.type) << ' ' << d.back_buffer.texture.width << 'x'
     << d.back_buffer.texture.height << ' ' << static_cast<uint32_t>(d.back_buffer.texture.format) << " s"
     << d.back_buffer.texture.samples << " u" << static_cast<uint32_t>(d.back_buffer.usage) << " b"
     << d.back_buffer_count << " m" << d.present_mode << " f" << d.present_flags << " fs" << d.fullscreen_state
     << " r" << d.fullscreen_refresh_rate << " i" << d.sync_interval;
  return os.str();
}

// Each test gets a fresh simulated process, but the mod's options, its window map and the thread's
// hand-off are globals that outlive it. What a test changes there has to be put back, here or in
// the test itself.
class SwapchainCreateTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(18); }
  void TearDown() override {
    // Done whether or not the test attached, as a detach without an attach does nothing. It comes
    // before the process is replaced, so that the handlers are taken back from the host they were
    // registered with.
    Attach(DLL_PROCESS_DETACH, nullptr);
    // The predicate accepts every entry, which empties the map. A chain left listed for the game's
    // window would make a later test's creation on it be refused.
    flip_swapchains_by_window().erase_if([](const uint64_t&, auto&) { return true; });
    // The tests call the handlers on their own thread, so a description or a resize mark left here
    // would be seen by the next test.
    CurrentThreadHandoff() = {};
    target_format = format::r16g16b16a16_float;
    target_color_space = color_space::extended_srgb_linear;
    sim::StartProcess();
  }
  // May be called again within a test to change the host version. The windows belong to the
  // process it replaces and are added anew. The caller detaches the mod first if it was attached,
  // and sets seen_ back to 0 if it goes on to compare log lines.
  void Start(int host_version) {
    sim::StartProcess(sim::HostMode::normal, host_version);
    target_format = format::r10g10b10a2_unorm;
    target_color_space = color_space::hdr10_st2084;
    Process::Get().AddWindow(kGame, {});
    sim::WindowInfo tool;
    // The second bit makes the style differ from the plain tool-window value, so the mod has to
    // test the bit and not compare the whole style.
    tool.ex_style = WS_EX_TOOLWINDOW | 0x100;
    tool.class_name = "ToolDummy";  // a tool window is refused before its class is read
    Process::Get().AddWindow(kTool, tool);
    sim::WindowInfo dummy;
    // The word stands in the middle of the name and in mixed case, so neither an exact comparison
    // nor a case-sensitive search would find it.
    dummy.class_name = "xxDuMmYwnd";
    Process::Get().AddWindow(kDummy, dummy);
    dummy.class_name = "DUMMY";
    Process::Get().AddWindow(kDummyUpper, dummy);
  }
  // The mod's lines since the last call, as "LEVEL TEXT".
  std::vector<std::string> Lines() {
    // Reading also consumes: seen_ moves past other modules' lines too, and a call whose result is
    // dropped serves to discard what was logged so far.
    std::vector<std::string> lines;
    auto logs = Host::Get().Logs();
    for (; seen_ < logs.size(); ++seen_)
      if (logs[seen_].text.rfind("mods::swapchain", 0) == 0)
        lines.push_back(std::to_string(logs[seen_].level) + " " + logs[seen_].text);
    return lines;
  }
  // Index of the first host log line not yet read. It starts at 0 in each test because googletest
  // builds a new fixture object for each.
  std::size_t seen_ = 0;
};

// Logged before any check, so it is expected even where the creation is then left alone.
constexpr const char* kEntry = "4 mods::swapchain::OnCreateSwapchain()";
// The game's window is added with default window data, whose class name is GameWindow.
constexpr const char* kGameClass = "3 mods::swapchain::ShouldModifySwapchain(Checking class name: GameWindow)";

// Runs each description through the handler and checks four results: the return value, the
// rewritten fields, the log lines in order, and the copies kept for init_swapchain.
TEST_F(SwapchainCreateTest, EachApiGetsItsRewrite) {
  struct Case {
    const char* what;
    device_api api;
    Desc in;
    Desc out;
    bool changed;
    std::vector<std::string> lines;  // after the entry and class-name lines
  };
  const std::string head = "3 mods::swapchain::OnCreateSwapchain(swap: ";
  // On DXGI with one sample, blt mode 0 becomes flip mode 4 and 1 becomes 3, while 3 and 4 stay.
  // Flag 0x2 goes and 0x800 comes, so 0x42 gives 0x40 | 0x800 = 0x840. One buffer is raised to
  // two, but three stay three. D3D9 only loses bit 0x1 of its flags, 0x3 => 0x2, besides
  // fullscreen.
  const Case cases[] = {
      {"d3d11 blt discard, one buffer, mode switch",
       device_api::d3d11,
       {format::r8g8b8a8_unorm, 1, 0, 0x2},
       {format::r10g10b10a2_unorm, 2, 4, 0x800},
       true,
       {head + "r8g8b8a8_unorm => r10g10b10a2_unorm, present mode: 0x0 => 0x4, present flag: 0x2 (ALLOW_MODE_SWITCH) "
               "=> 0x800 (ALLOW_TEARING), buffers:1 => 2, fullscreen:0 => 0, refresh:0 => 0, width: 1920, height: "
               "1080)"}},
      {"d3d12 already as wanted",
       device_api::d3d12,
       {format::r10g10b10a2_unorm, 2, 3, 0x800},
       {format::r10g10b10a2_unorm, 2, 3, 0x800},
       false,
       {"3 mods::swapchain::OnCreateSwapchain(Abort from unchanged desc: 0x0000000000001000)"}},
      {"d3d11 fullscreen at 59.94 becomes windowed",
       device_api::d3d11,
       {format::r10g10b10a2_unorm, 2, 4, 0x800, true, 59.94f},
       {format::r10g10b10a2_unorm, 2, 4, 0x800, false, 0},
       true,
       {head + "r10g10b10a2_unorm => r10g10b10a2_unorm, present mode: 0x4 => 0x4, present flag: 0x800 "
               "(ALLOW_TEARING) => 0x800, buffers:2 => 2, fullscreen:1 => 0, refresh:59.94 => 0, width: 1920, "
               "height: 1080)"}},
      {"d3d10 flags 0x42 by name; the unchanged flags print no names after =>",
       device_api::d3d10,
       {format::b8g8r8a8_unorm, 3, 1, 0x42},
       {format::r10g10b10a2_unorm, 3, 3, 0x840},
       true,
       {head + "b8g8r8a8_unorm => r10g10b10a2_unorm, present mode: 0x1 => 0x3, present flag: 0x42 (ALLOW_MODE_SWITCH "
               "| FRAME_LATENCY_WAITABLE_OBJECT) => 0x840 (FRAME_LATENCY_WAITABLE_OBJECT | ALLOW_TEARING), buffers:3 "
               "=> 3, fullscreen:0 => 0, refresh:0 => 0, width: 1920, height: 1080)"}},
      {"d3d11 with a present mode of none of 0, 1, 3, 4",
       device_api::d3d11,
       {format::r8g8b8a8_unorm, 1, 2, 0},
       {format::r10g10b10a2_unorm, 2, 2, 0},
       true,
       {"2 mods::swapchain::OnCreateSwapchain(Force ALLOW_TEARING flag with non-flip present mode)",
        head + "r8g8b8a8_unorm => r10g10b10a2_unorm, present mode: 0x2 => 0x2, present flag: 0x0 => 0x0, buffers:1 "
               "=> 2, fullscreen:0 => 0, refresh:0 => 0, width: 1920, height: 1080)"}},
      {"d3d11 with four samples keeps blt discard and gets no tearing",
       device_api::d3d11,
       {format::r8g8b8a8_unorm, 1, 0, 0x2, false, 0, 4},
       {format::r10g10b10a2_unorm, 2, 0, 0x0, false, 0, 4},
       true,
       {"2 mods::swapchain::OnCreateSwapchain(Keeping present mode 0x0 without ALLOW_TEARING: 4 samples, which "
        "flip-model swap chains do not take)",
        head + "r8g8b8a8_unorm => r10g10b10a2_unorm, present mode: 0x0 => 0x0, present flag: 0x2 (ALLOW_MODE_SWITCH) "
               "=> 0x0, buffers:1 => 2, fullscreen:0 => 0, refresh:0 => 0, width: 1920, height: 1080)"}},
      {"d3d9 keeps format and buffers; only bit 0x1 and fullscreen change",
       device_api::d3d9,
       {format::b8g8r8a8_unorm, 1, 1, 0x3, true, 60},
       {format::b8g8r8a8_unorm, 1, 1, 0x2, false, 0},
       true,
       {head + "b8g8r8a8_unorm => b8g8r8a8_unorm, present mode: 0x1 => 0x1, present flag: 0x3 => 0x2, buffers:1 => "
               "1, fullscreen:1 => 0, refresh:60 => 0, width: 1920, height: 1080)"}},
      {"opengl changes nothing but fullscreen",
       device_api::opengl,
       {format::r8g8b8a8_unorm, 1, 0, 0},
       {format::r8g8b8a8_unorm, 1, 0, 0},
       false,
       {"3 mods::swapchain::OnCreateSwapchain(Abort from unchanged desc: 0x0000000000001000)"}},
      {"an unordered refresh rate counts as a change",
       device_api::d3d12,
       {format::r10g10b10a2_unorm, 2, 3, 0x800, false, std::numeric_limits<float>::quiet_NaN()},
       {format::r10g10b10a2_unorm, 2, 3, 0x800, false, std::numeric_limits<float>::quiet_NaN()},
       true,
       {head + "r10g10b10a2_unorm => r10g10b10a2_unorm, present mode: 0x3 => 0x3, present flag: 0x800 "
               "(ALLOW_TEARING) => 0x800, buffers:2 => 2, fullscreen:0 => 0, refresh:nan => nan, width: 1920, "
               "height: 1080)"}},
  };
  // Several cases end as flip chains on the same window and none is refused: a creation alone does
  // not list the window, so the one-per-window rule does not join the cases together.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lines();
    swapchain_desc d = c.in.Make();
    EXPECT_EQ(OnCreateSwapchain(c.api, d, kGame), c.changed);
    const swapchain_desc want = c.out.Make();
    EXPECT_EQ(d.back_buffer.texture.format, want.back_buffer.texture.format);
    EXPECT_EQ(d.back_buffer.texture.samples, want.back_buffer.texture.samples);
    EXPECT_EQ(d.back_buffer_count, want.back_buffer_count);
    EXPECT_EQ(d.present_mode, want.present_mode);
    EXPECT_EQ(d.present_flags, want.present_flags);
    EXPECT_EQ(d.fullscreen_state, want.fullscreen_state);
    // A NaN is unequal to itself, so this comparison would fail even for a rate passed through
    // untouched. The same property makes the handler's before-and-after comparison report a change
    // in that case.
    if (!std::isnan(want.fullscreen_refresh_rate)) {
      EXPECT_EQ(d.fullscreen_refresh_rate, want.fullscreen_refresh_rate);
    }
    EXPECT_EQ(d.sync_interval, 7u);  // copied, never read
    // The order is fixed: entry, window check, then warnings, and the summary of the change or the
    // abort last.
    std::vector<std::string> lines = {kEntry, kGameClass};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    EXPECT_THAT(Lines(), ElementsAreArray(lines));

    // The hand-off: the request as it came, the result only when it changed.
    const ThreadHandoff& h = CurrentThreadHandoff();
    // An assertion that ends the test, because the next line dereferences the optional.
    ASSERT_TRUE(h.requested_desc.has_value());
    // Compared with a newly made input, since d has been rewritten in place by now.
    EXPECT_EQ(Fields(*h.requested_desc), Fields(c.in.Make()));
    // Also shows that an old result is cleared: the second case changes nothing and must find this
    // empty although the first case filled it.
    ASSERT_EQ(h.modified_desc.has_value(), c.changed);
    if (c.changed) {
      EXPECT_EQ(Fields(*h.modified_desc), Fields(d));
    }
  }
}

// The window decides before the description is looked at: the same rewritable description goes to
// each window, and only the window or a failing class-name call differs.
TEST_F(SwapchainCreateTest, WindowsLeftAloneAndWindowsThatPass) {
  struct Case {
    const char* what;
    HWND window;
    bool fail_class_name;
    bool changed;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a tool window, whose class is not read", kTool, false, false,
       {kEntry, "3 mods::swapchain::ShouldModifySwapchain(Tool Window: 0x0000000000001100)",
        "3 mods::swapchain::OnCreateSwapchain(Abort from ShouldModifySwapchain: 0x0000000000001100)"}},
      {"dummy in mixed case", kDummy, false, false,
       {kEntry, "3 mods::swapchain::ShouldModifySwapchain(Checking class name: xxDuMmYwnd)",
        "3 mods::swapchain::ShouldModifySwapchain(Dummy window: 0x0000000000001200)",
        "3 mods::swapchain::OnCreateSwapchain(Abort from ShouldModifySwapchain: 0x0000000000001200)"}},
      {"dummy in capitals", kDummyUpper, false, false,
       {kEntry, "3 mods::swapchain::ShouldModifySwapchain(Checking class name: DUMMY)",
        "3 mods::swapchain::ShouldModifySwapchain(Dummy window: 0x0000000000001300)",
        "3 mods::swapchain::OnCreateSwapchain(Abort from ShouldModifySwapchain: 0x0000000000001300)"}},
      {"GetClassNameA failing gives an empty name, which passes", kDummy, true, true,
       {kEntry, "3 mods::swapchain::ShouldModifySwapchain(Checking class name: )"}},
      {"the null window passes", nullptr, false, true,
       {kEntry, "3 mods::swapchain::ShouldModifySwapchain(Checking class name: )"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lines();
    // Armed on the dummy window, which would be refused if its name could be read. That it passes
    // shows that a failed call counts as an empty name and not as a reason to stop.
    if (c.fail_class_name) Process::Get().failures().get_class_name.Arm();
    // Not yet in the target format, so a format that stays r8g8b8a8_unorm proves that the creation
    // was left alone and did not merely need no change.
    swapchain_desc d = Desc{}.Make();
    EXPECT_EQ(OnCreateSwapchain(device_api::d3d11, d, c.window), c.changed);
    EXPECT_EQ(d.back_buffer.texture.format, c.changed ? format::r10g10b10a2_unorm : format::r8g8b8a8_unorm);
    std::vector<std::string> lines = Lines();
    // Keeps the entry and class-name lines. Were there fewer, resize would pad with empty strings
    // and the comparison below would still fail.
    if (c.changed) lines.resize(2);  // the change line is the first test's
    EXPECT_THAT(lines, ElementsAreArray(c.lines));
  }
}

// A name of 300 characters comes back as its first 255, which is what a 256-character buffer
// leaves beside the terminating null. A longer name is cut and not treated as an error.
TEST_F(SwapchainCreateTest, GetWindowClassNameReadsUpTo255Characters) {
  sim::WindowInfo long_name;
  long_name.class_name = std::string(300, 'w');
  Process::Get().AddWindow(Window(0x2000), long_name);
  EXPECT_EQ(GetWindowClassName(Window(0x2000)), std::string(255, 'w'));
  EXPECT_EQ(GetWindowClassName(kGame), "GameWindow");
  EXPECT_EQ(GetWindowClassName(Window(0x9999)), "");
  // A failing call on a valid window gives the same empty string as an unknown handle, so callers
  // cannot tell the two apart.
  Process::Get().failures().get_class_name.Arm();
  EXPECT_EQ(GetWindowClassName(kGame), "");
}

// Format and buffer count would both be rewritten if the usage allowed it, so the unchanged fields
// show that the whole rewrite is skipped. The missing class-name line shows that the usage is
// checked before the window.
TEST_F(SwapchainCreateTest, NoRenderTargetUsageOnlyLogsTheEntry) {
  Desc in;
  in.usage = resource_usage::copy_source | resource_usage::shader_resource;
  in.buffers = 1;
  swapchain_desc d = in.Make();
  EXPECT_FALSE(OnCreateSwapchain(device_api::d3d11, d, kGame));
  EXPECT_EQ(Fields(d), Fields(in.Make()));
  EXPECT_THAT(Lines(), ElementsAre(kEntry));
  // The request is stored before the usage check, so init_swapchain can find it even for a chain
  // the mod did not touch.
  EXPECT_TRUE(CurrentThreadHandoff().requested_desc.has_value());
  EXPECT_FALSE(CurrentThreadHandoff().modified_desc.has_value());
}

// The refusal depends on what the chain would become: the input is blt mode 0, which the rewrite
// would turn into flip mode 4, a second flip chain on a window that already has one.
TEST_F(SwapchainCreateTest, OneFlipSwapchainPerWindowUnlessResizing) {
  // As swap-chain initialisation will have filled it: one flip chain on the game's window.
  flip_swapchains_by_window().try_emplace(reinterpret_cast<uintptr_t>(kGame))
      .first->insert(0xabc);
  const std::string refusal =
      "2 mods::swapchain::OnCreateSwapchain(Flip swapchain already exists for this window, aborting modification)";
  const Desc in{format::r8g8b8a8_unorm, 1, 0, 0x2};

  // A second one is not rewritten, and its description goes back as it came.
  swapchain_desc d = in.Make();
  EXPECT_FALSE(OnCreateSwapchain(device_api::d3d11, d, kGame));
  EXPECT_EQ(Fields(d), Fields(in.Make()));
  EXPECT_THAT(Lines(), ElementsAre(kEntry, kGameClass, refusal));
  EXPECT_FALSE(CurrentThreadHandoff().modified_desc.has_value());

  // The existing one's resize (its destroy_swapchain came first on this thread) is rewritten,
  // and only that one creation.
  OnDestroySwapchain(nullptr, true);
  d = in.Make();
  // The chain 0xabc is still listed for the window, as the refusal further down shows. It is the
  // resize mark left on this thread by the destroy call that lets this creation through.
  EXPECT_TRUE(OnCreateSwapchain(device_api::d3d11, d, kGame));
  EXPECT_EQ(d.present_mode, 4u);
  // The creation uses up the mark. If it stayed set, each later creation on this thread would
  // escape the limit.
  EXPECT_FALSE(CurrentThreadHandoff().resizing);
  d = in.Make();
  EXPECT_FALSE(OnCreateSwapchain(device_api::d3d11, d, kGame));

  // Only flip DXGI chains count: a blt chain that stays blt, Vulkan and other windows pass.
  Lines();
  Desc msaa = in;
  // Two samples keep the present mode at 0, so the result is no flip chain and is not refused. It
  // still counts as changed, through its format and its buffer count of 1 => 2.
  msaa.samples = 2;
  d = msaa.Make();
  EXPECT_TRUE(OnCreateSwapchain(device_api::d3d11, d, kGame));
  d = in.Make();
  EXPECT_TRUE(OnCreateSwapchain(device_api::vulkan, d, kGame));
  d = in.Make();
  // The null window is a key of its own in the map, with no chain listed under it.
  EXPECT_TRUE(OnCreateSwapchain(device_api::d3d12, d, nullptr));
  // The lines were drained before these three creations, so the refusals provoked earlier are not
  // among them.
  for (const std::string& line : Lines()) EXPECT_NE(line, refusal);

  // With the option off the second flip chain is rewritten too.
  one_flip_swapchain_per_window = false;
  // The expectation below does not leave the test when it fails, so the option is set back to true
  // either way.
  d = in.Make();
  EXPECT_TRUE(OnCreateSwapchain(device_api::d3d11, d, kGame));
  one_flip_swapchain_per_window = true;
}

// The handler receives a reference to the 72-byte description and writes the colour space behind
// it, which is valid only where the host passes the longer structure. The two blocks cover a host
// without it and one with it.
TEST_F(SwapchainCreateTest, VulkanColourSpaceOnlyOnNewerHosts) {
  const std::string change =
      "3 mods::swapchain::OnCreateSwapchain(swap: r8g8b8a8_unorm => r10g10b10a2_unorm, present mode: 0x0 => 0x0, "
      "present flag: 0x0 => 0x0, buffers:2 => 2, fullscreen:0 => 0, refresh:0 => 0, width: 1920, height: 1080)";
  {
    SCOPED_TRACE("host of API version 18: no export, nothing written past the 72 bytes");
    // On the heap by itself, in a block of exactly the description's size, so that a memory
    // checker can report a write past its end.
    auto d = std::make_unique<swapchain_desc>(Desc{}.Make());
    EXPECT_TRUE(OnCreateSwapchain(device_api::vulkan, *d, kGame));
    EXPECT_EQ(d->back_buffer.texture.format, format::r10g10b10a2_unorm);
    // Vulkan gets the format but no tearing flag, and its present mode stays as it came.
    EXPECT_EQ(d->present_flags, 0u);
    // The colour-space warning does not stop the rewrite: the format still changes, the summary
    // follows and the handler returns true.
    EXPECT_THAT(Lines(), ElementsAre(kEntry, kGameClass,
                                     "2 mods::swapchain::OnCreateSwapchain(Failed to set color_space on Vulkan)",
                                     change));
  }
  {
    SCOPED_TRACE("host of API version 20: the colour space after the description, a change of its own");
    Attach(DLL_PROCESS_DETACH, nullptr);
    Start(20);
    // The new process starts a new host log, so the old position would skip its first lines.
    seen_ = 0;
    swapchain_desc_with_color_space d{};
    // Already in the target format with two buffers and no fullscreen, so nothing in the 72 bytes
    // needs changing and the true result comes from the colour space alone.
    d.base = Desc{format::r10g10b10a2_unorm}.Make();
    d.color_space = color_space::srgb_nonlinear;
    // Only the base is passed, yet color_space behind it is written. A caller standing in for a
    // host of version 20 must therefore always pass a base that lies inside the longer structure.
    EXPECT_TRUE(OnCreateSwapchain(device_api::vulkan, d.base, kGame));
    EXPECT_EQ(d.color_space, color_space::hdr10_st2084);
    EXPECT_THAT(Lines(),
                ElementsAre(kEntry, kGameClass,
                            "3 mods::swapchain::OnCreateSwapchain(Detected Reshade API Version 20 or above, setting "
                            "color_space to target_color_space)",
                            "3 mods::swapchain::OnCreateSwapchain(swap: r10g10b10a2_unorm => r10g10b10a2_unorm, "
                            "present mode: 0x0 => 0x0, present flag: 0x0 => 0x0, buffers:2 => 2, fullscreen:0 => 0, "
                            "refresh:0 => 0, width: 1920, height: 1080)"));
    // The copies hold the 72 bytes only.
    EXPECT_EQ(Fields(*CurrentThreadHandoff().modified_desc), Fields(d.base));

    // Without the option nothing is looked up or written.
    set_color_space = false;
    d.color_space = color_space::srgb_nonlinear;
    // With the base already as wanted and the colour space left out, nothing is left to change, so
    // the same call now returns false.
    EXPECT_FALSE(OnCreateSwapchain(device_api::vulkan, d.base, kGame));
    EXPECT_EQ(d.color_space, color_space::srgb_nonlinear);
    set_color_space = true;
  }
}

// The other tests call the handler directly. Here the mod is registered and the description comes
// from the simulated host, which shows that the layout it passes for each version fits what the
// handler writes.
TEST_F(SwapchainCreateTest, TheSimulatedHostPassesEachVersionsDescription) {
  // Through the host's own event, as a game's creation raises it.
  Attach(DLL_PROCESS_ATTACH, nullptr);
  for (int version : {18, 20}) {
    SCOPED_TRACE(version);
    // Undoes the attach made before the loop, or the one from the previous round. The restart that
    // follows replaces the host, so the mod must attach again to register with the new one; the
    // last round is detached by TearDown.
    Attach(DLL_PROCESS_DETACH, nullptr);
    Start(version);
    Attach(DLL_PROCESS_ATTACH, nullptr);
    sim::Device* device = sim::Devices::CreateDevice(device_api::vulkan);
    sim::Swapchain* s = sim::Devices::CreateSwapchain(device, sim::Devices::DefaultSwapchainDesc(64, 64), kGame);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->desc().back_buffer.texture.format, format::r10g10b10a2_unorm);
    if (version == 18) {
      EXPECT_FALSE(s->desc_color_space().has_value());
    } else {
      // An empty optional compares unequal to a value, so this also fails if the host received no
      // colour space.
      EXPECT_EQ(s->desc_color_space(), color_space::hdr10_st2084);
    }
    sim::Devices::DestroyDevice(device);
  }
}

// Attach and detach must each be repeatable without effect, and each attach decides anew from the
// current options which events are registered.
TEST_F(SwapchainCreateTest, AttachRegistersOnceInOrderAndDetachTakesAllBack) {
  float constants[15] = {};
  // Picks the mod's handlers out of all the host's registrations by address and keeps the host's
  // order. A handler registered twice would appear twice, so comparing the list checks order and
  // duplicates together.
  auto events = [] {
    std::vector<addon_event> mine;
    for (const sim::EventRegistration& r : Host::Get().Registrations())
      for (void* h : {reinterpret_cast<void*>(&OnInitDevice), reinterpret_cast<void*>(&OnDestroyDevice),
                      reinterpret_cast<void*>(&OnCreateSwapchain), reinterpret_cast<void*>(&OnInitSwapchain),
                      reinterpret_cast<void*>(&OnDestroySwapchain), reinterpret_cast<void*>(&OnPresent),
                      reinterpret_cast<void*>(&OnSetFullscreenState)})
        if (r.handler == h) mine.push_back(r.event);
    return mine;
  };
  // Counts the lines since the last call only. Two attaches followed by a count of 1 therefore
  // mean that the second one did nothing.
  auto attached_lines = [&] {
    int n = 0;
    for (const std::string& l : Lines()) n += l == "3 mods::swapchain attached.";
    return n;
  };
  const std::vector<addon_event> without_present = {
      addon_event::init_device,       addon_event::destroy_device,     addon_event::create_swapchain,
      addon_event::init_swapchain,    addon_event::destroy_swapchain,  addon_event::set_fullscreen_state};
  std::vector<addon_event> with_present = without_present;
  // One place before the end, so present falls between destroy_swapchain and set_fullscreen_state.
  with_present.insert(with_present.end() - 1, addon_event::present);

  // No proxy code: no present handler.
  proxy_constants = {};
  Attach(DLL_PROCESS_ATTACH, constants);
  Attach(DLL_PROCESS_ATTACH, constants);
  EXPECT_EQ(events(), without_present);
  EXPECT_EQ(attached_lines(), 1);
  // The block was passed in but is not kept, because without proxy code nothing would use it.
  EXPECT_EQ(proxy_constants.data, nullptr);
  Attach(DLL_PROCESS_DETACH, nullptr);
  Attach(DLL_PROCESS_DETACH, nullptr);
  EXPECT_TRUE(events().empty());

  // Cloning with a proxy table: the present handler before set_fullscreen_state, and the
  // settings block stored; other reasons do nothing.
  const std::byte code[1] = {std::byte{1}};
  use_resource_cloning = true;
  // Cloning and a shader table are both set before the attach, since the attach is where the
  // present handler is chosen. A single byte of code is enough, as no device is created here.
  swap_chain_proxy_shaders[device_api::d3d11] = {code, code};
  Attach(DLL_THREAD_ATTACH, constants);
  EXPECT_TRUE(events().empty());
  Attach(DLL_PROCESS_ATTACH, constants);
  Attach(DLL_PROCESS_ATTACH, constants);
  EXPECT_EQ(events(), with_present);
  EXPECT_EQ(attached_lines(), 1);
  // The block is kept by pointer and not copied, so the array must outlive the attachment. Attach
  // is given no length and records 15, so a caller must supply at least 15 floats.
  EXPECT_EQ(proxy_constants.data, constants);
  EXPECT_EQ(proxy_constants.count, 15u);
  Attach(DLL_THREAD_DETACH, nullptr);
  EXPECT_EQ(events(), with_present);
  Attach(DLL_PROCESS_DETACH, nullptr);
  EXPECT_TRUE(events().empty());
  Attach(DLL_PROCESS_DETACH, nullptr);
  swap_chain_proxy_shaders.clear();
  use_resource_cloning = false;
  // The pointer refers to this test's local array and would dangle once the test returns.
  proxy_constants = {};

  // Attached again after a detach, it registers again.
  Attach(DLL_PROCESS_ATTACH, nullptr);
  // The proxy table and cloning are gone by now, so the list is again the one without present: the
  // earlier choice does not stick.
  EXPECT_EQ(events(), without_present);
  EXPECT_EQ(attached_lines(), 1);
}

}  // namespace
}  // namespace talvex::mods::swapchain
