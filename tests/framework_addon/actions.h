// The fixture's command actions, switched on by `actions=1` in [framework-fixture]: a table
// of registrations whose one logging callback answers by its data, registered before the
// command-action utility attaches and removed before it detaches.
#pragma once

#include <string_view>

#include "platform/windows.h"

namespace talvex::framework_fixture {

// The key's value: 0 or 1; anything else is refused with a line and leaves it off.
void ApplyActionsKey(std::string_view value);
// Does nothing unless the key switched the actions on.
void AttachActions(DWORD reason);

}  // namespace talvex::framework_fixture
