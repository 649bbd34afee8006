#include "mods/swapchain/swapchain.h"

#include "utils/resource/resource.h"
#include "utils/resource/upgrade/upgrade.h"
#include "utils/swapchain/swapchain.h"

namespace talvex::mods::swapchain {

bool use_resource_cloning = false;
int32_t swap_chain_proxy_cbuffer_slot = -1;
int32_t swap_chain_proxy_register_space = 0;
reshade::api::format target_format = reshade::api::format::r16g16b16a16_float;
reshade::api::color_space target_color_space = reshade::api::color_space::extended_srgb_linear;
std::unordered_map<reshade::api::device_api, ProxyShaders> swap_chain_proxy_shaders;

void Attach(DWORD reason, float* constants) {
  (void)constants;
  // The utilities come in on every attach (each ignores a repeated one) and go in the
  // reverse order.
  if (reason == DLL_PROCESS_ATTACH) {
    utils::resource::Attach(reason);
    utils::swapchain::Attach(reason);
    utils::resource::upgrade::Attach(reason);
  } else if (reason == DLL_PROCESS_DETACH) {
    utils::resource::upgrade::Attach(reason);
    utils::swapchain::Attach(reason);
    utils::resource::Attach(reason);
  }
}

}  // namespace talvex::mods::swapchain
