#include "game/game.h"

namespace game {

InjectionConstants shader_injection{};
talvex::utils::settings::SettingList GameSettings;
talvex::mods::shader::CustomShaderTable custom_shaders;

// The compiled proxy shaders are embedded once the shader toolchain provides them.
ProxyShaderCode ProxyShadersD3D11() {
  return {};
}
ProxyShaderCode ProxyShadersD3D12() {
  return {};
}

void OnPresetOff() {}

void OnInitSwapchain(reshade::api::swapchain* swapchain, bool resize) {
  (void)swapchain;
  (void)resize;
}

}  // namespace game
