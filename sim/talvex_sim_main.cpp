// talvex-sim: loads the Linux build of the add-on into the simulated game process, runs a
// scenario and prints what the host saw, one line each:
//   load<TAB>MODULE<TAB>ok|refused     the loader's verdict on process attach
//   call<TAB>NAME(ARGS)<TAB>RESULT     a host export call the module made
//   log<TAB>LEVEL<TAB>TEXT             a line the module logged through the host
//   unload<TAB>MODULE                  the module was detached and unloaded
//   imgui<TAB>ignored<TAB>OPTION       a scripting option that no enabled widget took
//   imgui<TAB>error<TAB>TEXT           an overlay frame whose ImGui pushes and pops did not balance
//   constants<TAB>F0 ... F14           a module's bound block after the overlay or frame scenario
// and, with --script, the lines of sim/host/script.h and sim/host/devices.h (made, skip, cmd,
// dev, space, leak, error), every handle printed as its name. --png draws the overlay page
// in the overlay and frame scenarios, and writes what the swap chains presented with --script
// (sim/render/back_buffer_png.h).
#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/host/devices.h"
#include "sim/host/imgui_recorder.h"
#include "sim/host/script.h"
#include "sim/host/session.h"
#include "sim/process/dxgi.h"
#include "sim/process/graphics_dlls.h"
#include "sim/process/simulation.h"
#include "sim/render/back_buffer_png.h"
#include "sim/render/page_png.h"
#ifdef TALVEX_RENDER
#include "sim/render/d3d_renderer.h"
#endif

namespace {

using namespace talvex::sim;

// What the user does on one overlay frame.
struct Action {
  enum Kind { set, click, preset } kind;
  std::string name;    // the setting key or button name
  std::string value;   // for set and preset
  std::string option;  // as given, for the report of an ignored one
};

struct Options {
  int copies = 1;
  HostMode host = HostMode::normal;
  std::string config;
  std::string scenario = "startup";
  std::string png;
  std::vector<Action> actions;
  std::optional<float> display_peak;  // the output's MaxLuminance (frame scenario)
  std::string display_peak_text;      // as given
  bool display_sdr = false;           // the output runs in an SDR colour space
  std::string script;                 // --script FILE ("-": standard input)
  std::vector<std::string> addons;    // --addon FILE, loaded after MODULE's copies
  bool render = false;                // --render: every Direct3D 12 and 11 device draws
  std::optional<std::string> host_file;  // --host-file PATH: the host module's path ('': none)
  int host_version = 18;                 // --host-version 18|20
  bool graphics_dlls = false;            // --graphics-dlls: the stand-in system graphics DLLs
  std::set<std::string> without;         // --without NAME: a stand-in DLL or export left out
  std::string module;
};

constexpr int kPageWidth = 560;
constexpr int kPageHeight = 760;

void Usage(std::ostream& out) {
  out << "usage: talvex-sim [--copies N] [--host normal|absent|decline|no-imgui] [--config FILE]\n"
         "                  [--scenario startup|overlay|frame] [--script FILE] [--addon FILE] [--png FILE]\n"
         "                  [--display-peak NITS] [--display-sdr] [--render] [--host-file PATH]\n"
         "                  [--host-version 18|20] [--graphics-dlls [--without DLL|EXPORT]...]\n"
         "                  [--set KEY=VALUE] [--click NAME] [--preset off|1|2|3] ... MODULE\n";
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
    } else if (a == "--host-file") {
      if (!value(&v)) return false;
      o->host_file = v;
    } else if (a == "--host-version") {
      if (!value(&v)) return false;
      if (v != "18" && v != "20") {
        *error = "--host-version takes 18 or 20";
        return false;
      }
      o->host_version = std::stoi(v);
    } else if (a == "--scenario") {
      if (!value(&o->scenario)) return false;
      if (o->scenario != "startup" && o->scenario != "overlay" && o->scenario != "frame") {
        *error = "unknown scenario: " + o->scenario;
        return false;
      }
    } else if (a == "--png") {
      if (!value(&o->png)) return false;
    } else if (a == "--script") {
      if (!value(&o->script)) return false;
    } else if (a == "--addon") {
      if (!value(&v)) return false;
      o->addons.push_back(v);
    } else if (a == "--display-peak") {
      if (!value(&v)) return false;
      char* end = nullptr;
      const float nits = std::strtof(v.c_str(), &end);
      if (end == v.c_str() || *end != '\0') {
        *error = "--display-peak takes a number of nits";
        return false;
      }
      o->display_peak = nits;
      o->display_peak_text = v;
    } else if (a == "--display-sdr") {
      o->display_sdr = true;
    } else if (a == "--render") {
      o->render = true;
    } else if (a == "--graphics-dlls") {
      o->graphics_dlls = true;
    } else if (a == "--without") {
      if (!value(&v)) return false;
      const auto& known = GraphicsDlls::Names();
      if (std::find(known.begin(), known.end(), v) == known.end()) {
        *error = "--without takes a stand-in DLL or export name: " + v;
        return false;
      }
      o->without.insert(v);
    } else if (a == "--set") {
      if (!value(&v)) return false;
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) {
        *error = "--set takes KEY=VALUE";
        return false;
      }
      o->actions.push_back({Action::set, v.substr(0, eq), v.substr(eq + 1), a + " " + v});
    } else if (a == "--click") {
      if (!value(&v)) return false;
      if (v.empty()) {
        *error = "--click takes a NAME";
        return false;
      }
      o->actions.push_back({Action::click, v, "", a + " " + v});
    } else if (a == "--preset") {
      if (!value(&v)) return false;
      if (v != "off" && v != "1" && v != "2" && v != "3") {
        *error = "--preset takes off, 1, 2 or 3";
        return false;
      }
      o->actions.push_back({Action::preset, "Preset", v == "off" ? "0" : v, a + " " + v});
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
  if (!o->without.empty() && !o->graphics_dlls) {
    *error = "--without needs --graphics-dlls";
    return false;
  }
  if (o->render && o->script.empty()) {
    *error = "--render needs --script";
    return false;
  }
  if (!o->script.empty()) {
    if (o->scenario != "startup") {
      *error = "--script takes no --scenario";
      return false;
    }
    if (!o->actions.empty() || o->display_peak || o->display_sdr) {
      *error = "--script takes no --set, --click, --preset or --display options: write them in the script";
      return false;
    }
    return true;
  }
  if (o->scenario == "startup" && (!o->png.empty() || !o->actions.empty())) {
    *error = "--png, --set, --click and --preset need --scenario overlay or frame";
    return false;
  }
  if (o->scenario != "frame" && (o->display_peak || o->display_sdr)) {
    *error = "--display-peak and --display-sdr need --scenario frame";
    return false;
  }
  // The picture is drawn by a real ImGui, which the scripted user cannot reach.
  if (!o->png.empty() && !o->actions.empty()) {
    *error = "--png draws the page as it opens; it takes no --set, --click or --preset";
    return false;
  }
  return true;
}

// The file name each copy loads under: the module's own for one copy, numbered for more.
std::string CopyName(const std::filesystem::path& module, int index, int copies) {
  if (copies == 1) return module.filename().string();
  return module.stem().string() + "-" + std::to_string(index) + module.extension().string();
}

// The recorder's balance errors not printed yet; returns how many there are in all.
size_t FlushImGuiErrors(size_t* printed) {
  auto errors = ImGuiRecorder::Get().Errors();
  for (; *printed < errors.size(); ++*printed) std::cout << "imgui\terror\t" << errors[*printed] << '\n';
  return errors.size();
}

// One overlay frame as the page opens, then one per action, each with its host calls.
// Returns the number of balance errors.
size_t RunOverlayFrames(const std::vector<Action>& actions, reshade::api::effect_runtime* runtime,
                        Session* session) {
  ImGuiRecorder& recorder = ImGuiRecorder::Get();
  size_t errors_printed = 0;
  Host::Get().DrawOverlays(runtime);
  session->Flush();
  FlushImGuiErrors(&errors_printed);
  for (const Action& action : actions) {
    if (action.kind == Action::click)
      recorder.Click(action.name);
    else
      recorder.SetValue(action.name, action.value);
    Host::Get().DrawOverlays(runtime);
    session->Flush();
    if (recorder.HasPendingScript()) std::cout << "imgui\tignored\t" << action.option << '\n';
    recorder.ClearScript();
    FlushImGuiErrors(&errors_printed);
  }
  return errors_printed;
}

// Refuses, before the session, a path that cannot be checked (a loop of links, a name too
// long, a folder that may not be searched), a MODULE that is missing, and a --config that
// names a folder or lies in a folder that does not exist; empty when the path will do.
std::string PathError(const std::string& path, bool config) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A path that is simply missing reports not_found with its error; any other error
  // means it could not be checked.
  auto unchecked = [&](const fs::file_status& status) {
    return ec && status.type() != fs::file_type::not_found;
  };
  const fs::file_status status = fs::status(path, ec);
  if (unchecked(status)) return "cannot read " + path + ": " + ec.message();
  if (!config) return fs::exists(status) ? "" : "no such module: " + path;
  if (fs::is_directory(status)) return "cannot read " + path + ": a folder";
  if (fs::exists(status)) return "";
  const fs::path folder = fs::path(path).parent_path();
  if (folder.empty()) return "";
  const fs::file_status folder_status = fs::status(folder, ec);
  if (unchecked(folder_status)) return "cannot read " + path + ": " + ec.message();
  return fs::is_directory(folder_status) ? "" : "cannot write " + path + ": no folder " + folder.string();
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
  std::string path_error = PathError(o.module, false);
  if (path_error.empty() && !o.config.empty()) path_error = PathError(o.config, true);
  if (!path_error.empty()) {
    std::cerr << "talvex-sim: " << path_error << '\n';
    return 1;
  }
  for (const std::string& addon : o.addons)
    if (std::string addon_error = PathError(addon, false); !addon_error.empty()) {
      std::cerr << "talvex-sim: " << addon_error << '\n';
      return 1;
    }

  // The game's side: a script read and checked before anything loads, or the frame scenario's.
  Script script;
  const bool scripted = !o.script.empty();
#ifdef TALVEX_RENDER
  talvex::sim::render::Install();
#endif
  if (o.render && !Renderers::Available()) {
    std::cerr << "talvex-sim: --render needs the Direct3D renderer, which this build lacks\n";
    return 2;
  }
  script.SetRenderAll(o.render);
  if (scripted) {
    if (int status = ReadScriptFile(o.script, &script); status != 0) return status;
  } else if (o.scenario == "frame") {
    std::vector<std::string> errors;
    script.Parse(FrameScript(o.display_peak ? std::optional<std::string>(o.display_peak_text) : std::nullopt,
                             o.display_sdr, o.png.empty()),
                 "", &errors);
    for (const Action& action : o.actions) {
      if (action.kind == Action::click)
        script.AppendOverlay("click", action.name, action.option);
      else if (action.kind == Action::preset)
        script.AppendOverlay("preset", action.value == "0" ? "off" : action.value, action.option);
      else
        script.AppendOverlay("set", action.name + "=" + action.value, action.option);
    }
  }

  // A file-size limit fails the write that passes it instead of ending the run, so that a
  // save that cannot be completed is reported as one.
  std::signal(SIGXFSZ, SIG_IGN);

  StartProcess(o.host, o.host_version);
  if (o.host_file) Process::Get().SetModuleFile(kHostModuleName, *o.host_file);
  if (o.graphics_dlls) GraphicsDlls::Get().Install(o.without);
  Devices::SetTracing(scripted);
  // A script's overlay frames stay with the recorder; its --png is what it presented.
  if (!o.png.empty() && !scripted)
    Host::Get().set_imgui_table(static_cast<const imgui_function_table*>(RealImGuiTable()));
  std::error_code ec;
  if (!o.config.empty() && std::filesystem::exists(o.config, ec) && !Host::Get().config().Load(o.config)) {
    std::cerr << "talvex-sim: cannot read " << o.config << '\n';
    return 1;
  }

  // MODULE's copies, then the other add-ons; unloaded the other way round.
  std::vector<ModuleFile> files;
  for (int i = 1; i <= o.copies; ++i) {
    std::string name = CopyName(o.module, i, o.copies);
    std::string path = o.copies == 1 ? o.module : CopyModuleFile(o.module, name);
    if (path.empty()) {
      std::cerr << "talvex-sim: cannot copy " << o.module << '\n';
      return 1;
    }
    files.push_back({path, name, true});
  }
  for (const std::string& addon : o.addons)
    files.push_back({addon, std::filesystem::path(addon).filename().string(), false});
  Session session(scripted);
  if (!session.Load(
          files,
          [](const std::string& path, const std::string& name, std::string* load_error) {
            return Process::Get().LoadLibrary(path, name, load_error);
          },
          &error)) {
    std::cerr << "talvex-sim: " << error << '\n';
    return 1;
  }

  size_t imgui_errors = 0;
  bool png_failed = false;
  auto draw_png = [&] {
    std::string png_error;
    // A picture that cannot be written still lets the scenario finish.
    if (!RenderOverlaysToPng(o.png, "Talvex", kPageWidth, kPageHeight, &png_error)) {
      std::cerr << "talvex-sim: " << png_error << '\n';
      png_failed = true;
    }
    session.Flush();
  };
  // The Peak Brightness setting is the first value of the module's block.
  PresentedPictures pictures([&session]() -> std::optional<float> {
    if (const float* block = session.Block()) return block[0];
    return std::nullopt;
  });
  const bool pictures_wanted = scripted && !o.png.empty();
  if (pictures_wanted) Devices::WatchPresents([&pictures](Swapchain* s) { pictures.Presented(s); });
  if (scripted || (o.scenario == "frame" && session.any_loaded())) {
    ScriptPlatform platform = DxgiPlatform();
    // The simulated process has no windows of its own: the script's become its.
    platform.window = [](uint64_t hwnd, const ScriptWindow& w) {
      WindowInfo info;
      info.class_name = w.class_name;
      info.style = static_cast<LONG_PTR>(w.style);
      info.ex_style = static_cast<LONG_PTR>(w.ex_style);
      info.rect = {w.rect[0], w.rect[1], w.rect[2], w.rect[3]};
      if (w.client) info.client = std::make_pair((*w.client)[0], (*w.client)[1]);
      Process::Get().AddWindow(reinterpret_cast<HWND>(static_cast<uintptr_t>(hwnd)), std::move(info));
    };
    auto window = [](uint64_t hwnd) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(hwnd)); };
    platform.monitor = [](uint64_t hmonitor, const std::array<int32_t, 4>& r) {
      Process::Get().AddMonitor(reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(hmonitor)),
                                RECT{r[0], r[1], r[2], r[3]});
    };
    platform.foreground = [window](uint64_t hwnd) { Process::Get().SetForeground(window(hwnd)); };
    platform.minimize = [window](uint64_t hwnd, bool minimized) { Process::Get().SetMinimized(window(hwnd), minimized); };
    platform.message = [window](uint64_t hwnd, uint32_t message, uint64_t wparam, int64_t lparam) {
      Process::Get().Deliver(window(hwnd), message, static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam));
    };
    platform.subclass = [window](uint64_t hwnd) { Process::Get().Subclass(window(hwnd)); };
    platform.destroy_window = [window](uint64_t hwnd) { Process::Get().DestroyWindow(window(hwnd)); };
    platform.unload = [&session] { session.Unload([](HMODULE m) { Process::Get().FreeLibrary(m); }); };
    // What the modules do to the windows, and what the game's procedures get, in the trace.
    if (scripted) Process::Get().OnWindowTrace([](const std::string& line) { Host::Get().AddTrace(line); });
    // A script's blocks are shown when it drew the page; the frame scenario's always.
    imgui_errors = session.RunGame(script, platform, !scripted, [&] {
      if (!o.png.empty() && !scripted) draw_png();
    });
  } else if (o.scenario == "overlay" && session.any_loaded()) {
    if (!o.png.empty())
      draw_png();
    else
      imgui_errors = RunOverlayFrames(o.actions, nullptr, &session);
    session.ReadConstants();
  }
  if (pictures_wanted) {
    Devices::WatchPresents({});
    std::vector<std::string> lines;
    // Pictures that cannot be written still let the run finish.
    if (!pictures.Write(o.png, &lines)) png_failed = true;
    for (const std::string& line : lines) std::cerr << "talvex-sim: " << line << '\n';
  }
  // Scripting options meet no page when no copy of the module loaded.
  if (!scripted && o.scenario != "startup" && !session.any_loaded())
    for (const Action& action : o.actions) std::cout << "imgui\tignored\t" << action.option << '\n';

  session.Unload([](HMODULE m) { Process::Get().FreeLibrary(m); });
  if (scripted) {
    // How the game's windows were left.
    for (HWND w : Process::Get().WindowHandles()) {
      char handle[24];
      std::snprintf(handle, sizeof(handle), "0x%016llx",
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(w)));
      Host::Get().AddTrace(std::string("window\t") + handle + "\tfinal\t" + Process::Get().WindowState(w));
    }
    session.Flush();
    Process::Get().OnWindowTrace({});
  }
  session.PrintEnd();
  // A reference kept on the DXGI factory that every swap chain's GetParent hands out.
  if (const long kept = Dxgi::Get().factory()->refs() - 1; scripted && kept > 0)
    std::cout << "leak\tfactory\tnative references +" << kept << '\n';
  // What a module made through the stand-in graphics DLLs and kept.
  if (scripted)
    for (const std::string& line : GraphicsDlls::Get().Leaks()) std::cout << line << '\n';

  if (!o.config.empty() && !Host::Get().config().Save(o.config)) {
    std::cerr << "talvex-sim: cannot write " << o.config << '\n';
    return 1;
  }
  std::cout.flush();
  if (png_failed) return 1;
  return imgui_errors > 0 ? 3 : 0;
}
