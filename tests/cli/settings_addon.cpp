// A small add-on with a settings list of its own, loaded by talvex-sim in the command-line
// tests of the settings' persistence. It attaches the settings as the module does; at
// detach it first ends one page frame with a change, as the page does after the user
// edits a value, so what it loaded is saved back.
#include "frame/host.h"
#include "platform/windows.h"
#include "utils/settings/settings.h"

namespace {

using namespace talvex::utils::settings;

float constants[4] = {};

Setting peak{
    .key = "ToneMapPeakNits", .binding = &constants[0], .default_value = 1000.f, .min = 48.f, .max = 4000.f};
Setting exposure{.key = "ColorGradeExposure", .binding = &constants[1], .default_value = 1.f, .max = 2.f};
Setting type{.key = "ToneMapType",
             .binding = &constants[2],
             .value_type = SettingValueType::INTEGER,
             .default_value = 1.f,
             .labels = {"Vanilla", "Vanilla+ (HDR)"}};
Setting ui{.key = "ToneMapUINits",
           .binding = &constants[3],
           .default_value = 203.f,
           .min = 48.f,
           .max = 500.f,
           .is_global = true};
SettingList list = {&peak, &exposure, &type, &ui};

}  // namespace

TALVEX_DLL_ENTRY BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) talvex::frame::SetOwnModule(reinterpret_cast<HMODULE>(instance));
  if (reason == DLL_PROCESS_DETACH) EndPageFrame({.any_change = true});
  Attach(reason, &list);
  return TRUE;
}
