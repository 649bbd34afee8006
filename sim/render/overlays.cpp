/*
 * Runs each overlay callback registered with the host, passing null.
 */
#include "sim/host/host.h"
#include "sim/render/page_png.h"

namespace talvex::sim {

void DrawRegisteredOverlays() {
  for (auto& o : Host::Get().Overlays()) o.callback(nullptr);
}

}  // namespace talvex::sim
