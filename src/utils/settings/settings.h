// User settings: the model, its persistence in the host's configuration and the overlay page.
#pragma once

#include <functional>
#include <vector>

#include "platform/windows.h"

namespace talvex::utils::settings {

struct Setting;
// Pointers to records that live for the whole process.
using SettingList = std::vector<Setting*>;

// Reason 1 attaches (loads the values, registers the overlay), 0 detaches; others do nothing.
void Attach(DWORD reason, SettingList* settings, const std::function<void()>& on_preset_off = {},
            const std::function<void()>& on_preset_changed = {});

}  // namespace talvex::utils::settings
