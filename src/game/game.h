// The Duskmere add-on: its settings block, settings list, custom shaders and handlers.
#pragma once

#include <cstddef>
#include <span>

#include "host/api.h"
#include "mods/shader/custom_shader.h"
#include "utils/settings/settings.h"

namespace game {

// The settings as the replacement shaders read them: four registers of constant buffer 13.
struct InjectionConstants {
  float ToneMapPeakNits;
  float ToneMapGameNits;
  float ToneMapUINits;
  float ColorGradeScene;
  float ToneMapType;
  float ColorGradeExposure;
  float ColorGradeHighlights;
  float ColorGradeShadows;
  float ColorGradeContrast;
  float ColorGradeSaturation;
  float ColorGradeHighlightSaturation;
  float ColorGradeBlowout;
  float ColorGradeFlare;
  float fxBloom;
  float ColorGradeSaturationCorrection;
};
static_assert(sizeof(InjectionConstants) == 15 * sizeof(float));

extern InjectionConstants shader_injection;
extern talvex::utils::settings::SettingList GameSettings;
extern talvex::mods::shader::CustomShaderTable custom_shaders;

// The swap-chain proxy pass's shaders for Direct3D 11 and 12.
struct ProxyShaderCode {
  std::span<const std::byte> vertex_shader;
  std::span<const std::byte> pixel_shader;
};
ProxyShaderCode ProxyShadersD3D11();
ProxyShaderCode ProxyShadersD3D12();

// Puts the game's own look back when the user selects the "Off" preset.
void OnPresetOff();

// init_swapchain handler, registered by every module for itself.
void OnInitSwapchain(reshade::api::swapchain* swapchain, bool resize);

}  // namespace game
