// One talvex-sim session, as both hosts run it: the modules loaded in order with their load
// lines, the game's side, the modules unloaded the other way round, and what is printed at
// the end. Module loading itself is the platform's (the simulated loader on Linux, the real
// one under wine).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/windows.h"
#include "sim/host/script.h"

namespace talvex::sim {

struct ModuleFile {
  std::string path;
  std::string name;  // as the trace shows it
  bool copy = true;  // a copy of MODULE, whose bound block is read; false for --addon
};

// Reads and checks a script file ("-": standard input). 0 when it can run; 1 when it cannot
// be read ("talvex-sim: cannot read" on standard error); 2 when it has bad lines, each
// printed as a "script" line.
int ReadScriptFile(const std::string& file, Script* script);

// The game's platform on the simulated DXGI: the display is its output.
ScriptPlatform DxgiPlatform();

class Session {
 public:
  // Loads `path` under `name`; null when the module refused to load, null with `error` set
  // when it could not be loaded at all.
  using LoadFn = std::function<HMODULE(const std::string& path, const std::string& name, std::string* error)>;
  using FreeFn = std::function<void(HMODULE)>;

  // With `named_handles` every handle in a line prints as its name (game scripts).
  explicit Session(bool named_handles) : named_handles_(named_handles) {}

  // Prints the host's trace lines not printed yet.
  void Flush();
  // Loads every file in order, printing "load" lines. False, with `error`, when one cannot
  // be loaded at all.
  bool Load(const std::vector<ModuleFile>& files, const LoadFn& load, std::string* error);
  bool any_loaded() const { return !loaded_.empty(); }
  // Runs the script's lines, calls `before_finish`, reads the bound blocks (always, or when the
  // script drew the page), then destroys what the script left. Returns the overlay frames that
  // did not balance.
  size_t RunGame(Script& script, const ScriptPlatform& platform, bool constants_always,
                 const std::function<void()>& before_finish = {});
  // The bound blocks of the loaded copies of MODULE, kept for PrintEnd.
  void ReadConstants();
  // The bound block of the first loaded copy of MODULE that exports one, as it is now; null
  // for none.
  const float* Block() const;
  // Unloads in reverse order, printing "unload" lines.
  void Unload(const FreeFn& free);
  // The "constants" lines, then (with named handles) the "leak" and "error" lines.
  void PrintEnd();

 private:
  bool named_handles_;
  size_t printed_ = 0;
  std::vector<HMODULE> loaded_;
  std::vector<std::string> names_;
  std::vector<bool> copies_;
  std::vector<std::array<float, 15>> constants_;
};

}  // namespace talvex::sim
