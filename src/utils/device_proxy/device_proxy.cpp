#include "utils/device_proxy/device_proxy.h"

namespace talvex::utils::device_proxy {

reshade::api::format target_format = reshade::api::format::unknown;
reshade::api::color_space target_color_space = reshade::api::color_space::unknown;

}  // namespace talvex::utils::device_proxy
