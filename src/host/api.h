// Everything the module knows of the host's add-on API.
#pragma once

#include "host/enums.h"
#include "host/events.h"
#include "host/exports.h"
#include "host/imgui.h"
#include "host/objects.h"
#include "host/structs.h"
