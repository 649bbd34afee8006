// The peak luminance of the display that shows a swap chain, as the system reports it for
// the swap chain's DXGI output.
#pragma once

#include <optional>

#include "host/api.h"
#include "platform/windows.h"

namespace talvex::utils::swapchain {

// The description of the output that contains the swap chain; empty on APIs without DXGI
// and when any step of the query fails (each failure is logged).
std::optional<DXGI_OUTPUT_DESC1> GetDirectXOutputDesc1(reshade::api::swapchain* swapchain);

// The output's MaxLuminance in nits when it runs in an HDR colour space, else empty.
std::optional<float> GetPeakNits(reshade::api::swapchain* swapchain);

}  // namespace talvex::utils::swapchain
