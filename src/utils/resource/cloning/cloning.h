// Clones of resources: a second resource of a clone target's new format, recorded beside
// its source, so that the application's uses of the source can be sent to it.
#pragma once

#include "host/api.h"
#include "utils/resource/resource.h"

namespace talvex::utils::resource::cloning {

// The clone of `handle`, made now when it has none yet; 0 when it cannot have one. `copy`, when
// given, is a copy of the handle's record taken by the caller (no lookup is made then).
// Two threads cloning one resource at once end with one clone: the later destroys its own.
reshade::api::resource CloneResource(reshade::api::resource handle, const ResourceInfo* copy = nullptr);

}  // namespace talvex::utils::resource::cloning
