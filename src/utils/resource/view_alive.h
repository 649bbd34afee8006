// Whether a resource view still stands, as state re-apply asks before binding it again.
#pragma once

#include "host/structs.h"

namespace talvex::utils::resource {

bool IsViewAlive(reshade::api::resource_view view);

}  // namespace talvex::utils::resource
