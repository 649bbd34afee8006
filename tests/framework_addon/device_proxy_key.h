// The fixture's keys of the device proxy's paths: `device_proxy` (the swap-chain mod presents
// through the device proxy, with the game's proxy shaders and the game's output targets),
// `shared_target` (the resource upgrade's shared target) and `upgrade_target` (the default
// upgrade target among the swap-chain mod's: back-buffer-sized r8g8b8a8_unorm textures are
// made r16g16b16a16_float at their creation).
#pragma once

#include <string_view>

namespace talvex::framework_fixture {

// device_proxy=1 switches the proxy on; 0 leaves it off; anything else is refused with a line.
void ApplyDeviceProxyKey(std::string_view value);
// shared_target=1 and upgrade_target=1 likewise; 0 leaves them off.
void ApplySharedTargetKey(std::string_view value);
void ApplyUpgradeTargetKey(std::string_view value);

}  // namespace talvex::framework_fixture
