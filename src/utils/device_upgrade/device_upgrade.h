// Turns a Direct3D 9 device request into a Direct3D 9Ex one, which the device proxy's shared
// textures need. Switched off in this add-on: only the device proxy's attach brings it in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/api.h"
#include "platform/windows.h"

namespace talvex::utils::device_upgrade {

// Shared by every module of the framework in the process: its layout is fixed to the byte,
// and every write is an atomic exchange.
struct DeviceUpgradePayload {
  std::uint8_t enabled = 0;   // some module asked for the upgrade
  std::uint8_t upgraded = 0;  // a device request was upgraded
};
static_assert(sizeof(DeviceUpgradePayload) == 2);
static_assert(offsetof(DeviceUpgradePayload, enabled) == 0);
static_assert(offsetof(DeviceUpgradePayload, upgraded) == 1);

// The Direct3D 9Ex version a request is raised to.
inline constexpr std::uint32_t kD3d9ExVersion = 0x9100;

// Reason 1 joins the store, 0 leaves it; others do nothing.
void Attach(DWORD reason);

// The store's payload once this module has joined, else null.
DeviceUpgradePayload* Payload();

// create_device: true when it raised a Direct3D 9 request to 9Ex.
bool OnCreateDevice(reshade::api::device_api api, std::uint32_t& api_version);

}  // namespace talvex::utils::device_upgrade
