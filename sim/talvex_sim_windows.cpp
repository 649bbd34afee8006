// talvex-sim for Windows: the same game scripts against the real .addon64, loaded by the
// Windows loader into this executable, which exports the host's functions (sim/windows/).
//   talvex-sim.exe --script FILE [--copies N] [--host normal|decline|no-imgui] [--config FILE]
//                  [--addon FILE] ... MODULE
// prints the same lines as the Linux talvex-sim with --script.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "sim/host/devices.h"
#include "sim/host/host.h"
#include "sim/host/session.h"
#include "sim/process/dxgi.h"

namespace {

using namespace talvex::sim;

std::wstring Wide(const std::string& s) {
  return std::filesystem::path(s).wstring();
}

void Usage() {
  std::cerr << "usage: talvex-sim.exe --script FILE [--copies N] [--host normal|decline|no-imgui]\n"
               "                      [--config FILE] [--addon FILE] ... MODULE\n";
}

}  // namespace

int main(int argc, char** argv) {
  // Lines end as on Linux, so that the two hosts' traces compare byte for byte.
  _setmode(_fileno(stdout), _O_BINARY);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string script_file, config, module;
  std::vector<std::string> addons;
  int copies = 1;
  HostMode mode = HostMode::normal;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if ((a == "--script" || a == "--config" || a == "--addon" || a == "--host" || a == "--copies") && !has_value) {
      std::cerr << "talvex-sim: " << a << " needs a value\n";
      return 2;
    }
    if (a == "--script") {
      script_file = args[++i];
    } else if (a == "--config") {
      config = args[++i];
    } else if (a == "--addon") {
      addons.push_back(args[++i]);
    } else if (a == "--host") {
      // The host's functions are this executable's own exports: it cannot be absent.
      if (!ParseHostMode(args[++i], &mode) || mode == HostMode::absent) {
        std::cerr << "talvex-sim: --host takes normal, decline or no-imgui\n";
        return 2;
      }
    } else if (a == "--copies") {
      char* end = nullptr;
      long n = std::strtol(args[++i].c_str(), &end, 10);
      if (*end != '\0' || n < 1 || n > 64) {
        std::cerr << "talvex-sim: --copies takes a number from 1 to 64\n";
        return 2;
      }
      copies = static_cast<int>(n);
    } else if (!a.empty() && a[0] == '-') {
      std::cerr << "talvex-sim: unknown option: " << a << '\n';
      Usage();
      return 2;
    } else if (module.empty()) {
      module = a;
    } else {
      std::cerr << "talvex-sim: only one MODULE\n";
      return 2;
    }
  }
  if (module.empty() || script_file.empty()) {
    Usage();
    return 2;
  }
  std::error_code ec;
  for (const std::string& m : std::vector<std::string>{module}) {
    if (!std::filesystem::exists(m, ec)) {
      std::cerr << "talvex-sim: no such module: " << m << '\n';
      return 1;
    }
  }
  for (const std::string& m : addons)
    if (!std::filesystem::exists(m, ec)) {
      std::cerr << "talvex-sim: no such module: " << m << '\n';
      return 1;
    }

  Script script;
  if (int status = ReadScriptFile(script_file, &script); status != 0) return status;

  Devices::Reset();
  Dxgi::Get().Reset();
  Host::Get().Reset(mode);
  Devices::SetTracing(true);
  if (!config.empty() && std::filesystem::exists(config, ec) && !Host::Get().config().Load(config)) {
    std::cerr << "talvex-sim: cannot read " << config << '\n';
    return 1;
  }

  // Copies load under names of their own from a private folder, as on Linux.
  std::filesystem::path folder;
  std::vector<ModuleFile> files;
  const std::filesystem::path path(module);
  for (int i = 1; i <= copies; ++i) {
    if (copies == 1) {
      files.push_back({module, path.filename().string(), true});
      continue;
    }
    if (folder.empty()) {
      folder = std::filesystem::temp_directory_path() / ("talvex-sim-" + std::to_string(GetCurrentProcessId()));
      std::filesystem::create_directories(folder, ec);
    }
    const std::string name = path.stem().string() + "-" + std::to_string(i) + path.extension().string();
    std::filesystem::copy_file(path, folder / name, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      std::cerr << "talvex-sim: cannot copy " << module << '\n';
      return 1;
    }
    files.push_back({(folder / name).string(), name, true});
  }
  for (const std::string& addon : addons)
    files.push_back({addon, std::filesystem::path(addon).filename().string(), false});

  Session session(true);
  std::string error;
  const bool loaded = session.Load(
      files,
      [](const std::string& file, const std::string&, std::string* load_error) -> HMODULE {
        HMODULE m = LoadLibraryW(Wide(std::filesystem::absolute(file).string()).c_str());
        // A process attach that returned FALSE is the module refusing; anything else is an error.
        if (m == nullptr && GetLastError() != ERROR_DLL_INIT_FAILED)
          *load_error = "error " + std::to_string(GetLastError());
        return m;
      },
      &error);
  if (!loaded) {
    std::cerr << "talvex-sim: " << error << '\n';
    return 1;
  }
  const size_t imgui_errors = session.RunGame(script, DxgiPlatform(), false);
  session.Unload([](HMODULE m) {
    const std::string name = HostModuleName(m);
    FreeLibrary(m);
    Host::Get().ForgetModule(name);
  });
  session.PrintEnd();
  if (!folder.empty()) std::filesystem::remove_all(folder, ec);

  if (!config.empty() && !Host::Get().config().Save(config)) {
    std::cerr << "talvex-sim: cannot write " << config << '\n';
    return 1;
  }
  std::cout.flush();
  return imgui_errors > 0 ? 3 : 0;
}
