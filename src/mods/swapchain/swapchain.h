// The swap-chain mod: rewrites swap-chain creation for HDR output and runs the proxy pass
// that draws each back buffer's clone at present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>

#include "host/api.h"
#include "platform/windows.h"

namespace talvex::mods::swapchain {

// Code of the swap-chain proxy pass for one device API.
struct ProxyShaders {
  std::span<const std::byte> vertex_shader;
  std::span<const std::byte> pixel_shader;
};

// Options the add-on sets once at its first process attach.
extern bool use_resource_cloning;
extern int32_t swap_chain_proxy_cbuffer_slot;
extern int32_t swap_chain_proxy_register_space;
extern reshade::api::format target_format;
extern reshade::api::color_space target_color_space;
extern std::unordered_map<reshade::api::device_api, ProxyShaders> swap_chain_proxy_shaders;

// Reason 1 attaches, 0 detaches; others do nothing. `constants` is the settings block.
void Attach(DWORD reason, float* constants);

}  // namespace talvex::mods::swapchain
