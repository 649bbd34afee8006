/*
 * Raises a Direct3D 9 device request to 9Ex while the create_device event runs. Attach joins a
 * store shared between modules, sets the payload's enabled flag if this module uses the device
 * proxy, and subscribes the handler. The handler changes a request only when this module leads the
 * store and the flag is set. Detach leaves the store, naming the same handler.
 */
#include "utils/device_upgrade/device_upgrade.h"

#include <atomic>

#include "frame/cross_addon.h"
#include "frame/handler_guard.h"
#include "frame/log.h"
#include "mods/swapchain/swapchain.h"

namespace talvex::utils::device_upgrade {

namespace {

using reshade::addon_event;
using reshade::api::device_api;
namespace cross_addon = utils::cross_addon;

cross_addon::SharedStore<DeviceUpgradePayload> store(cross_addon::kDeviceUpgradeStore);
bool attached = false;

void Store(std::uint8_t& field, std::uint8_t value) { std::atomic_ref<std::uint8_t>(field).exchange(value); }
std::uint8_t Read(std::uint8_t& field) { return std::atomic_ref<std::uint8_t>(field).load(); }

bool CreateDevice(device_api api, std::uint32_t& api_version) {
  if (!store.IsLeader()) return false;
  DeviceUpgradePayload* payload = store.payload();
  if (payload == nullptr || Read(payload->enabled) == 0) return false;
  // A request already at 0x9100 gives false, so a true result means the version was changed here.
  if (api != device_api::d3d9 || api_version == kD3d9ExVersion) return false;
  Store(payload->upgraded, 1);
  api_version = kD3d9ExVersion;
  return true;
}

}  // namespace

DeviceUpgradePayload* Payload() { return store.payload(); }

bool OnCreateDevice(device_api api, std::uint32_t& api_version) {
  return frame::Guarded("utils::device_upgrade::OnCreateDevice", [&] { return CreateDevice(api, api_version); });
}

void Attach(DWORD reason) {
  if (reason == DLL_PROCESS_ATTACH) {
    if (attached) return;
    attached = true;
    const bool joined = store.Join();
    if (DeviceUpgradePayload* payload = store.payload(); payload != nullptr && mods::swapchain::use_device_proxy)
      Store(payload->enabled, 1);
    if (joined) Log(LogLevel::info) << "utils::device_upgrade attached.";
    store.Subscribe<addon_event::create_device>(&OnCreateDevice, mods::swapchain::use_device_proxy);
  } else if (reason == DLL_PROCESS_DETACH) {
    // The flag pairs joins with leaves: a repeated attach or an unmatched detach does nothing.
    if (!attached) return;
    attached = false;
    store.Leave({cross_addon::HandlerOf<addon_event::create_device>(&OnCreateDevice)});
  }
}

}  // namespace talvex::utils::device_upgrade
