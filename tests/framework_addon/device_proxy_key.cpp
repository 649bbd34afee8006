#include "device_proxy_key.h"

#include "frame/log.h"
#include "game/embedded_shaders.h"
#include "mods/swapchain/swapchain.h"
#include "utils/device_proxy/device_proxy.h"
#include "utils/resource/upgrade/upgrade.h"

namespace talvex::framework_fixture {

namespace {

// 0 or 1; anything else is refused with a line and counts as 0.
bool Switch(const char* key, std::string_view value) {
  if (value == "0" || value == "1") return value == "1";
  Log(LogLevel::warning) << "framework_fixture::ReadSection(" << key << ": expected 0 or 1, got \"" << value
                         << "\")";
  return false;
}

}  // namespace

void ApplySharedTargetKey(std::string_view value) {
  if (Switch("shared_target", value)) utils::resource::upgrade::use_shared_target = true;
}

void ApplyUpgradeTargetKey(std::string_view value) {
  if (!Switch("upgrade_target", value)) return;
  utils::resource::UpgradeTarget target;  // r8g8b8a8_unorm to r16g16b16a16_float, the back buffer's size
  target.match_on_init_fix_views = 0;     // matched at creation
  mods::swapchain::swap_chain_upgrade_targets.push_back(target);
}

void ApplyDeviceProxyKey(std::string_view value) {
  if (!Switch("device_proxy", value)) return;
  using reshade::api::device_api;
  namespace data = game::shader_data;
  mods::swapchain::use_device_proxy = true;
  // As the game module's entry sets them, so that the proxy's store gets the same targets.
  utils::device_proxy::target_format = reshade::api::format::r10g10b10a2_unorm;
  utils::device_proxy::target_color_space = reshade::api::color_space::hdr10_st2084;
  auto& proxies = mods::swapchain::swap_chain_proxy_shaders;
  proxies[device_api::d3d11] = {game::EmbeddedBytes(data::proxy_vs_d3d11), game::EmbeddedBytes(data::proxy_ps_d3d11)};
  proxies[device_api::d3d12] = {game::EmbeddedBytes(data::proxy_vs_d3d12), game::EmbeddedBytes(data::proxy_ps_d3d12)};
}

}  // namespace talvex::framework_fixture
