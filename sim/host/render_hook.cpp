/*
 * Holds one process-wide factory behind a mutex and makes device renderers from it. Without a
 * factory Make returns nullptr with a reason, and renderer errors become trace lines of the host.
 */
#include "sim/host/render_hook.h"

#include <mutex>

#include "sim/host/devices.h"
#include "sim/host/host.h"
#include "sim/host/trace_text.h"

namespace talvex::sim {

namespace {
struct Installed {
  std::mutex mutex;
  RendererFactory factory;
};
Installed& TheFactory() {
  static Installed installed;
  return installed;
}
}  // namespace

void Renderers::Install(RendererFactory factory) {
  std::lock_guard lock(TheFactory().mutex);
  TheFactory().factory = std::move(factory);
}

bool Renderers::Available() {
  std::lock_guard lock(TheFactory().mutex);
  return static_cast<bool>(TheFactory().factory);
}

std::unique_ptr<DeviceRenderer> Renderers::Make(Device* device, std::string* error) {
  RendererFactory factory;
  {
    // The factory is copied out and called after the lock is released, so that it may call
    // Available or Install itself without blocking on this mutex.
    std::lock_guard lock(TheFactory().mutex);
    factory = TheFactory().factory;
  }
  if (!factory) {
    if (error != nullptr) *error = "no renderer in this build";
    return nullptr;
  }
  return factory(device, error);
}

void Renderers::Error(const Device* device, const std::string& text) {
  const std::string name = device->name().empty() ? Hex(device->get_native(), 16) : device->name();
  Host::Get().AddTrace("error\t" + name + "\t" + text);
}

}  // namespace talvex::sim
