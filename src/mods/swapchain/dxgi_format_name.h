// DXGI format names for log lines.
#pragma once

#include <cstdint>
#include <string>

namespace talvex::mods::swapchain {

// "DXGI_FORMAT_R10G10B10A2_UNORM"; a number DXGI does not name prints as itself.
std::string DxgiFormatName(uint32_t format);

}  // namespace talvex::mods::swapchain
