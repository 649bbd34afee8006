// The renderer's side that knows the simulated devices (see Context in d3d_renderer.h).
#include "sim/host/devices.h"
#include "sim/host/words.h"
#include "sim/render/d3d_renderer.h"

namespace talvex::sim::render {

void Install() {
  Renderers::Install([](Device* device, std::string* error) -> std::unique_ptr<DeviceRenderer> {
    if (device->get_api() != reshade::api::device_api::d3d12 && device->get_api() != reshade::api::device_api::d3d11) {
      *error = "only Direct3D 12 and 11 devices draw";
      return nullptr;
    }
    Context c;
    c.device = device;
    c.api_device = device;
    c.api = device->get_api();
    c.usage_text = &words::UsageText;
    c.format_text = &words::FormatText;
    return MakeRenderer(c, error);
  });
}

}  // namespace talvex::sim::render
