// One simulated game process with the host in it: the starting point of every
// end-to-end test and of talvex-sim.
#pragma once

#include <string>

#include "sim/host/host.h"
#include "sim/process/process.h"

namespace talvex::sim {

// The host module's file name in the module list.
inline constexpr const char* kHostModuleName = "dxgi.dll";

// A new process: every module unloaded, named objects forgotten, failure switches
// cleared, and a fresh host in `mode` ("absent" puts no host module in the process) of
// add-on API `host_version` (18, or 20 and above: the newer host's export and descriptions).
// Returns the host module, or null when absent.
HMODULE StartProcess(HostMode mode = HostMode::normal, int host_version = 18);

// Copies `path` to a file named `name` in a private folder, so that it loads as a module
// of its own; returns the copy's path, or empty on failure.
std::string CopyModuleFile(const std::string& path, const std::string& name);

}  // namespace talvex::sim
