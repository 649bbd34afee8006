// The settings page on the host's overlay.
#include <exception>

#include "frame/log.h"
#include "utils/settings/settings.h"

namespace talvex::utils::settings {

void RenderOverlay(reshade::api::effect_runtime* runtime) {
  (void)runtime;
  // A host callback: nothing may escape into the host.
  try {
    PageFrame frame;
    EndPageFrame(frame);
  } catch (const std::exception& e) {
    Log(LogLevel::error) << "utils::settings::RenderOverlay(" << e.what() << ")";
  } catch (...) {
    Log(LogLevel::error) << "utils::settings::RenderOverlay(unknown exception)";
  }
}

}  // namespace talvex::utils::settings
