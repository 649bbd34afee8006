// Module entry: registration with the host, the once-per-load options, the game's
// init_swapchain handler and the attach chain.
#include <exception>

#include "frame/entry.h"
#include "frame/host.h"
#include "frame/log.h"
#include "game/game.h"
#include "mods/shader/shader.h"
#include "mods/swapchain/swapchain.h"
#include "platform/windows.h"
#include "utils/device_proxy/device_proxy.h"
#include "utils/settings/settings.h"

// The host reads these two by name.
extern "C" {
TALVEX_EXPORT const char* NAME = "Talvex";
TALVEX_EXPORT const char* DESCRIPTION = "Talvex for Duskmere";
}

namespace talvex::frame {

namespace {

// Set once the option block has run in this load of the module.
bool startup_done = false;

// Runs before the first AttachChain, so the options are in place when the modules attach. Register
// 13 and space 50 are each set twice, for the injected constants and for the swap-chain proxy;
// change both settings of a pair together.
void SetOptions() {
  using reshade::api::color_space;
  using reshade::api::device_api;
  using reshade::api::format;
  mods::shader::runtime_replacement_only = true;
  mods::shader::injection_register_space = 50;
  mods::shader::injection_cbuffer_register = 13;
  mods::swapchain::use_resource_cloning = true;
  mods::shader::inject_beside_push_constants = true;
  mods::swapchain::swap_chain_proxy_cbuffer_slot = 13;
  mods::swapchain::swap_chain_proxy_register_space = 50;
  // Format and colour space go together, and the device proxy below gets the same pair, so a
  // change here has to be made in all four lines.
  mods::swapchain::target_format = format::r10g10b10a2_unorm;
  mods::swapchain::target_color_space = color_space::hdr10_st2084;
  utils::device_proxy::target_format = format::r10g10b10a2_unorm;
  utils::device_proxy::target_color_space = color_space::hdr10_st2084;

  auto& proxies = mods::swapchain::swap_chain_proxy_shaders;
  // Clearing first leaves exactly the two entries set below, one for each Direct3D version.
  proxies.clear();
  const game::ProxyShaderCode d3d11 = game::ProxyShadersD3D11();
  const game::ProxyShaderCode d3d12 = game::ProxyShadersD3D12();
  proxies[device_api::d3d11] = {d3d11.vertex_shader, d3d11.pixel_shader};
  proxies[device_api::d3d12] = {d3d12.vertex_shader, d3d12.pixel_shader};
}

void AttachChain(DWORD reason) {
  // The block consists of floats alone, as the static_assert on its size in game.h backs up, so it
  // can be passed on as a float array. The swap-chain and shader modules get the same address.
  float* constants = reinterpret_cast<float*>(&game::shader_injection);
  RunEntry("utils::settings::Attach",
           [&] { utils::settings::Attach(reason, &game::GameSettings, game::OnPresetOff); });
  RunEntry("mods::swapchain::Attach", [&] { mods::swapchain::Attach(reason, constants); });
  RunEntry("mods::shader::Attach", [&] { mods::shader::Attach(reason, game::custom_shaders, constants); });
}

BOOL ProcessAttach(HMODULE instance) {
  // Returning FALSE on process attach makes Windows fail the load; at this point no option,
  // handler or attach step has run.
  if (!RegisterWithHost(instance)) return FALSE;

  if (!startup_done) {
    SetOptions();
    startup_done = true;
  }

  RegisterEvent<reshade::addon_event::init_swapchain>(&game::OnInitSwapchain);
  AttachChain(DLL_PROCESS_ATTACH);
  return TRUE;
}

BOOL ProcessDetach(HMODULE instance) {
  UnregisterFromHost(instance);
  UnregisterEvent<reshade::addon_event::init_swapchain>(&game::OnInitSwapchain);
  AttachChain(DLL_PROCESS_DETACH);
  // Windows looks at the return value for process attach only, so this one has no effect.
  return TRUE;
}

}  // namespace

}  // namespace talvex::frame

TALVEX_DLL_ENTRY BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
  using namespace talvex::frame;
  // The own handle is the one the first call brought, whatever its reason.
  if (OwnModule() == nullptr) SetOwnModule(reinterpret_cast<HMODULE>(instance));
  HMODULE own = OwnModule();
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      return ProcessAttach(own);
    case DLL_PROCESS_DETACH:
      return ProcessDetach(own);
    default:
      // Thread attach and detach pass through the same chain, without touching the registration.
      AttachChain(reason);
      return TRUE;
  }
}
