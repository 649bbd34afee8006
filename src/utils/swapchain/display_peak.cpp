/*
 * Asks DXGI for the output that contains a swap chain and derives its peak luminance from that
 * output's description. GetDirectXOutputDesc1 walks from the host's swap chain to IDXGISwapChain4,
 * IDXGIOutput and IDXGIOutput6, and any failing step leaves through Fail, which logs and returns
 * empty. GetPeakNits calls it and then filters the result by colour space.
 */
#include "utils/swapchain/display_peak.h"

#include "frame/log.h"

namespace talvex::utils::swapchain {

namespace {

bool UsesDxgi(reshade::api::device_api api) {
  using reshade::api::device_api;
  return api == device_api::d3d10 || api == device_api::d3d11 || api == device_api::d3d12;
}

std::optional<DXGI_OUTPUT_DESC1> Fail(const char* what) {
  Log(LogLevel::error) << "GetDirectXOutputDesc1(" << what << ")";
  return std::nullopt;
}

}  // namespace

std::optional<DXGI_OUTPUT_DESC1> GetDirectXOutputDesc1(reshade::api::swapchain* swapchain) {
  reshade::api::device* device = swapchain != nullptr ? swapchain->get_device() : nullptr;
  // An API without DXGI is a normal case and returns empty without a log line; a null swap chain
  // or device falls through to the logged failure below.
  if (device != nullptr && !UsesDxgi(device->get_api())) return std::nullopt;

  // Each interface is released as soon as the next one is held.
  auto* native = swapchain != nullptr ? reinterpret_cast<IDXGISwapChain*>(swapchain->get_native()) : nullptr;
  IDXGISwapChain4* swapchain4 = nullptr;
  if (device == nullptr || native == nullptr ||
      FAILED(native->QueryInterface(IID_IDXGISwapChain4, reinterpret_cast<void**>(&swapchain4))) ||
      swapchain4 == nullptr)
    return Fail("Failed to get native swap chain");

  IDXGIOutput* output = nullptr;
  HRESULT hr = swapchain4->GetContainingOutput(&output);
  swapchain4->Release();
  if (FAILED(hr) || output == nullptr) return Fail("Failed to get containing output");

  IDXGIOutput6* output6 = nullptr;
  hr = output->QueryInterface(IID_IDXGIOutput6, reinterpret_cast<void**>(&output6));
  output->Release();
  if (FAILED(hr) || output6 == nullptr) return Fail("Failed to query output6");

  DXGI_OUTPUT_DESC1 desc{};
  hr = output6->GetDesc1(&desc);
  output6->Release();
  if (FAILED(hr)) return Fail("Failed to get output desc");
  return desc;
}

std::optional<float> GetPeakNits(reshade::api::swapchain* swapchain) {
  std::optional<DXGI_OUTPUT_DESC1> desc = GetDirectXOutputDesc1(swapchain);
  if (!desc) return std::nullopt;
  // The test uses the output's current colour space, not the swap chain's: PQ with BT.2020
  // primaries (HDR10) or linear BT.709 (scRGB). An SDR output yields empty even when it reports a
  // MaxLuminance.
  if (desc->ColorSpace == DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020 ||
      desc->ColorSpace == DXGI_COLOR_SPACE_RGB_FULL_G10_NONE_P709)
    return desc->MaxLuminance;
  Log(LogLevel::debug) << "GetPeakNits(Not HDR Color Space: " << static_cast<unsigned>(desc->ColorSpace)
                       << ", Peak Nits: " << desc->MaxLuminance << ")";
  return std::nullopt;
}

}  // namespace talvex::utils::swapchain
