// Game scripts: the game's side of a session, one command a line, played against the add-on
// through `Devices`, so that the host raises its events as a game's calls would. The whole
// script is read and checked before anything runs; every line it writes goes into the host's
// trace, in the order things happened:
//   made<TAB>NAME<TAB>DESC        an object the script made, as the host made it
//   skip<TAB>LINE<TAB>COMMAND     a handler returned true and the command was not issued
//   imgui<TAB>ignored<TAB>TEXT    an overlay frame's option that no enabled widget took
//   imgui<TAB>error<TAB>TEXT      an overlay frame whose pushes and pops did not balance
//   pixel<TAB>RES<TAB>X<TAB>Y<TAB>V0 V1 V2 V3   a texel read back (read; unorm codes or floats)
//   error<TAB>DEVICE<TAB>TEXT     what a rendering device's runtime refused or its checks found
// The command lists' "cmd" lines, the devices' "dev" lines and the "space" lines come from
// sim/host/devices.h once tracing is on. Portable: the Linux simulation and the Windows test
// host both run it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvex::sim {

// A window of a `window` line (or a default one): class name, styles and rectangle.
struct ScriptWindow {
  std::string class_name = "GameWindow";
  int64_t style = 0xcf0000;  // WS_OVERLAPPEDWINDOW
  int64_t ex_style = 0;
  std::array<int32_t, 4> rect{0, 0, 1280, 720};  // left, top, right, bottom
  // The client area's width and height (client=W,H); none: the rectangle's.
  std::optional<std::array<int32_t, 2>> client;
};

// What the process around the host provides: the display that the next swap chains are on.
struct ScriptPlatform {
  // peak: the output's MaxLuminance, or none with sdr: the output runs in an SDR colour space.
  std::function<void(std::optional<float> peak, bool sdr)> display;
  // An export of the loaded modules by name, the first module that has it; null for none.
  std::function<void*(const char* name)> find_export;
  // Makes the window `hwnd`; none where the platform has real windows of its own.
  std::function<void(uint64_t hwnd, const ScriptWindow& window)> window;
  // The lines that act on the simulated windows: a monitor, the foreground window (0: none),
  // the minimised flag, a message to the window's procedure, the game's second procedure put
  // over the current one, and a window closed (WM_NCDESTROY, then gone).
  std::function<void(uint64_t hmonitor, const std::array<int32_t, 4>& rect)> monitor;
  std::function<void(uint64_t hwnd)> foreground;
  std::function<void(uint64_t hwnd, bool minimized)> minimize;
  std::function<void(uint64_t hwnd, uint32_t message, uint64_t wparam, int64_t lparam)> message;
  std::function<void(uint64_t hwnd)> subclass;
  std::function<void(uint64_t hwnd)> destroy_window;
  // Detaches and unloads the modules now; the lines after it run without them.
  std::function<void()> unload;
};

class Script {
 public:
  Script();
  ~Script();
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  // Every Direct3D 12 and 11 device renders (before Parse; `device NAME API render` asks
  // for one device).
  void SetRenderAll(bool on);
  // Reads and checks `text`; `dir` is where relative file:PATH names are found. False, with
  // one "script<TAB>LINE<TAB>TEXT" line per bad line, when the script cannot run.
  bool Parse(const std::string& text, const std::string& dir, std::vector<std::string>* errors);
  // One more overlay frame after the parsed lines: `op` is set, click or preset with its
  // argument as the script would give it; `shown` is what its "imgui ignored" line says.
  void AppendOverlay(const std::string& op, const std::string& arg, const std::string& shown);

  // Runs the lines in order, calling `after_line` after each.
  void Run(const ScriptPlatform& platform, const std::function<void()>& after_line);
  // Destroys, with their events, what the script left alive: newest first, devices last.
  void Finish();

  // Overlay frames drawn, and those among them whose pushes and pops did not balance.
  int overlay_frames() const;
  size_t imgui_errors() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The frame scenario as a script: a Direct3D 11 device, a 1920 x 1080 swap chain and its
// effect runtime on the display the options describe, then (with `overlay_frame`) one overlay
// frame. `display_peak` is the option's text as given.
std::string FrameScript(const std::optional<std::string>& display_peak, bool display_sdr, bool overlay_frame);

}  // namespace talvex::sim
