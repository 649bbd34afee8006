// The game's 22 settings rows, the preset-Off look, Reset All and the display-derived
// brightness defaults.
#include "game/game_settings.h"

#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "frame/log.h"
#include "game/about.h"
#include "game/game.h"
#include "platform/windows.h"
#include "utils/swapchain/display_peak.h"

// The simulated host reads the block through this; on Windows nothing is exported here.
extern "C" TALVEX_SIM_EXPORT const float* const TALVEX_SIM_CONSTANTS =
    reinterpret_cast<const float*>(&game::shader_injection);

namespace game {

namespace {

using talvex::utils::settings::Setting;
using Type = talvex::utils::settings::SettingValueType;

// The rows below only take addresses inside the block, so they don't depend on which source file
// is initialised first.
InjectionConstants& c = shader_injection;

// The value is an index into the labels: 0 is Vanilla, 1 is Vanilla+ (HDR). IsHdrToneMapper relies
// on Vanilla being 0.
Setting tone_map_type{.key = "ToneMapType",
                      .binding = &c.ToneMapType,
                      .value_type = Type::INTEGER,
                      .default_value = 1.f,
                      .label = "Tone Mapper",
                      .section = "Tone Mapping",
                      .tooltip = "Sets the tone mapper type",
                      .labels = {"Vanilla", "Vanilla+ (HDR)"}};
// The default of 1000 holds until OnInitSwapchain replaces it with the display's peak. The minimum
// is the constant that DeriveBrightnessDefaults tests against, so a derived default can't fall
// below the slider's range.
Setting peak_nits{.key = "ToneMapPeakNits",
                  .binding = &c.ToneMapPeakNits,
                  .default_value = 1000.f,
                  .label = "Peak Brightness",
                  .section = "Tone Mapping",
                  .tooltip = "Sets the value of peak white in nits",
                  .min = kPeakNitsMin,
                  .max = 4000.f,
                  .is_visible = IsHdrToneMapper};
// This default is replaced too, by a value from 100 to 203 that depends on the display's peak.
Setting game_nits{.key = "ToneMapGameNits",
                  .binding = &c.ToneMapGameNits,
                  .default_value = 203.f,
                  .label = "Game Brightness",
                  .section = "Tone Mapping",
                  .tooltip = "Sets the value of 100% white in nits",
                  .min = 48.f,
                  .max = 500.f};
// Unlike the two rows above, this default stays at 203 whatever the display reports.
Setting ui_nits{.key = "ToneMapUINits",
                .binding = &c.ToneMapUINits,
                .default_value = 203.f,
                .label = "UI Brightness",
                .section = "Tone Mapping",
                .tooltip = "Sets the brightness of UI and HUD elements in nits",
                .min = 48.f,
                .max = 500.f};
// Shown as a percentage: the default 100 becomes 1.0 through ParseHundredth.
Setting scene{.key = "ColorGradeScene",
              .binding = &c.ColorGradeScene,
              .default_value = 100.f,
              .label = "Scene Grading",
              .section = "Scene Grading",
              .tooltip = "Scene grading as applied by the game",
              .parse = ParseHundredth};
Setting saturation_correction{.key = "ColorGradeSaturationCorrection",
                              .binding = &c.ColorGradeSaturationCorrection,
                              .default_value = 0.f,
                              .label = "Saturation Correction",
                              .section = "Scene Grading",
                              .tooltip = "Corrects unbalanced saturation from per-channel grading.",
                              .parse = ParseHundredth};
// No parse function is set here, and the default is already 1 rather than 50 as in the rows that
// follow.
Setting exposure{.key = "ColorGradeExposure",
                 .binding = &c.ColorGradeExposure,
                 .default_value = 1.f,
                 .label = "Exposure",
                 .section = "Color Grading",
                 .max = 2.f,
                 .format = "%.2f"};
// For the rows parsed with ParseFiftieth, 50 on the slider means 1.0 in the shader and 100 would
// mean 2.0.
Setting highlights{.key = "ColorGradeHighlights",
                   .binding = &c.ColorGradeHighlights,
                   .default_value = 50.f,
                   .label = "Highlights",
                   .section = "Color Grading",
                   .parse = ParseFiftieth};
Setting shadows{.key = "ColorGradeShadows",
                .binding = &c.ColorGradeShadows,
                .default_value = 50.f,
                .label = "Shadows",
                .section = "Color Grading",
                .parse = ParseFiftieth};
Setting contrast{.key = "ColorGradeContrast",
                 .binding = &c.ColorGradeContrast,
                 .default_value = 50.f,
                 .label = "Contrast",
                 .section = "Color Grading",
                 .parse = ParseFiftieth};
Setting saturation{.key = "ColorGradeSaturation",
                   .binding = &c.ColorGradeSaturation,
                   .default_value = 50.f,
                   .label = "Saturation",
                   .section = "Color Grading",
                   .parse = ParseFiftieth};
Setting highlight_saturation{.key = "ColorGradeHighlightSaturation",
                             .binding = &c.ColorGradeHighlightSaturation,
                             .default_value = 50.f,
                             .label = "Highlight Saturation",
                             .section = "Color Grading",
                             .tooltip = "Adds or removes highlight color.",
                             .parse = ParseFiftieth};
Setting blowout{.key = "ColorGradeBlowout",
                .binding = &c.ColorGradeBlowout,
                .default_value = 0.f,
                .label = "Blowout",
                .section = "Color Grading",
                .tooltip = "Controls highlight desaturation due to overexposure.",
                .parse = ParseHundredth};
// Same scale as the neighbouring rows but starting from zero: 0 gives 0.0 and 50 gives 1.0.
Setting flare{.key = "ColorGradeFlare",
              .binding = &c.ColorGradeFlare,
              .default_value = 0.f,
              .label = "Flare",
              .section = "Color Grading",
              .tooltip = "Flare/Glare Compensation",
              .parse = ParseFiftieth};
Setting bloom{.key = "fxBloom",
              .binding = &c.fxBloom,
              .default_value = 50.f,
              .label = "Bloom",
              .section = "Effects",
              .parse = ParseFiftieth};

// The rows from here on have no key and no binding. ResetAllSettings recognises them by the empty
// key and passes over them.
Setting credit{.value_type = Type::TEXT_WRAPPED, .label = kAbout.credit, .section = "About"};
Setting version{.value_type = Type::TEXT_WRAPPED, .label = "Mod Version: 2.0.1", .section = "About"};
Setting community{.value_type = Type::BUTTON,
                  .label = kAbout.community.caption,
                  .section = "About",
                  .group = "button-line-1",
                  .tint = 0x5865F2,
                  .on_change = OpenCommunityLink};
Setting source{.value_type = Type::BUTTON,
               .label = kAbout.source.caption,
               .section = "About",
               .group = "button-line-1",
               .on_change = OpenSourceLink};
Setting donation_a{.value_type = Type::BUTTON,
                   .label = kAbout.donation_a.caption,
                   .section = "About",
                   .group = "button-line-1",
                   .on_change = OpenDonationLinkA};
Setting donation_b{.value_type = Type::BUTTON,
                   .label = kAbout.donation_b.caption,
                   .section = "About",
                   .group = "button-line-1",
                   .on_change = OpenDonationLinkB};
// Having no key itself, this row is not among those it resets.
Setting reset_all{.value_type = Type::BUTTON,
                  .label = "Reset All",
                  .section = "Options",
                  .group = "button-line-2",
                  .on_change = ResetAllSettings};

// Set by the first swap chain of the process; never cleared.
std::atomic<bool> brightness_defaults_derived{false};

}  // namespace

// The order matters beyond display: OnInitSwapchain reaches the Peak and Game Brightness rows as
// elements 1 and 2. Inserting or moving a row ahead of them means changing those indices as well.
talvex::utils::settings::SettingList GameSettings = {
    &tone_map_type, &peak_nits,  &game_nits,  &ui_nits,  &scene,      &saturation_correction,
    &exposure,      &highlights, &shadows,    &contrast, &saturation, &highlight_saturation,
    &blowout,       &flare,      &bloom,      &credit,   &version,    &community,
    &source,        &donation_a, &donation_b, &reset_all};

// Looks at the constants block, not at the row, so it follows what was last written for the
// shaders. The block starts zeroed, which gives false until a tone mapper has been written.
bool IsHdrToneMapper() {
  return shader_injection.ToneMapType > 0.f;
}

// For example, 75 becomes 0.75.
float ParseHundredth(float value) {
  return value * 0.01f;
}

// For example, 25 becomes 0.5 and 50 becomes 1.0.
float ParseFiftieth(float value) {
  return value * 0.02f;
}

void OnPresetOff() {
  using talvex::utils::settings::UpdateSetting;
  // Values are in slider units, like the rows' defaults: 50, not 1.0. They differ from those
  // defaults in the tone mapper, 0 instead of 1, and in the fixed peak of 203; Game Brightness is
  // also pinned to 203, even where the display gave a lower default. All fifteen keyed rows are
  // listed, so a new value row needs an entry here or selecting Off leaves it as it was.
  static const std::pair<const char*, float> kGameLook[] = {
      {"ToneMapType", 0.f},         {"ToneMapPeakNits", 203.f},     {"ToneMapGameNits", 203.f},
      {"ToneMapUINits", 203.f},     {"ColorGradeScene", 100.f},     {"ColorGradeSaturationCorrection", 0.f},
      {"ColorGradeExposure", 1.f},  {"ColorGradeHighlights", 50.f}, {"ColorGradeShadows", 50.f},
      {"ColorGradeContrast", 50.f}, {"ColorGradeSaturation", 50.f}, {"ColorGradeHighlightSaturation", 50.f},
      {"ColorGradeBlowout", 0.f},   {"ColorGradeFlare", 0.f},       {"fxBloom", 50.f},
  };
  for (const auto& [key, value] : kGameLook) UpdateSetting(key, value);
}

void ResetAllSettings() {
  // The defaults are read under the lock, since a swap chain may be deriving them now;
  // UpdateSetting takes the lock itself.
  std::vector<std::pair<std::string, float>> defaults;
  {
    std::unique_lock lock(talvex::utils::settings::mutex);
    // Keys and defaults are copied out so that the lock can be released before the updates;
    // calling UpdateSetting inside this scope would take the same mutex twice on one thread.
    for (const Setting* s : GameSettings)
      if (!s->key.empty() && s->can_reset) defaults.emplace_back(s->key, s->default_value);
  }
  for (const auto& [key, value] : defaults) talvex::utils::settings::UpdateSetting(key, value);
}

BrightnessDefaults DeriveBrightnessDefaults(std::optional<float> display_peak) {
  float peak = 1000.f;
  if (display_peak) {
    // Rounding comes before the test, so 47.5 becomes 48 and is accepted, while 47.4 becomes 47
    // and leaves the peak at 1000. The finite check is needed for infinity, which would pass the
    // comparison.
    const float rounded = std::roundf(*display_peak);
    // A peak under the row's minimum (a display reporting 0) would make Reset All cap
    // the picture at nothing.
    if (std::isfinite(rounded) && rounded >= kPeakNitsMin) peak = rounded;
  }
  const double p = peak;
  // The exponent is 0.2 at a peak of 1000 and changes by 0.42 for each factor of ten. A peak of
  // 1000 gives v of about 203.2, so 203; a peak of 600 gives an exponent of about 0.107 and v of
  // about 137.9, so 138.
  const double e = std::log10(p / 1000.0) * 0.42 + 1.2 - 1.0;
  const double v = std::pow(0.2649625604210072, e) * p * 0.2649625604210072;
  float game = std::roundf(static_cast<float>(v));
  // Dim displays end up at the lower limit: a peak of 300 gives about 82, which is raised to 100.
  if (game < 100.f)
    game = 100.f;
  else if (game > 300.f)
    game = 300.f;
  // The final cap equals the row's built-in default, so a display can lower Game Brightness but
  // not raise it. A peak of 2000 computes 343, is limited to 300 and is returned as 203.
  return {peak, std::fminf(game, 203.f)};
}

void OnInitSwapchain(reshade::api::swapchain* swapchain, bool resize) {
  (void)resize;
  // Once per process: a second swap chain, or one on another monitor, keeps the first's.
  if (brightness_defaults_derived.exchange(true)) return;
  // Nothing thrown while asking the display or taking the lock may travel up into the host that
  // called this handler; it is logged instead.
  try {
    // The display is queried and the numbers worked out before locking, so the mutex is held for
    // the two assignments alone.
    const BrightnessDefaults defaults =
        DeriveBrightnessDefaults(talvex::utils::swapchain::GetPeakNits(swapchain));
    // Pairs with the lock in ResetAllSettings, which then sees either both old defaults or both
    // new ones.
    std::unique_lock lock(talvex::utils::settings::mutex);
    // Only the defaults change here. The current values and the constants block are left alone, so
    // a brightness the user has chosen is not overwritten.
    GameSettings[1]->default_value = defaults.peak_nits;
    GameSettings[2]->default_value = defaults.game_nits;
  } catch (const std::exception& e) {
    talvex::Log(talvex::LogLevel::error) << "game::OnInitSwapchain(" << e.what() << ")";
  } catch (...) {
    talvex::Log(talvex::LogLevel::error) << "game::OnInitSwapchain(unknown exception)";
  }
}

}  // namespace game
