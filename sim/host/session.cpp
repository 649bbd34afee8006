/*
 * Drives one simulated run: modules are loaded, the script plays against them, its leftovers are
 * destroyed, the modules are unloaded and the closing lines are printed. The calls belong in that
 * order: Load, RunGame, Unload, PrintEnd. Load keeps a module's handle, name and copy flag at the
 * same index of three vectors, which the later steps walk together. Trace lines reach standard
 * output through Flush, called after the steps that can raise events, so that they come before the
 * line giving the step's result. Bound values are copied while the modules are loaded, because
 * their memory goes with them.
 */
#include "sim/host/session.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "sim/host/devices.h"
#include "sim/host/host.h"
#include "sim/process/dxgi.h"

namespace talvex::sim {

namespace {
// The symbol under which a module may export a pointer to its bound block of floats.
constexpr const char* kConstantsSymbol = "TALVEX_SIM_CONSTANTS";
}  // namespace

int ReadScriptFile(const std::string& file, Script* script) {
  std::string text;
  if (file == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::error_code ec;
    std::ifstream in;
    if (!std::filesystem::is_directory(file, ec)) in.open(file, std::ios::binary);
    if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in || in.bad()) {
      std::cerr << "talvex-sim: cannot read " << file << '\n';
      return 1;
    }
  }
  std::vector<std::string> errors;
  // "a/b.txt" gives "a"; standard input and a bare file name both give an empty directory.
  const std::string dir = file == "-" ? std::string() : std::filesystem::path(file).parent_path().string();
  if (script->Parse(text, dir, &errors)) return 0;
  for (const std::string& e : errors) std::cout << e << '\n';
  return 2;
}

// Sets display alone and leaves the other callbacks empty; RunGame fills find_export in its own
// copy.
ScriptPlatform DxgiPlatform() {
  ScriptPlatform platform;
  platform.display = [](std::optional<float> peak, bool sdr) {
    DxgiOutput* output = Dxgi::Get().output();
    if (peak) output->set_max_luminance(*peak);
    if (sdr) output->set_color_space(DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709);
  };
  return platform;
}

void Session::Flush() {
  auto trace = Host::Get().Trace();
  // printed_ counts the lines already written, so a repeated call prints just the new ones. This
  // relies on the trace growing at its end.
  for (; printed_ < trace.size(); ++printed_)
    std::cout << (named_handles_ ? Names::Apply(trace[printed_]) : trace[printed_]) << '\n';
}

bool Session::Load(const std::vector<ModuleFile>& files, const LoadFn& load, std::string* error) {
  for (const ModuleFile& f : files) {
    std::string load_error;
    HMODULE m = load(f.path, f.name, &load_error);
    Flush();
    // A null handle without error text is a refusal, and loading goes on. With error text loading
    // stops, but the modules already in loaded_ stay there for Unload to free.
    if (m == nullptr && !load_error.empty()) {
      *error = "cannot load " + f.path + ": " + load_error;
      return false;
    }
    std::cout << "load\t" << f.name << '\t' << (m != nullptr ? "ok" : "refused") << '\n';
    if (m != nullptr) {
      loaded_.push_back(m);
      names_.push_back(f.name);
      copies_.push_back(f.copy);
    }
  }
  return true;
}

size_t Session::RunGame(Script& script, const ScriptPlatform& platform, bool constants_always,
                        const std::function<void()>& before_finish) {
  ScriptPlatform with_exports = platform;
  // Searches loaded_ at the time of the call, in load order, so once Unload has emptied it a
  // lookup gives null.
  with_exports.find_export = [this](const char* name) -> void* {
    for (HMODULE m : loaded_)
      if (FARPROC p = GetProcAddress(m, name)) return reinterpret_cast<void*>(p);
    return nullptr;
  };
  script.Run(with_exports, [&] { Flush(); });
  if (before_finish) before_finish();
  // The blocks as the frames left them; the game then closes its windows before the add-on goes.
  if (constants_always || script.overlay_frames() > 0) ReadConstants();
  script.Finish();
  Flush();
  return script.imgui_errors();
}

void Session::ReadConstants() {
  for (size_t i = 0; i < loaded_.size(); ++i) {
    if (!copies_[i]) continue;
    FARPROC symbol = GetProcAddress(loaded_[i], kConstantsSymbol);
    if (symbol == nullptr) continue;
    // The export is a variable that holds the block's address, hence the extra dereference. Null
    // means that no block is bound; otherwise the block must hold at least 15 floats, 60 bytes,
    // for the copy below.
    const float* block = *reinterpret_cast<const float* const*>(symbol);
    if (block == nullptr) continue;
    std::array<float, 15> values{};
    std::memcpy(values.data(), block, sizeof(values));
    constants_.push_back(values);
  }
}

const float* Session::Block() const {
  for (size_t i = 0; i < loaded_.size(); ++i) {
    if (!copies_[i]) continue;
    FARPROC symbol = GetProcAddress(loaded_[i], kConstantsSymbol);
    if (symbol == nullptr) continue;
    // Hands out the module's own memory, not a copy as ReadConstants keeps, so the pointer must
    // not be used after Unload.
    if (const float* block = *reinterpret_cast<const float* const*>(symbol)) return block;
  }
  return nullptr;
}

void Session::Unload(const FreeFn& free) {
  // Decrementing inside the condition lets an unsigned index reach 0 and stop: two modules give 1,
  // then 0.
  for (size_t i = loaded_.size(); i-- > 0;) {
    free(loaded_[i]);
    Flush();
    std::cout << "unload\t" << names_[i] << '\n';
  }
  loaded_.clear();
}

void Session::PrintEnd() {
  for (const auto& block : constants_) {
    std::cout << "constants\t";
    for (size_t i = 0; i < block.size(); ++i) std::cout << (i > 0 ? " " : "") << block[i];
    std::cout << '\n';
  }
  if (!named_handles_) return;
  for (const std::string& line : Devices::TakeReport()) std::cout << Names::Apply(line) << '\n';
  for (const EventRegistration& r : Host::Get().LeakedRegistrations()) {
    if (!r.overlay.empty())
      std::cout << "leak\t" << r.module << "\toverlay\t" << r.overlay << '\n';
    else
      std::cout << "leak\t" << r.module << "\tevent\t" << reshade::addon_event_name(r.event) << '\n';
  }
}

}  // namespace talvex::sim
