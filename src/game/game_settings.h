// The game's settings list: what its rows need besides the records themselves.
#pragma once

#include <optional>

namespace game {

// The lower limit of the Peak Brightness row.
inline constexpr float kPeakNitsMin = 48.f;

// Row 2's visibility: the written tone mapper is Vanilla+ (HDR). A NaN gives false.
bool IsHdrToneMapper();

// Slider value to shader value.
float ParseHundredth(float value);
float ParseFiftieth(float value);

// Every resettable value row back to its current default, display-derived ones included.
void ResetAllSettings();

struct BrightnessDefaults {
  float peak_nits;
  float game_nits;
};

// The Peak and Game Brightness defaults for a display's reported peak. No peak, or one
// that rounds below the Peak row's minimum or is not finite, counts as none: 1000 and 203.
BrightnessDefaults DeriveBrightnessDefaults(std::optional<float> display_peak);

}  // namespace game
