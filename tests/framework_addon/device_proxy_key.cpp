#include "device_proxy_key.h"

#include "frame/log.h"
#include "game/embedded_shaders.h"
#include "mods/swapchain/swapchain.h"
#include "utils/device_proxy/device_proxy.h"

namespace talvex::framework_fixture {

void ApplyDeviceProxyKey(std::string_view value) {
  if (value != "0" && value != "1") {
    Log(LogLevel::warning) << "framework_fixture::ReadSection(device_proxy: expected 0 or 1, got \"" << value
                           << "\")";
    return;
  }
  if (value == "0") return;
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
