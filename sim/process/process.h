// The simulated Windows process of the Linux test build: the module list with export
// tables, a loader that runs DllMain under one loader lock, thread notifications, the
// process heap and named kernel objects (mutexes and file mappings).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/windows.h"
#include "sim/fail_switch.h"

namespace talvex::sim {

struct ProcessFailures {
  FailSwitch enum_modules;    // K32EnumProcessModules returns FALSE
  FailSwitch heap_alloc;      // HeapAlloc returns null
  FailSwitch create_mutex;    // CreateMutexW returns null
  FailSwitch wait;            // WaitForSingleObject returns WAIT_FAILED
  FailSwitch abandon;         // WaitForSingleObject acquires, but reports WAIT_ABANDONED
  FailSwitch create_mapping;  // CreateFileMappingW returns null
  FailSwitch map_view;        // MapViewOfFile returns null
  FailSwitch shell_execute;   // ShellExecuteA fails (returns SE_ERR_NOASSOC)
  FailSwitch get_class_name;  // GetClassNameA returns 0
  // Windows and monitors.
  FailSwitch set_window_long;      // SetWindowLongPtrA returns 0 and changes nothing
  FailSwitch get_window_rect;      // GetWindowRect returns FALSE
  FailSwitch get_client_rect;      // GetClientRect returns FALSE
  FailSwitch set_window_pos;       // SetWindowPos returns FALSE and moves nothing
  FailSwitch update_window;        // UpdateWindow returns FALSE
  FailSwitch monitor_from_window;  // MonitorFromWindow returns null
  FailSwitch get_monitor_info;     // GetMonitorInfoA returns FALSE
  void ClearAll();
};

// One ShellExecuteA call as a module made it; a null text is absent.
struct ShellExecuteCall {
  HWND owner = nullptr;
  std::optional<std::string> verb;
  std::optional<std::string> file;
  std::optional<std::string> parameters;
  std::optional<std::string> directory;
  int show = 0;
  std::intptr_t result = 0;  // above 32 when it succeeded
  // As the trace prints it: ShellExecuteA(null, "open", "https://…", null, null, 1).
  std::string Text() const;
};

// A window of the process: what GetClassNameA, GetWindowLongPtrA and GetWindowRect report,
// whether it is shown or minimised, and its procedure (null: the game's, GameWindowProc).
struct WindowInfo {
  std::string class_name = "GameWindow";
  LONG_PTR style = 0xcf0000;  // WS_OVERLAPPEDWINDOW
  LONG_PTR ex_style = 0;
  RECT rect{0, 0, 1280, 720};
  // The client area's width and height, which GetClientRect reports; none: the rectangle's.
  std::optional<std::pair<LONG, LONG>> client;
  bool visible = true;
  bool minimized = false;
  WNDPROC proc = nullptr;
  WNDPROC game2_next = nullptr;  // what the game's second procedure forwards to
};

// The handle GetDesktopWindow gives: always a window, as large as the first monitor.
inline HWND DesktopWindow() { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x10010)); }

// The game's procedures: each records the messages it gets; the second ("game2", put over
// another with Process::Subclass) passes them on to the one it replaced.
LRESULT GameWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
LRESULT GameWindowProc2(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// A message's name (WM_SIZE), or its number in 0x hex.
std::string MessageText(UINT message);

using DllMainFn = BOOL (*)(HINSTANCE, DWORD, LPVOID);

class Process {
 public:
  static Process& Get();

  // A module that is not a file on disk (the host, or a stand-in for any other DLL),
  // with an explicit export table. Appended to the module list. A name added before gets
  // its old handle back.
  HMODULE AddModule(const std::string& name, std::map<std::string, void*> exports);
  // Adds to a module's export table, as a stand-in for exports that the host's dxgi.dll
  // forwards; an export of the same name is replaced.
  void AddExports(HMODULE module, const std::map<std::string, void*>& exports);
  void RemoveModule(HMODULE module);

  // Loads a built module under `name` (its file name in the module list), runs its
  // static initialisers and DllMain(process attach). A FALSE attach is followed by
  // DllMain(process detach) and an unload, as Windows' loader does; null is returned.
  // `error` receives the reason when the file itself cannot be loaded.
  HMODULE LoadLibrary(const std::string& path, const std::string& name, std::string* error = nullptr);
  // DllMain(process detach), then unload.
  bool FreeLibrary(HMODULE module);

  // Thread notifications for the calling thread, delivered to every loaded module.
  void ThreadAttach();
  void ThreadDetach();

  std::vector<HMODULE> Modules() const;
  std::string ModuleName(HMODULE module) const;
  // The loaded module whose code or data holds `address`, or null.
  HMODULE ModuleFromAddress(const void* address) const;
  bool IsLoaded(HMODULE module) const;
  // Called after a module was unloaded (the host drops what still points into it).
  void OnUnload(std::function<void(HMODULE, const std::string&)> callback);

  // The path GetModuleFileNameW gives for a module, in place of the game folder's; an empty
  // path makes the call fail. Kept until Reset.
  void SetModuleFile(const std::string& name, std::string path);
  // That path for a loaded module (empty: the call fails), or none for an unknown handle.
  std::optional<std::string> ModuleFile(HMODULE module) const;

  DWORD id() const { return id_; }
  void set_id(DWORD id) { id_ = id; }
  ProcessFailures& failures() { return failures_; }

  // Heap accounting, for leak checks in tests.
  std::size_t LiveHeapBlocks() const;
  // Successful HeapAlloc calls since the process started (never reset): a test compares
  // two readings to count the allocations between them.
  std::uint64_t HeapAllocations() const;

  // Number of named objects alive (a name lives while a handle or a view holds it).
  std::size_t LiveNamedObjects() const;

  // Every ShellExecuteA call since the last Reset, in order; the callback is told of each
  // one as it is made (the host's trace shows them).
  std::vector<ShellExecuteCall> ShellExecuteCalls() const;
  void RecordShellExecute(ShellExecuteCall call);
  void OnShellExecute(std::function<void(const ShellExecuteCall&)> callback);

  // Windows by handle. A handle added again replaces its window; an unknown handle is no
  // window (the functions fail, as for a closed one).
  void AddWindow(HWND window, WindowInfo info);
  std::optional<WindowInfo> Window(HWND window) const;
  // Sets GWL_STYLE, GWL_EXSTYLE or GWLP_WNDPROC; the old value, or none for an unknown window
  // or index.
  std::optional<LONG_PTR> SetWindowLong(HWND window, int index, LONG_PTR value);
  // Changes a window as user32 would, without a module calling: rectangle, minimised flag.
  bool SetWindowRect(HWND window, RECT rect, std::optional<bool> visible = std::nullopt);
  bool SetMinimized(HWND window, bool minimized);
  // The foreground window: the last one added, until set (null: none).
  void SetForeground(HWND window);
  HWND Foreground() const;
  // Puts the game's second procedure over the window's current one.
  bool Subclass(HWND window);
  // Hands a message to the window's procedure, as the message loop would; 0 for a window
  // that is gone.
  LRESULT Deliver(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  // Calls `proc`, unless its code is gone with an unloaded module: then an "error" line.
  LRESULT CallProc(WNDPROC proc, HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  // WM_NCDESTROY to the window's procedure, then the window is gone.
  void DestroyWindow(HWND window);
  // "game", "game2", the name of the module holding the procedure, or its address.
  std::string ProcName(WNDPROC proc) const;
  // Windows alive, by handle.
  std::vector<HWND> WindowHandles() const;
  // "style=… exstyle=… rect=L,T,R,B proc=…" of a window.
  std::string WindowState(HWND window) const;

  // Monitors: none added is one of 1920 x 1080 at 0,0.
  void AddMonitor(HMONITOR monitor, RECT rect);
  std::vector<std::pair<HMONITOR, RECT>> Monitors() const;

  // Trace lines of the module's calls that change or message windows, and of what the game's
  // procedures get ("window<TAB>HANDLE<TAB>…"); none without a callback.
  void OnWindowTrace(std::function<void(const std::string&)> callback);
  void WindowTrace(const std::string& line) const;

  // Back to a new process: unloads every module, forgets named objects, shell calls,
  // windows and switches.
  void Reset();

  std::recursive_mutex& loader_lock() { return loader_lock_; }

  struct Module;

 private:
  Process();
  mutable std::recursive_mutex loader_lock_;
  mutable std::mutex modules_mutex_;
  std::vector<std::unique_ptr<Module>> modules_;
  std::vector<std::unique_ptr<Module>> retired_;  // built-in modules removed, kept for their handles
  std::vector<std::function<void(HMODULE, const std::string&)>> unload_callbacks_;
  DWORD id_;
  ProcessFailures failures_;
  mutable std::mutex shell_mutex_;
  std::vector<ShellExecuteCall> shell_calls_;
  std::function<void(const ShellExecuteCall&)> shell_callback_;
  std::map<std::string, std::string> module_files_;  // guarded by modules_mutex_
  mutable std::mutex windows_mutex_;
  std::map<HWND, WindowInfo> windows_;
  HWND foreground_ = nullptr;
  std::vector<std::pair<HMONITOR, RECT>> monitors_;
  std::function<void(const std::string&)> window_trace_;
};

// Runs `body` on a new thread that the process announces to its modules
// (thread attach before, thread detach after), as a Windows thread would be.
void RunOnProcessThread(const std::function<void()>& body);

}  // namespace talvex::sim
