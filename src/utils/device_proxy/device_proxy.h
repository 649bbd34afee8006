// Presenting through a separate Direct3D 11 device; switched off in this add-on, but its
// target options are set like the swap-chain mod's.
#pragma once

#include "host/api.h"

namespace talvex::utils::device_proxy {

extern reshade::api::format target_format;
extern reshade::api::color_space target_color_space;

}  // namespace talvex::utils::device_proxy
