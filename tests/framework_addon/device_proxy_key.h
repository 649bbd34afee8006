// The fixture's `device_proxy` key: the swap-chain mod presents through the device proxy,
// with the game's proxy shaders and the game's output targets.
#pragma once

#include <string_view>

namespace talvex::framework_fixture {

// device_proxy=1 switches the proxy on; 0 leaves it off; anything else is refused with a line.
void ApplyDeviceProxyKey(std::string_view value);

}  // namespace talvex::framework_fixture
