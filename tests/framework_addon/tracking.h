// The fixture's tracking path, switched on by `tracking=1` in its configuration section.
#pragma once

#include "platform/windows.h"

void AttachLayoutTracking(DWORD reason);
