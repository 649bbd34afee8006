// The fixture's keys for the resource upgrade and the colour space:
//   target0, target1, ... : FIELD=VALUE words over an upgrade target (from the default one),
//                           handed to the device's upgrade targets at every init_device;
//   color_space=NAME|NUMBER: set on every swap chain at its init_swapchain.
#pragma once

#include <string_view>

#include "platform/windows.h"

namespace talvex::framework_fixture::upgrade_keys {

inline constexpr int kTargets = 8;

void ReadTarget(int index, std::string_view value);
template <int Index>
void ReadTargetKey(std::string_view value) {
  ReadTarget(Index, value);
}
void ReadColorSpace(std::string_view value);

// Registers (reason 1) or unregisters (0) the handlers that apply the keys read, after the
// framework's own, so that the device records they fill exist.
void Attach(DWORD reason);

}  // namespace talvex::framework_fixture::upgrade_keys
