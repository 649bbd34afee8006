// The windows and monitors of the simulated process and the user32 functions that read and
// change them. Calls that change or message a window write a "window" trace line; so does
// each message a game procedure gets.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "sim/host/host.h"
#include "sim/host/trace_text.h"
#include "sim/host/words.h"
#include "sim/process/process.h"

namespace talvex::sim {

namespace {

std::string HandleText(const void* handle) { return Hex(reinterpret_cast<uintptr_t>(handle), 16); }


void GameGot(const char* proc, HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  Process::Get().WindowTrace("window\t" + HandleText(window) + "\t" + proc + "\t" + MessageText(message) + "(" +
                             Hex(wparam) + ", " + Hex(static_cast<uint64_t>(lparam)) + ")");
}

// Squared distance between two rectangles (0 when they overlap or touch).
int64_t Distance(const RECT& a, const RECT& b) {
  // Each axis takes the gap between the facing edges, or 0 when the ranges meet. For {0,0,100,100}
  // and {130,140,200,200} dx is 30 and dy is 40, so the result is 2500. Widening to 64 bits before
  // subtracting keeps far-apart coordinates from overflowing.
  const int64_t dx = std::max<int64_t>({0, int64_t{b.left} - a.right, int64_t{a.left} - b.right});
  const int64_t dy = std::max<int64_t>({0, int64_t{b.top} - a.bottom, int64_t{a.top} - b.bottom});
  return dx * dx + dy * dy;
}

int64_t Overlap(const RECT& a, const RECT& b) {
  const int64_t w = std::min<int64_t>(a.right, b.right) - std::max<int64_t>(a.left, b.left);
  const int64_t h = std::min<int64_t>(a.bottom, b.bottom) - std::max<int64_t>(a.top, b.top);
  // Both sides must be positive, since two negative ones would multiply to a false area.
  // {0,0,100,100} and {60,80,200,200} share 40 by 20, so 800; rectangles that only touch give 0.
  return w > 0 && h > 0 ? w * h : 0;
}

// The default monitor's handle, when the script names none.
HMONITOR DefaultMonitor() { return reinterpret_cast<HMONITOR>(uintptr_t{0x10000}); }

}  // namespace

LRESULT GameWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  GameGot("game", window, message, wparam, lparam);
  return 0;
}

LRESULT GameWindowProc2(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  GameGot("game2", window, message, wparam, lparam);
  // A copy of the window's record, so no lock is held while the next procedure runs. game2_next is
  // the procedure that Subclass found in place.
  auto info = Process::Get().Window(window);
  if (!info || info->game2_next == nullptr) return 0;
  return Process::Get().CallProc(info->game2_next, window, message, wparam, lparam);
}

std::string MessageText(UINT message) { return words::WindowMessageText(message); }

void Process::AddWindow(HWND window, WindowInfo info) {
  // A window added without a procedure gets the game's own, so that messages to it are still
  // traced.
  if (info.proc == nullptr) info.proc = &GameWindowProc;
  std::lock_guard lock(windows_mutex_);
  // Adding a handle that is already known replaces its whole record. The window added last becomes
  // the foreground window.
  windows_[window] = std::move(info);
  foreground_ = window;
}

// Returns a copy taken under the lock: it stays valid after the window is destroyed, but changes
// to it do not reach the window. Use the setters for those.
std::optional<WindowInfo> Process::Window(HWND window) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

// Reads the old value and writes the new one under a single lock, so no other change falls between
// them. An empty result means an unknown window or index; it is kept apart from an old value of 0,
// which is a success.
std::optional<LONG_PTR> Process::SetWindowLong(HWND window, int index, LONG_PTR value) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return std::nullopt;
  if (index == GWLP_WNDPROC) {
    const LONG_PTR old = reinterpret_cast<LONG_PTR>(it->second.proc);
    it->second.proc = reinterpret_cast<WNDPROC>(value);
    return old;
  }
  // Only the two style words are left once the procedure is dealt with; every other index ends
  // with a null field and changes nothing.
  LONG_PTR* field = index == GWL_STYLE ? &it->second.style : index == GWL_EXSTYLE ? &it->second.ex_style : nullptr;
  if (field == nullptr) return std::nullopt;
  const LONG_PTR old = *field;
  *field = value;
  return old;
}

bool Process::SetWindowRect(HWND window, RECT rect, std::optional<bool> visible) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return false;
  it->second.rect = rect;
  // Without a value the shown flag stays as it was, so a plain move neither shows nor hides the
  // window.
  if (visible) it->second.visible = *visible;
  return true;
}

bool Process::SetMinimized(HWND window, bool minimized) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return false;
  it->second.minimized = minimized;
  return true;
}

void Process::SetForeground(HWND window) {
  std::lock_guard lock(windows_mutex_);
  foreground_ = window;
}

HWND Process::Foreground() const {
  std::lock_guard lock(windows_mutex_);
  return foreground_;
}

bool Process::Subclass(HWND window) {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return false;
  // The current procedure is saved before it is replaced, because GameWindowProc2 passes its
  // messages on to it. That may be a procedure some module installed, which then sits beneath the
  // game's second one.
  it->second.game2_next = it->second.proc;
  it->second.proc = &GameWindowProc2;
  return true;
}

// Looks the procedure up and calls it with no lock held, so it may itself read, change or destroy
// windows. Messages to an unknown window return 0.
LRESULT Process::Deliver(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto info = Window(window);
  if (!info) return 0;
  return CallProc(info->proc, window, message, wparam, lparam);
}

LRESULT Process::CallProc(WNDPROC proc, HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (proc == nullptr) return 0;
  Dl_info where{};
  // dladdr returns 0 when the address lies in no loaded object. A procedure left behind by an
  // unloaded module therefore becomes an error line in the trace instead of a jump into unmapped
  // memory.
  if (::dladdr(reinterpret_cast<const void*>(proc), &where) == 0) {
    WindowTrace("error\t" + HandleText(window) + "\tprocedure in unloaded module");
    return 0;
  }
  return proc(window, message, wparam, lparam);
}

void Process::DestroyWindow(HWND window) {
  // The message goes out while the window is still in the table, so its procedures can look it up
  // and put back what they replaced. The lock is taken only afterwards, since those procedures
  // need it too.
  Deliver(window, WM_NCDESTROY, 0, 0);
  std::lock_guard lock(windows_mutex_);
  windows_.erase(window);
  if (foreground_ == window) foreground_ = nullptr;
}

std::string Process::ProcName(WNDPROC proc) const {
  if (proc == &GameWindowProc) return "game";
  if (proc == &GameWindowProc2) return "game2";
  if (proc == nullptr) return "null";
  // Reached only for procedures other than the game's two: these show as the name of the module
  // that holds them, or as the bare address when no module does.
  if (HMODULE m = ModuleFromAddress(reinterpret_cast<const void*>(proc))) return ModuleName(m);
  return Hex(reinterpret_cast<uintptr_t>(proc));
}

std::vector<HWND> Process::WindowHandles() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<HWND> out;
  for (const auto& [h, info] : windows_) out.push_back(h);
  return out;
}

std::string Process::WindowState(HWND window) const {
  // Works from one copy, so style, rectangle and procedure belong to the same moment. An unknown
  // window reads "gone"; the rectangle is printed as left, top, right, bottom.
  auto info = Window(window);
  if (!info) return "gone";
  const RECT& r = info->rect;
  return "style=" + Hex(static_cast<uint64_t>(info->style)) + " exstyle=" + Hex(static_cast<uint64_t>(info->ex_style)) +
         " rect=" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom) + " proc=" + ProcName(info->proc);
}

void Process::AddMonitor(HMONITOR monitor, RECT rect) {
  std::lock_guard lock(windows_mutex_);
  monitors_.emplace_back(monitor, rect);
}

std::vector<std::pair<HMONITOR, RECT>> Process::Monitors() const {
  std::lock_guard lock(windows_mutex_);
  // With no monitor added there is still one of 1920 by 1080, so the list is never empty.
  // MonitorFromWindow relies on that when it takes the first entry as the primary monitor.
  if (monitors_.empty()) return {{DefaultMonitor(), RECT{0, 0, 1920, 1080}}};
  return monitors_;
}

void Process::OnWindowTrace(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(windows_mutex_);
  window_trace_ = std::move(callback);
}

void Process::WindowTrace(const std::string& line) const {
  std::function<void(const std::string&)> callback;
  {
    std::lock_guard lock(windows_mutex_);
    // Copied under the lock and called after it is released, since a callback that reads windows
    // would otherwise wait for the lock its own thread holds.
    callback = window_trace_;
  }
  if (callback) callback(line);
}

}  // namespace talvex::sim

using talvex::sim::Process;

namespace {
constexpr DWORD kInvalidWindowHandle = 1400;   // ERROR_INVALID_WINDOW_HANDLE
constexpr DWORD kInvalidIndex = 1413;          // ERROR_INVALID_INDEX
constexpr DWORD kInvalidMonitorHandle = 1461;  // ERROR_INVALID_MONITOR_HANDLE
constexpr DWORD kGenFailure = 31;              // ERROR_GEN_FAILURE

using talvex::sim::HandleText;
using talvex::sim::Hex;

void TraceCall(HWND window, const std::string& call, const std::string& result) {
  Process::Get().WindowTrace("window\t" + HandleText(window) + "\t" + call + "\t" + result);
}

const char* IndexName(int index) {
  switch (index) {
    case GWL_STYLE:
      return "GWL_STYLE";
    case GWL_EXSTYLE:
      return "GWL_EXSTYLE";
    case GWLP_WNDPROC:
      return "GWLP_WNDPROC";
    default:
      // Null tells SetWindowLongPtrA to print the index as a number.
      return nullptr;
  }
}

// A SetWindowLongPtrA value as the trace shows it: procedures by name, styles in hex.
std::string LongText(int index, LONG_PTR value) {
  if (index == GWLP_WNDPROC) return Process::Get().ProcName(reinterpret_cast<WNDPROC>(value));
  if (index == GWL_STYLE || index == GWL_EXSTYLE) return Hex(static_cast<uint64_t>(value));
  return std::to_string(value);
}

}  // namespace

// As Windows: the name cut to size - 1 characters and terminated; 0 on failure.
extern "C" int GetClassNameA(HWND window, LPSTR name, int size) {
  if (Process::Get().failures().get_class_name.Hit()) {
    SetLastError(kInvalidWindowHandle);
    return 0;
  }
  auto info = Process::Get().Window(window);
  if (!info) {
    SetLastError(kInvalidWindowHandle);
    return 0;
  }
  if (name == nullptr || size <= 0) return 0;
  // Leaves room for the terminator: "Notepad" with size 5 gives min(7, 4) = 4, so "Note" is
  // written and 4 returned. The check above keeps size - 1 from going negative and turning into a
  // huge unsigned count.
  const std::size_t n = std::min(info->class_name.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(name, info->class_name.data(), n);
  name[n] = '\0';
  return static_cast<int>(n);
}

// A return of 0 can also be a real value, such as an empty style; the last error is set only when
// the window or the index is unknown.
extern "C" LONG_PTR GetWindowLongPtrA(HWND window, int index) {
  auto info = Process::Get().Window(window);
  if (!info) {
    SetLastError(kInvalidWindowHandle);
    return 0;
  }
  if (index == GWL_STYLE) return info->style;
  if (index == GWL_EXSTYLE) return info->ex_style;
  if (index == GWLP_WNDPROC) return reinterpret_cast<LONG_PTR>(info->proc);
  SetLastError(kInvalidIndex);
  return 0;
}

extern "C" LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value) {
  const char* name = IndexName(index);
  // The text is built before the change, so a call that fails is traced with the same arguments as
  // one that succeeds.
  const std::string call = "SetWindowLongPtrA(" + (name != nullptr ? std::string(name) : std::to_string(index)) +
                           ", " + LongText(index, value) + ")";
  LONG_PTR result = 0;
  // The failure switch is asked only for a window that exists. The change itself comes last, so a
  // call that fails here leaves the window untouched.
  if (!Process::Get().Window(window)) {
    SetLastError(kInvalidWindowHandle);
  } else if (Process::Get().failures().set_window_long.Hit()) {
    SetLastError(kGenFailure);
  } else if (auto old = Process::Get().SetWindowLong(window, index, value)) {
    result = *old;
  } else {
    SetLastError(kInvalidIndex);
  }
  // Zero is written as "0" for every index; LongText would show it as "null" for a procedure,
  // though it may equally mean that the call failed.
  TraceCall(window, call, result == 0 ? "0" : LongText(index, result));
  return result;
}

namespace {

// The desktop window's rectangle: the first monitor's.
RECT DesktopRect() {
  const auto monitors = Process::Get().Monitors();
  return monitors.empty() ? RECT{0, 0, 1920, 1080} : monitors.front().second;
}

std::string RectText(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom);
}

}  // namespace

using talvex::sim::DesktopWindow;
using talvex::sim::Host;

extern "C" HWND GetDesktopWindow() {
  // This line goes straight to the host's trace as a "call" entry, without passing through
  // WindowTrace and its callback; GetClientRect does the same.
  Host::Get().AddTrace("call\tGetDesktopWindow()\t" + HandleText(DesktopWindow()));
  return DesktopWindow();
}

extern "C" BOOL GetClientRect(HWND window, RECT* rect) {
  auto info = Process::Get().Window(window);
  BOOL result = FALSE;
  RECT client{};
  if (rect != nullptr && Process::Get().failures().get_client_rect.Hit()) {
    SetLastError(kInvalidWindowHandle);
  } else if (rect != nullptr && window == DesktopWindow()) {
    const RECT d = DesktopRect();
    // Client coordinates start at 0,0, so only the size is kept: a first monitor at
    // {1920,0,3840,1080} gives {0,0,1920,1080}.
    client = {0, 0, d.right - d.left, d.bottom - d.top};
    result = TRUE;
  } else if (rect != nullptr && info) {
    // A client size stored with the window wins. Otherwise the full window size is used, with
    // nothing taken off for a frame or title bar.
    client = info->client ? RECT{0, 0, info->client->first, info->client->second}
                          : RECT{0, 0, info->rect.right - info->rect.left, info->rect.bottom - info->rect.top};
    result = TRUE;
  } else {
    SetLastError(kInvalidWindowHandle);
  }
  // The caller's rectangle is written only on success and keeps its contents on failure.
  if (result) *rect = client;
  Host::Get().AddTrace("call\tGetClientRect(" + HandleText(window) + ")\t" +
                       (result ? RectText(client) : std::string("FALSE")));
  return result;
}

extern "C" BOOL GetWindowRect(HWND window, RECT* rect) {
  // The desktop window is answered from the monitor list, before the window table is consulted.
  // When its failure switch hits, control goes on to the lookup below.
  if (window == DesktopWindow() && rect != nullptr && !Process::Get().failures().get_window_rect.Hit()) {
    *rect = DesktopRect();
    return TRUE;
  }
  auto info = Process::Get().Window(window);
  if (!info || rect == nullptr || Process::Get().failures().get_window_rect.Hit()) {
    SetLastError(kInvalidWindowHandle);
    return FALSE;
  }
  *rect = info->rect;
  return TRUE;
}

extern "C" LRESULT CallWindowProcA(WNDPROC proc, HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return Process::Get().CallProc(proc, window, message, wparam, lparam);
}

extern "C" LRESULT DefWindowProcA(HWND, UINT, WPARAM, LPARAM) { return 0; }

// The monitor that the window overlaps most, else the nearest one.
extern "C" HMONITOR MonitorFromWindow(HWND window, DWORD flags) {
  auto info = Process::Get().Window(window);
  if (!info || Process::Get().failures().monitor_from_window.Hit()) {
    SetLastError(kInvalidWindowHandle);
    return nullptr;
  }
  const auto monitors = Process::Get().Monitors();
  HMONITOR best = nullptr;
  int64_t best_overlap = 0;
  for (const auto& [m, r] : monitors) {
    // A window at {1800,0,2200,100} across monitors {0,0,1920,1080} and {1920,0,3840,1080}
    // overlaps them by 12000 and 28000, so the second wins. The strict comparison gives a tie to
    // the earlier monitor and ignores one that is merely touched.
    const int64_t o = talvex::sim::Overlap(info->rect, r);
    if (o > best_overlap) {
      best = m;
      best_overlap = o;
    }
  }
  if (best != nullptr) return best;
  // The flags matter only when no monitor overlaps the window. Any value other than these two goes
  // on to the nearest monitor.
  if (flags == MONITOR_DEFAULTTONULL) return nullptr;
  if (flags == MONITOR_DEFAULTTOPRIMARY) return monitors.front().first;
  int64_t best_distance = std::numeric_limits<int64_t>::max();
  for (const auto& [m, r] : monitors) {
    const int64_t d = talvex::sim::Distance(info->rect, r);
    // The starting distance is the largest possible, so the first monitor replaces it; after that
    // an equal distance keeps the earlier one.
    if (d < best_distance) {
      best = m;
      best_distance = d;
    }
  }
  return best;
}

extern "C" BOOL GetMonitorInfoA(HMONITOR monitor, MONITORINFO* info) {
  if (info == nullptr || Process::Get().failures().get_monitor_info.Hit()) {
    SetLastError(kInvalidMonitorHandle);
    return FALSE;
  }
  const auto monitors = Process::Get().Monitors();
  for (size_t i = 0; i < monitors.size(); ++i) {
    if (monitors[i].first != monitor) continue;
    info->rcMonitor = monitors[i].second;
    // The work area is the whole monitor, as no task bar takes space. The first monitor in the
    // list is the primary one, as it is in MonitorFromWindow.
    info->rcWork = monitors[i].second;
    info->dwFlags = i == 0 ? MONITORINFOF_PRIMARY : 0;
    return TRUE;
  }
  SetLastError(kInvalidMonitorHandle);
  return FALSE;
}

// Applied at once: the rectangle (unless SWP_NOMOVE or SWP_NOSIZE keep its part) and the
// shown flag.
extern "C" BOOL SetWindowPos(HWND window, HWND insert_after, int x, int y, int cx, int cy, UINT flags) {
  const std::string call = "SetWindowPos(" + (insert_after == nullptr ? std::string("null") : HandleText(insert_after)) +
                           ", " + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(cx) + ", " +
                           std::to_string(cy) + ", " + Hex(flags) + ")";
  BOOL result = FALSE;
  auto info = Process::Get().Window(window);
  if (!info) {
    SetLastError(kInvalidWindowHandle);
  } else if (Process::Get().failures().set_window_pos.Hit()) {
    SetLastError(kGenFailure);
  } else {
    RECT r = info->rect;
    // Moves first and sizes second, because the new right and bottom edges count from the moved
    // corner. {10,10,110,60} moved to 200,300 becomes {200,300,300,350}; sizing it to 640 by 480
    // then gives {200,300,840,780}.
    if ((flags & SWP_NOMOVE) == 0) r = {x, y, x + (r.right - r.left), y + (r.bottom - r.top)};
    if ((flags & SWP_NOSIZE) == 0) r = {r.left, r.top, r.left + cx, r.top + cy};
    // Stays empty when neither flag is given, which keeps the window's shown state. If both are
    // given, hiding wins because it is tested last.
    std::optional<bool> visible;
    if ((flags & SWP_SHOWWINDOW) != 0) visible = true;
    if ((flags & SWP_HIDEWINDOW) != 0) visible = false;
    result = Process::Get().SetWindowRect(window, r, visible) ? TRUE : FALSE;
  }
  TraceCall(window, call, std::to_string(result));
  return result;
}

// The result is whether the window was visible before.
extern "C" BOOL ShowWindow(HWND window, int command) {
  auto info = Process::Get().Window(window);
  BOOL result = FALSE;
  if (info) {
    result = info->visible ? TRUE : FALSE;
    const bool hide = command == SW_HIDE;
    const bool minimize = command == SW_MINIMIZE || command == SW_SHOWMINIMIZED;
    // The rectangle is passed back unchanged; the call serves to set the shown flag. Every command
    // but SW_HIDE shows the window, so a minimized window still counts as visible.
    Process::Get().SetWindowRect(window, info->rect, !hide);
    // The listed commands set or clear the minimized flag; SW_HIDE and the rest leave it alone, so
    // a window hidden while minimized is still minimized when its state is read.
    if (minimize || command == SW_RESTORE || command == SW_SHOWNOACTIVATE || command == SW_SHOW)
      Process::Get().SetMinimized(window, minimize);
  } else {
    SetLastError(kInvalidWindowHandle);
  }
  TraceCall(window, "ShowWindow(" + std::to_string(command) + ")", std::to_string(result));
  return result;
}

extern "C" BOOL UpdateWindow(HWND window) {
  BOOL result = FALSE;
  if (!Process::Get().Window(window))
    SetLastError(kInvalidWindowHandle);
  else if (!Process::Get().failures().update_window.Hit())
    result = TRUE;
  TraceCall(window, "UpdateWindow()", std::to_string(result));
  return result;
}

extern "C" LRESULT SendMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // The message is delivered before the call is traced, so lines written by the procedures, and by
  // calls they make, come ahead of this one. An unknown window gives 0, the same as a procedure
  // that returns 0.
  const LRESULT result = Process::Get().Deliver(window, message, wparam, lparam);
  TraceCall(window,
            "SendMessageA(" + talvex::sim::MessageText(message) + ", " + Hex(wparam) + ", " +
                Hex(static_cast<uint64_t>(lparam)) + ")",
            std::to_string(result));
  return result;
}

extern "C" BOOL IsWindow(HWND window) {
  // The desktop handle is compared on its own, so it counts as a window without having been added
  // to the table.
  return window == DesktopWindow() || Process::Get().Window(window) ? TRUE : FALSE;
}

extern "C" BOOL IsWindowVisible(HWND window) {
  auto info = Process::Get().Window(window);
  return info && info->visible ? TRUE : FALSE;
}

extern "C" BOOL IsIconic(HWND window) {
  auto info = Process::Get().Window(window);
  return info && info->minimized ? TRUE : FALSE;
}

// Gives the handle last added or set as foreground, or null once that window has been destroyed;
// no other window takes its place.
extern "C" HWND GetForegroundWindow() { return Process::Get().Foreground(); }
