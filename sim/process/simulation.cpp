/*
 * Brings the shared objects of the simulation back to a fresh state and puts the host module into
 * the process, unless the mode leaves it out. The callbacks that link process and host are set on
 * the first start, ahead of the resets, and the host is configured before its exports are read.
 * The other functions name loaded modules and make renamed copies of module files.
 */
#include "sim/process/simulation.h"

#include "sim/host/devices.h"
#include "sim/process/dxgi.h"
#include "sim/process/graphics_dlls.h"
#include "sim/process/natives.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace talvex::sim {

std::string HostModuleName(HMODULE module) {
  return Process::Get().ModuleName(module);
}

std::string HostAddressModuleName(const void* address) {
  HMODULE m = Process::Get().ModuleFromAddress(address);
  return m == nullptr ? std::string() : Process::Get().ModuleName(m);
}

HMODULE StartProcess(HostMode mode, int host_version) {
  // A function-local static runs its initializer once, so later starts do not register the
  // callbacks again.
  static bool hooked = [] {
    Process::Get().OnUnload([](HMODULE, const std::string& name) { Host::Get().ForgetModule(name); });
    // The trace shows the shell's calls among the host's, in the order they came.
    Process::Get().OnShellExecute([](const ShellExecuteCall& call) {
      Host::Get().AddTrace("call\t" + call.Text() + "\t" + std::to_string(call.result));
    });
    return true;
  }();
  (void)hooked;
  Process::Get().Reset();
  Devices::Reset();
  Dxgi::Get().Reset();
  Natives::Get().Reset();
  GraphicsDlls::Get().Reset();
  Host::Get().Reset(mode);
  // The switch has two positions: 19 still counts as the older host, 20 and above as the newer. It
  // must be set before Exports() below, because the newer host has an export of its own.
  Host::Get().set_newer_host(host_version >= 20);
  if (mode == HostMode::absent) return nullptr;
  return Process::Get().AddModule(kHostModuleName, Host::Get().Exports());
}

std::string CopyModuleFile(const std::string& path, const std::string& name) {
  namespace fs = std::filesystem;
  // A private folder, removed when the process ends (loaded files stay mapped).
  struct Folder {
    fs::path path;
    Folder() {
      // mkdtemp writes the folder's final name over the six X characters, so it needs a writable
      // string. On failure path stays empty, which makes CopyModuleFile return an empty string.
      std::string base = (fs::temp_directory_path() / "talvex-sim-XXXXXX").string();
      if (::mkdtemp(base.data()) != nullptr) path = base;
    }
    ~Folder() {
      std::error_code ignored;
      if (!path.empty()) fs::remove_all(path, ignored);
    }
  };
  // Made on the first call and shared by all later ones, so a second copy under the same name
  // replaces the first.
  static Folder folder;
  const fs::path& dir = folder.path;
  if (dir.empty()) return {};
  std::error_code ec;
  fs::path target = dir / name;
  fs::copy_file(path, target, fs::copy_options::overwrite_existing, ec);
  return ec ? std::string() : target.string();
}

}  // namespace talvex::sim
