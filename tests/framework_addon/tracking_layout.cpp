// The layout half of the fixture's tracking; nothing is attached yet.
#include "tracking.h"

namespace talvex::framework_fixture {

void AttachLayoutTracking(DWORD reason) { (void)reason; }

}  // namespace talvex::framework_fixture
