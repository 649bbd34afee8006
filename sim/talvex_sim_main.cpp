// talvex-sim: loads the Linux build of the add-on into the simulated game process, runs a
// scenario and prints what the host saw, one line each:
//   load<TAB>MODULE<TAB>ok|refused     the loader's verdict on process attach
//   call<TAB>NAME(ARGS)<TAB>RESULT     a host export call the module made
//   log<TAB>LEVEL<TAB>TEXT             a line the module logged through the host
//   unload<TAB>MODULE                  the module was detached and unloaded
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "sim/process/simulation.h"

namespace {

using namespace talvex::sim;

struct Options {
  int copies = 1;
  HostMode host = HostMode::normal;
  std::string config;
  std::string scenario = "startup";
  std::string module;
};

void Usage(std::ostream& out) {
  out << "usage: talvex-sim [--copies N] [--host normal|absent|decline|no-imgui] [--config FILE]\n"
         "                  [--scenario startup] MODULE\n";
}

bool Parse(int argc, char** argv, Options* o, std::string* error) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) {
        *error = a + " needs a value";
        return false;
      }
      *out = args[++i];
      return true;
    };
    std::string v;
    if (a == "--copies") {
      if (!value(&v)) return false;
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || n < 1 || n > 64) {
        *error = "--copies takes a number from 1 to 64";
        return false;
      }
      o->copies = static_cast<int>(n);
    } else if (a == "--host") {
      if (!value(&v)) return false;
      if (!ParseHostMode(v, &o->host)) {
        *error = "--host takes normal, absent, decline or no-imgui";
        return false;
      }
    } else if (a == "--config") {
      if (!value(&o->config)) return false;
    } else if (a == "--scenario") {
      if (!value(&o->scenario)) return false;
      if (o->scenario != "startup") {
        *error = "unknown scenario: " + o->scenario;
        return false;
      }
    } else if (a == "--help" || a == "-h") {
      Usage(std::cout);
      std::exit(0);
    } else if (!a.empty() && a[0] == '-') {
      *error = "unknown option: " + a;
      return false;
    } else if (o->module.empty()) {
      o->module = a;
    } else {
      *error = "only one MODULE";
      return false;
    }
  }
  if (o->module.empty()) {
    *error = "MODULE is missing";
    return false;
  }
  return true;
}

// The file name each copy loads under: the module's own for one copy, numbered for more.
std::string CopyName(const std::filesystem::path& module, int index, int copies) {
  if (copies == 1) return module.filename().string();
  return module.stem().string() + "-" + std::to_string(index) + module.extension().string();
}

void Flush(size_t* printed) {
  auto trace = Host::Get().Trace();
  for (; *printed < trace.size(); ++*printed) std::cout << trace[*printed] << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string error;
  if (!Parse(argc, argv, &o, &error)) {
    std::cerr << "talvex-sim: " << error << '\n';
    Usage(std::cerr);
    return 2;
  }
  if (!std::filesystem::exists(o.module)) {
    std::cerr << "talvex-sim: no such module: " << o.module << '\n';
    return 1;
  }

  StartProcess(o.host);
  if (!o.config.empty() && std::filesystem::exists(o.config) && !Host::Get().config().Load(o.config)) {
    std::cerr << "talvex-sim: cannot read " << o.config << '\n';
    return 1;
  }

  size_t printed = 0;
  std::vector<HMODULE> loaded;
  std::vector<std::string> names;
  for (int i = 1; i <= o.copies; ++i) {
    std::string name = CopyName(o.module, i, o.copies);
    std::string path = o.copies == 1 ? o.module : CopyModuleFile(o.module, name);
    if (path.empty()) {
      std::cerr << "talvex-sim: cannot copy " << o.module << '\n';
      return 1;
    }
    std::string load_error;
    HMODULE m = Process::Get().LoadLibrary(path, name, &load_error);
    Flush(&printed);
    if (m == nullptr && !load_error.empty()) {
      std::cerr << "talvex-sim: cannot load " << path << ": " << load_error << '\n';
      return 1;
    }
    std::cout << "load\t" << name << '\t' << (m != nullptr ? "ok" : "refused") << '\n';
    if (m != nullptr) {
      loaded.push_back(m);
      names.push_back(name);
    }
  }

  for (size_t i = loaded.size(); i-- > 0;) {
    Process::Get().FreeLibrary(loaded[i]);
    Flush(&printed);
    std::cout << "unload\t" << names[i] << '\n';
  }

  if (!o.config.empty() && !Host::Get().config().Save(o.config)) {
    std::cerr << "talvex-sim: cannot write " << o.config << '\n';
    return 1;
  }
  std::cout.flush();
  return 0;
}
