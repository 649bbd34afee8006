#include "utils/resource/view_alive.h"

namespace talvex::utils::resource {

// Until the resource tracker follows views this only knows that a null view is none; the
// tracker's own answer (its record of the view, not marked destroyed) replaces it.
bool IsViewAlive(reshade::api::resource_view view) { return view.handle != 0; }

}  // namespace talvex::utils::resource
