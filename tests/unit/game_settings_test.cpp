// The game's settings list on the settings page: its rows, the block they write, preset
// Off, Reset All, the About links and the brightness defaults derived from a display.
#include "game/game_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame/host.h"
#include "game/about.h"
#include "game/game.h"
#include "sim/host/devices.h"
#include "sim/host/imgui_recorder.h"
#include "sim/process/dxgi.h"
#include "sim/process/simulation.h"
#include "utils/settings/settings.h"

namespace game {
namespace {

using talvex::utils::settings::Setting;
using talvex::utils::settings::UpdateSetting;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Type = talvex::utils::settings::SettingValueType;
namespace settings = talvex::utils::settings;
namespace sim = talvex::sim;

using Block = std::array<float, 15>;

// Copies the first 60 bytes of shader_injection into fifteen floats, so tests can compare the
// block as a whole or address one float by position.
Block ReadBlock() {
  Block block;
  std::memcpy(block.data(), &shader_injection, sizeof(block));
  return block;
}

// The order is that of the block, not of the list: peak, game and UI nits first, then scene
// grading, tone mapper, exposure and so on. Values are parsed ones, so a row whose default is 50
// and whose parse divides by fifty stands here as 1.
constexpr Block kDefaultBlock = {1000, 203, 203, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 0};
// Differs from the defaults in two floats: the peak drops from 1000 to 203, level with game and
// UI, and the tone mapper goes from 1 to 0.
constexpr Block kGameLookBlock = {203, 203, 203, 1, 0, 1, 1, 1, 1, 1, 1, 0, 0, 1, 0};

class GameSettingsTest : public ::testing::Test {
 protected:
  // The process and the module come first, then the ImGui table, then Attach, so the settings
  // attach to a host that is already in place. The trace is cleared last, which keeps calls made
  // while attaching out of what Saves() counts.
  void SetUp() override {
    sim::StartProcess();
    talvex::frame::SetOwnModule(sim::Process::Get().AddModule("self.dll", {}));
    talvex::frame::SetImGuiTable(recorder.table());
    settings::Attach(DLL_PROCESS_ATTACH, &GameSettings, OnPresetOff);
    sim::Host::Get().ClearTrace();
  }
  // Detaches while the simulated process and the recorder's table are still there, and resets the
  // process last. The balance check here covers the frames of every test that uses the fixture.
  void TearDown() override {
    settings::Attach(DLL_PROCESS_DETACH, nullptr);
    // The preset index is a global that outlives the test; a test that switched to Off would
    // otherwise hand index 0 to the next one.
    settings::preset_index = 1;
    EXPECT_THAT(recorder.Errors(), IsEmpty()) << "a frame did not balance";
    talvex::frame::SetImGuiTable(nullptr);
    sim::Process::Get().Reset();
  }

  // Scripted input is consumed while the page draws, so a test scripts first, calls this, then
  // looks at the result.
  void Frame() { sim::Host::Get().DrawOverlays(); }

  // Whether the last frame drew the row of `key`.
  static bool Drawn(const std::string& key) {
    // Matches by substring, because the recorded id may carry more than the row's key. Ask for a
    // key that is not the beginning of another key: ColorGradeSaturation would also match the row
    // ColorGradeSaturationCorrection.
    for (const auto& c : sim::ImGuiRecorder::Get().Calls())
      if (c.id.find("##Key" + key) != std::string::npos) return true;
    return false;
  }
  // Collects the config writes traced since SetUp, or since the last ClearTrace. Searching
  // backwards from position 0 makes rfind a test for "starts with".
  static std::vector<std::string> Saves() {
    std::vector<std::string> saves;
    for (const std::string& line : sim::Host::Get().Trace())
      if (line.rfind("call\tReShadeSetConfigValue(", 0) == 0) saves.push_back(line);
    return saves;
  }

  sim::ImGuiRecorder& recorder = sim::ImGuiRecorder::Get();
};

// The fifteen value rows in list order, each with the float it writes and the float its
// parse gives at the row's two limits.
TEST_F(GameSettingsTest, ValueRowsWriteTheirFloatThroughTheirParseAtBothLimits) {
  // The index is the float's place in the block, which differs from the row's place in the list:
  // ToneMapType is the first row but writes float 4.
  struct Row {
    const char* key;
    const char* label;
    const char* section;
    Type type;
    float default_value, min, max;
    const char* format;
    size_t index;
    float at_min, at_max;
  };
  // The last two columns hold the parsed limits. Highlights at 100 gives 100 / 50 = 2, Scene
  // Grading at 100 gives 100 / 100 = 1, and the nits rows pass through unchanged.
  const Row rows[] = {
      {"ToneMapType", "Tone Mapper", "Tone Mapping", Type::INTEGER, 1, 0, 1, "%.0f", 4, 0, 1},
      {"ToneMapPeakNits", "Peak Brightness", "Tone Mapping", Type::FLOAT, 1000, 48, 4000, "%.0f", 0, 48,
       4000},
      {"ToneMapGameNits", "Game Brightness", "Tone Mapping", Type::FLOAT, 203, 48, 500, "%.0f", 1, 48, 500},
      {"ToneMapUINits", "UI Brightness", "Tone Mapping", Type::FLOAT, 203, 48, 500, "%.0f", 2, 48, 500},
      {"ColorGradeScene", "Scene Grading", "Scene Grading", Type::FLOAT, 100, 0, 100, "%.0f", 3, 0, 1},
      {"ColorGradeSaturationCorrection", "Saturation Correction", "Scene Grading", Type::FLOAT, 0, 0, 100,
       "%.0f", 14, 0, 1},
      {"ColorGradeExposure", "Exposure", "Color Grading", Type::FLOAT, 1, 0, 2, "%.2f", 5, 0, 2},
      {"ColorGradeHighlights", "Highlights", "Color Grading", Type::FLOAT, 50, 0, 100, "%.0f", 6, 0, 2},
      {"ColorGradeShadows", "Shadows", "Color Grading", Type::FLOAT, 50, 0, 100, "%.0f", 7, 0, 2},
      {"ColorGradeContrast", "Contrast", "Color Grading", Type::FLOAT, 50, 0, 100, "%.0f", 8, 0, 2},
      {"ColorGradeSaturation", "Saturation", "Color Grading", Type::FLOAT, 50, 0, 100, "%.0f", 9, 0, 2},
      {"ColorGradeHighlightSaturation", "Highlight Saturation", "Color Grading", Type::FLOAT, 50, 0, 100,
       "%.0f", 10, 0, 2},
      {"ColorGradeBlowout", "Blowout", "Color Grading", Type::FLOAT, 0, 0, 100, "%.0f", 11, 0, 1},
      {"ColorGradeFlare", "Flare", "Color Grading", Type::FLOAT, 0, 0, 100, "%.0f", 12, 0, 2},
      {"fxBloom", "Bloom", "Effects", Type::FLOAT, 50, 0, 100, "%.0f", 13, 0, 2},
  };
  // Fifteen value rows plus seven keyless ones. This is an ASSERT because the loop below indexes
  // the list, and a shorter one would be read past its end.
  ASSERT_EQ(GameSettings.size(), 22u);
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    const Setting& s = *GameSettings[i];
    SCOPED_TRACE(r.key);
    EXPECT_EQ(s.key, r.key);
    EXPECT_EQ(s.label, r.label);
    EXPECT_EQ(s.section, r.section);
    EXPECT_EQ(s.value_type, r.type);
    EXPECT_EQ(s.default_value, r.default_value);
    EXPECT_EQ(s.min, r.min);
    EXPECT_EQ(s.GetMax(), r.max);
    EXPECT_EQ(s.format, r.format);
    EXPECT_TRUE(s.group.empty());
    EXPECT_TRUE(s.can_reset);
    EXPECT_FALSE(s.is_global);
    EXPECT_FALSE(s.tint.has_value());

    // Stops the test if the update is refused, since the float read next would then say nothing
    // about the parse.
    ASSERT_TRUE(UpdateSetting(r.key, r.min));
    EXPECT_FLOAT_EQ(ReadBlock()[r.index], r.at_min);
    ASSERT_TRUE(UpdateSetting(r.key, r.max));
    EXPECT_FLOAT_EQ(ReadBlock()[r.index], r.at_max);
    // Puts the row back on its default before the next row is driven.
    UpdateSetting(r.key, r.default_value);
  }
  EXPECT_THAT(GameSettings[0]->labels, ElementsAre("Vanilla", "Vanilla+ (HDR)"));
  // Both parses are checked exactly here, while the rows above allow float rounding: 100
  // hundredths and 50 fiftieths must each be precisely 1.
  EXPECT_EQ(ParseHundredth(100), 1.0f);
  EXPECT_EQ(ParseFiftieth(50), 1.0f);
}

// Tooltips are gathered in list order and compared in one go, so a missing, extra or swapped text
// shows up with its position. Empty strings are expected for Exposure through Saturation and for
// Bloom.
TEST_F(GameSettingsTest, TooltipsOfTheValueRows) {
  std::vector<std::string> tooltips;
  for (size_t i = 0; i < 15; ++i) tooltips.push_back(GameSettings[i]->tooltip);
  EXPECT_THAT(tooltips, ElementsAre("Sets the tone mapper type", "Sets the value of peak white in nits",
                                    "Sets the value of 100% white in nits",
                                    "Sets the brightness of UI and HUD elements in nits",
                                    "Scene grading as applied by the game",
                                    "Corrects unbalanced saturation from per-channel grading.", "", "", "",
                                    "", "", "Adds or removes highlight color.",
                                    "Controls highlight desaturation due to overexposure.",
                                    "Flare/Glare Compensation", ""));
}

// The seven keyless rows bind nothing and are never saved; the four links share a line.
TEST_F(GameSettingsTest, AboutAndOptionsRows) {
  // The label is a std::string while the other texts are plain pointers, and an empty tint means
  // the button sets no colour of its own.
  struct Row {
    Type type;
    std::string label;
    const char* section;
    const char* group;
    std::optional<uint32_t> tint;
  };
  const Row rows[] = {
      {Type::TEXT_WRAPPED, kAbout.credit, "About", "", std::nullopt},
      {Type::TEXT_WRAPPED, "Mod Version: 2.0.1", "About", "", std::nullopt},
      {Type::BUTTON, "Talvex Chat", "About", "button-line-1", 0x5865F2},
      {Type::BUTTON, "Talvex Source", "About", "button-line-1", std::nullopt},
      {Type::BUTTON, kAbout.donation_a.caption, "About", "button-line-1", std::nullopt},
      {Type::BUTTON, kAbout.donation_b.caption, "About", "button-line-1", std::nullopt},
      {Type::BUTTON, "Reset All", "Options", "button-line-2", std::nullopt},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    // The keyless rows follow the fifteen value rows, so they take list positions 15 to 21.
    const Setting& s = *GameSettings[15 + i];
    SCOPED_TRACE(rows[i].label);
    EXPECT_TRUE(s.key.empty());
    EXPECT_EQ(s.binding, nullptr);
    EXPECT_EQ(s.value_type, rows[i].type);
    EXPECT_EQ(s.label, rows[i].label);
    EXPECT_EQ(s.section, rows[i].section);
    EXPECT_EQ(s.group, rows[i].group);
    EXPECT_EQ(s.tint, rows[i].tint);
    EXPECT_EQ(s.default_value, 0.f);
  }
  // A change saves the fifteen values of preset 1 and nothing else.
  recorder.SetSlider("fxBloom", 80);
  // One frame both takes the slider's answer and saves. Fifteen writes match the fifteen value
  // rows, which leaves no write for a keyless row or a second preset.
  Frame();
  EXPECT_EQ(Saves().size(), 15u);
}

// Nothing is changed before the first check, so the block's contents come from Attach alone. The
// Peak row then shows because the default tone mapper writes 1.
TEST_F(GameSettingsTest, BlockHoldsTheDefaultsAfterAttach) {
  EXPECT_THAT(ReadBlock(), ElementsAreArray(kDefaultBlock));
  Frame();
  EXPECT_TRUE(Drawn("ToneMapPeakNits"));
}

// Three values are moved off their defaults first, so the final block proves they were
// overwritten: exposure returns from 1.7 to 1 and blowout to 0.
TEST_F(GameSettingsTest, PresetOffPutsTheGamesLookBackAndHidesThePeakRow) {
  UpdateSetting("ToneMapPeakNits", 2500);
  UpdateSetting("ColorGradeExposure", 1.7f);
  UpdateSetting("ColorGradeBlowout", 40);
  recorder.SetValue("Preset", "0");
  Frame();
  EXPECT_EQ(settings::preset_index, 0);
  EXPECT_THAT(ReadBlock(), ElementsAreArray(kGameLookBlock));
  // Switching to Off changes the block but must not write the config, or the values of the user's
  // preset could be lost.
  EXPECT_THAT(Saves(), IsEmpty());
  // The frame above handled the switch partway through drawing. A second one gives a page drawn
  // wholly after it, and that is the page Drawn() looks at.
  Frame();
  EXPECT_FALSE(Drawn("ToneMapPeakNits"));
  EXPECT_TRUE(Drawn("ToneMapGameNits"));
}

// Visibility follows the float the tone mapper wrote, not the row's own value.
TEST_F(GameSettingsTest, PeakRowFollowsTheWrittenToneMapper) {
  recorder.SetValue("ToneMapType", "0");
  Frame();
  // The float is checked before the next frame, because that frame's visibility depends on it.
  EXPECT_EQ(shader_injection.ToneMapType, 0.f);
  Frame();
  EXPECT_FALSE(Drawn("ToneMapPeakNits"));

  recorder.SetValue("ToneMapType", "1");
  Frame();
  EXPECT_EQ(shader_injection.ToneMapType, 1.f);
  Frame();
  EXPECT_TRUE(Drawn("ToneMapPeakNits"));

  // The row still says Vanilla+ (HDR), but the block does not.
  shader_injection.ToneMapType = 0.f;
  EXPECT_FALSE(IsHdrToneMapper());
  // NaN compares unequal to 0, so a check written as "not zero" would take it for HDR.
  shader_injection.ToneMapType = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(IsHdrToneMapper());
  shader_injection.ToneMapType = 1.f;
  EXPECT_TRUE(IsHdrToneMapper());
}

TEST_F(GameSettingsTest, ResetAllPutsEveryValueBackAndSavesAfterTheFrame) {
  // Zero differs from the default of each of these rows (1, 1000, 100, 1 and 50), so none of them
  // can pass by having stayed where it was.
  for (const char* key :
       {"ToneMapType", "ToneMapPeakNits", "ColorGradeScene", "ColorGradeExposure", "fxBloom"})
    UpdateSetting(key, 0.f);
  recorder.Click("Reset All");
  Frame();
  EXPECT_THAT(ReadBlock(), ElementsAreArray(kDefaultBlock));
  // The whole preset is written once, fifteen values, although five rows had been moved; a save
  // per reset row would give a larger count.
  EXPECT_EQ(Saves().size(), 15u);
  // The rows' own values must return too, not just the block. The tone mapper is an INTEGER row
  // and is read through value_as_int.
  EXPECT_EQ(GameSettings[1]->value, 1000.f);
  EXPECT_EQ(GameSettings[0]->value_as_int, 1);
}

TEST_F(GameSettingsTest, EachLinkButtonOpensItsOwnPage) {
  const PageLink links[] = {kAbout.community, kAbout.source, kAbout.donation_a, kAbout.donation_b};
  std::vector<std::string> addresses;
  for (const PageLink& link : links) {
    SCOPED_TRACE(link.caption);
    recorder.Click(link.caption);
    Frame();
    // A click still pending means no button with that caption took it, and the call list below
    // would then be about an earlier link.
    ASSERT_FALSE(recorder.HasPendingScript());
    std::vector<sim::ShellExecuteCall> calls = sim::Process::Get().ShellExecuteCalls();
    // The process keeps the calls of the whole test, so each click must add exactly one: one call
    // after the first link, four after the last.
    ASSERT_EQ(calls.size(), addresses.size() + 1);
    const sim::ShellExecuteCall& call = calls.back();
    EXPECT_EQ(call.owner, nullptr);
    EXPECT_EQ(call.verb, "open");
    EXPECT_EQ(call.file, link.address);
    EXPECT_EQ(call.parameters, std::nullopt);
    EXPECT_EQ(call.directory, std::nullopt);
    EXPECT_EQ(call.show, SW_SHOWNORMAL);
    // The project's own pages, each its own.
    EXPECT_EQ(std::string(link.address).rfind("https://talvex.invalid/", 0), 0u);
    // Comparing with the addresses seen so far covers every pair by the end of the loop.
    for (const std::string& seen : addresses) EXPECT_NE(seen, link.address);
    addresses.push_back(link.address);
  }
}

TEST_F(GameSettingsTest, AFailedShellIsIgnored) {
  sim::Process::Get().failures().shell_execute.Always();
  recorder.Click("Talvex Source");
  Frame();
  ASSERT_EQ(sim::Process::Get().ShellExecuteCalls().size(), 1u);
  // ShellExecute reports success with a value above 32, so this confirms that the call really
  // failed before the checks that nothing came of it.
  EXPECT_LE(sim::Process::Get().ShellExecuteCalls()[0].result, 32);
  EXPECT_THAT(sim::Host::Get().Logs(), IsEmpty());
  EXPECT_THAT(ReadBlock(), ElementsAreArray(kDefaultBlock));
}

// Display peak to the Peak and Game Brightness defaults. A peak that rounds below the
// Peak row's minimum, or is not a number at all, counts as no peak.
TEST(BrightnessDefaults, FollowTheDisplaysPeak) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::optional<float> peak;
    float peak_default, game_default;
  };
  // The game default stays at 203 from a peak of 1000 up, and at 100 for peaks of 300 and 48. It
  // follows the rounded peak: 799.5 gives the same 172 as 800. A peak of 47.4 rounds to 47, below
  // the minimum of 48, so it falls back to 1000 and 203 just as a missing peak does.
  const Case cases[] = {
      {1000, 1000, 203},  {800, 800, 172},           {600, 600, 138},
      {400, 400, 101},    {300, 300, 100},           {1500, 1500, 203},
      {4000, 4000, 203},  {std::nullopt, 1000, 203}, {799.5f, 800, 172},  // halves away from zero
      {47.5f, 48, 100},                                                   // rounds onto the minimum
      {47.4f, 1000, 203}, {0.3f, 1000, 203},         {0, 1000, 203},
      {-400, 1000, 203},  {nan, 1000, 203},          {inf, 1000, 203},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peak ? std::to_string(*c.peak) : "none");
    BrightnessDefaults d = DeriveBrightnessDefaults(c.peak);
    EXPECT_EQ(d.peak_nits, c.peak_default);
    EXPECT_EQ(d.game_nits, c.game_default);
  }
}

// The first swap chain is initialised on another thread while the page draws frame after
// frame. Peak 400 gives the pair (400, 101); with the rows at 400 and 203, a frame that
// sees the old pair (1000, 203) or the new one shows exactly one of the two reset buttons
// at its default. A frame must never see half of each.
TEST_F(GameSettingsTest, PageFramesSeeTheOldOrTheNewBrightnessDefaultsNeverAMix) {
  // The display has to report HDR10 output and its peak before the swap chain is initialised, as
  // the brightness defaults are derived during that step.
  sim::Dxgi::Get().output()->set_color_space(DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020);
  sim::Dxgi::Get().output()->set_max_luminance(400);
  sim::Device* device = sim::Devices::CreateDevice(reshade::api::device_api::d3d11);
  sim::Swapchain* swapchain = sim::Devices::CreateSwapchain(
      device, sim::Devices::DefaultSwapchainDesc(1920, 1080), reinterpret_cast<void*>(0x1000));
  // Fixes the Peak row's value before the thread starts, so from then on the state of its reset
  // button changes with the default alone.
  ASSERT_TRUE(UpdateSetting("ToneMapPeakNits", 400.f));

  // Relaxed: the flag must not order the page's reads after the defaults' writes.
  std::atomic<bool> initialised{false};
  // No ASSERT may stand between here and the join: it would return from the test, and destroying a
  // thread that is still joinable ends the program.
  std::thread init([&] {
    OnInitSwapchain(swapchain, false);
    initialised.store(true, std::memory_order_relaxed);
  });
  // A reset button is drawn disabled when its row is at the default. ADD_FAILURE is used because
  // ASSERT macros cannot return from a function that yields a value.
  auto at_default = [](const std::string& key) {
    for (const auto& c : sim::ImGuiRecorder::Get().Calls())
      if (c.name == "Button" && c.id.find("##Reset" + key) != std::string::npos) return c.disabled;
    ADD_FAILURE() << "no reset button for " << key;
    return false;
  };
  int mixed = 0;
  int frames_after = 0;
  // Ends three frames after the flag is first seen, so the new pair is drawn as well. The cap of
  // 20000 keeps the loop finite should the flag not arrive.
  for (int frame = 0; frame < 20000 && frames_after < 3; ++frame) {
    // Read before drawing, so a counted frame starts after the flag was seen.
    if (initialised.load(std::memory_order_relaxed)) ++frames_after;
    Frame();
    // The old pair gives enabled and disabled, the new pair disabled and enabled. A mix of 400 and
    // 203 disables both buttons, and 1000 and 101 enables both, so equal states reveal it.
    if (at_default("ToneMapPeakNits") == at_default("ToneMapGameNits")) ++mixed;
  }
  // Joining orders the other thread's writes before the plain reads of default_value below.
  init.join();
  EXPECT_EQ(mixed, 0);
  // EXPECT rather than ASSERT, so a failure still reaches the lines that restore the defaults.
  EXPECT_EQ(GameSettings[1]->default_value, 400.f);
  EXPECT_EQ(GameSettings[2]->default_value, 101.f);
  EXPECT_TRUE(at_default("ToneMapPeakNits"));
  // The list is the process's own: later tests of this executable expect its defaults.
  GameSettings[1]->default_value = 1000.f;
  GameSettings[2]->default_value = 203.f;
}

}  // namespace
}  // namespace game
