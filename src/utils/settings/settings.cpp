#include "utils/settings/settings.h"

namespace talvex::utils::settings {

void Attach(DWORD reason, SettingList* settings, const std::function<void()>& on_preset_off,
            const std::function<void()>& on_preset_changed) {
  (void)settings;
  (void)on_preset_off;
  (void)on_preset_changed;
  switch (reason) {
    case DLL_PROCESS_ATTACH:
    case DLL_PROCESS_DETACH:
    default:
      break;
  }
}

}  // namespace talvex::utils::settings
