// Win32 names that the module uses, declared for the Linux test build. The functions
// are implemented by libtalvex_sim (the simulated Windows process).
#pragma once

#include <cstddef>
#include <cstdint>

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;  // 32 bits as on Windows; cast for %lu
using LONG = std::int32_t;
using UINT = unsigned int;
using SIZE_T = std::size_t;
using LPDWORD = DWORD*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPCSTR = const char*;
using LPCWSTR = const wchar_t*;
using LPWSTR = wchar_t*;
using HANDLE = void*;
using HRESULT = std::int32_t;
using BOOLEAN = std::uint8_t;

// The tag is never defined here. It exists so that module, window and monitor handles are distinct
// pointer types and the compiler rejects a mix-up.
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;
using FARPROC = long long (*)();

// A slim reader-writer lock: one 8-byte word, zero when free.
struct SRWLOCK {
  // Zero is also what SRWLOCK_INIT gives, so a lock in zero-filled memory is ready for use without
  // a call to InitializeSRWLock.
  std::uint64_t word;
};
using PSRWLOCK = SRWLOCK*;
#define SRWLOCK_INIT \
  { 0 }

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// The members fill 4 + 2 + 2 + 8 = 16 bytes without padding.
struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
// All 16 bytes take part in the comparison. The integer fields are tested first, so ids that
// differ there never reach the loop.
inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

#define WINAPI
#define APIENTRY
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// These are the reasons given to DllMain. Detach is 0 and attach is 1, so a reason must be
// compared by value and not tested as a boolean.
constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;

constexpr DWORD HEAP_ZERO_MEMORY = 0x00000008;
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
// The wait did obtain the mutex, but its previous owner ended without releasing it. The caller
// must still release it, and the data it guards may be half updated.
constexpr DWORD WAIT_ABANDONED = 0x00000080;
constexpr DWORD WAIT_TIMEOUT = 0x00000102;
// The value equals INFINITE, but that one is an argument and this one a result, so the two do not
// clash.
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
// Creating a named mutex or mapping that exists still returns a valid handle and reports this
// through GetLastError. Read it at once, before another call can overwrite it.
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
// This is a macro because a reinterpret_cast cannot initialise a constexpr. Given as the file of
// CreateFileMappingW, it asks for memory backed by the paging file.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))
constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFF;

extern "C" {
// Modules and exports.
HANDLE GetCurrentProcess();
DWORD GetCurrentProcessId();
// Both cb and needed count bytes, not modules: with 8-byte handles, a needed of 24 means three
// modules. A needed above cb means that the array was too short.
BOOL K32EnumProcessModules(HANDLE process, HMODULE* modules, DWORD cb, LPDWORD needed);
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
// Finds a module of the process by its file name (letter case ignored); null, with
// ERROR_MOD_NOT_FOUND, when none has it. The simulation loads nothing from disk here.
HMODULE LoadLibraryW(LPCWSTR name);
// The result is the length without the terminator, and a result equal to size means that the path
// was cut.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR filename, DWORD size);
DWORD GetLastError();
void SetLastError(DWORD error);

// Process heap.
HANDLE GetProcessHeap();
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID memory);

// Named kernel objects.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner, LPCWSTR name);
BOOL ReleaseMutex(HANDLE mutex);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// The 64-bit size is split into two halves, so a mapping below 4 GiB passes 0 for size_high.
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD size_high,
                          DWORD size_low, LPCWSTR name);
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T bytes);
BOOL UnmapViewOfFile(LPCVOID address);
BOOL CloseHandle(HANDLE handle);

// Thread-local slots: one pointer per thread and index, nothing run at thread exit.
DWORD TlsAlloc();
BOOL TlsFree(DWORD index);
// Null can be a stored value, an unset slot or an error, and only GetLastError tells them apart.
LPVOID TlsGetValue(DWORD index);
BOOL TlsSetValue(DWORD index, LPVOID value);

// Slim reader-writer locks.
void InitializeSRWLock(PSRWLOCK lock);
// A slim lock is not recursive, and a shared hold cannot be turned into an exclusive one. A thread
// that tries either can block itself for good.
void AcquireSRWLockShared(PSRWLOCK lock);
void ReleaseSRWLockShared(PSRWLOCK lock);
void AcquireSRWLockExclusive(PSRWLOCK lock);
void ReleaseSRWLockExclusive(PSRWLOCK lock);
BOOLEAN TryAcquireSRWLockShared(PSRWLOCK lock);
BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK lock);
}

// Windows and monitors, as opaque handles.
struct HWND__;
using HWND = HWND__*;
struct HMONITOR__;
using HMONITOR = HMONITOR__*;

// The right and bottom edges are exclusive, so the width is right - left: 0 to 1920 is 1920 pixels
// wide.
struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

// Windows as the swap chains see them: class name, styles, rectangle.
using LONG_PTR = std::intptr_t;
using LPSTR = char*;
constexpr int GWL_STYLE = -16;
constexpr int GWL_EXSTYLE = -20;
constexpr int GWLP_WNDPROC = -4;
constexpr LONG_PTR WS_EX_TOOLWINDOW = 0x00000080;
constexpr LONG_PTR WS_EX_WINDOWEDGE = 0x00000100;
constexpr LONG_PTR WS_EX_CLIENTEDGE = 0x00000200;
constexpr LONG_PTR WS_THICKFRAME = 0x00040000;
// This covers two bits, so a full caption is present only if (style & WS_CAPTION) == WS_CAPTION. A
// non-zero result alone may come from a plain border.
constexpr LONG_PTR WS_CAPTION = 0x00C00000;

// Window procedures and messages.
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
#define CALLBACK
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_ACTIVATE = 0x0006;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_ACTIVATEAPP = 0x001C;
constexpr UINT WM_WINDOWPOSCHANGED = 0x0047;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr WPARAM SIZE_RESTORED = 0;

// Showing and placing windows.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOWNOACTIVATE = 4;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_RESTORE = 9;
constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_NOACTIVATE = 0x0010;
// After a style change through SetWindowLongPtrA, this flag makes the window recompute its frame.
constexpr UINT SWP_FRAMECHANGED = 0x0020;
constexpr UINT SWP_SHOWWINDOW = 0x0040;
constexpr UINT SWP_HIDEWINDOW = 0x0080;
constexpr UINT SWP_ASYNCWINDOWPOS = 0x4000;

// Monitors.
constexpr DWORD MONITOR_DEFAULTTONULL = 0;
constexpr DWORD MONITOR_DEFAULTTOPRIMARY = 1;
constexpr DWORD MONITOR_DEFAULTTONEAREST = 2;
constexpr DWORD MONITORINFOF_PRIMARY = 1;
struct MONITORINFO {
  // The caller sets this to the structure's size before GetMonitorInfoA, which otherwise fails.
  DWORD cbSize;
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags;
};

extern "C" {
int GetClassNameA(HWND window, LPSTR name, int size);
LONG_PTR GetWindowLongPtrA(HWND window, int index);
LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value);
BOOL GetWindowRect(HWND window, RECT* rect);
BOOL GetClientRect(HWND window, RECT* rect);
HWND GetDesktopWindow();
// The previous window procedure must be called through this function and not directly, as the
// value from GetWindowLongPtrA may be a special handle instead of a code address.
LRESULT CallWindowProcA(WNDPROC proc, HWND window, UINT message, WPARAM wparam, LPARAM lparam);
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
HMONITOR MonitorFromWindow(HWND window, DWORD flags);
BOOL GetMonitorInfoA(HMONITOR monitor, MONITORINFO* info);
BOOL SetWindowPos(HWND window, HWND insert_after, int x, int y, int cx, int cy, UINT flags);
BOOL ShowWindow(HWND window, int command);
BOOL UpdateWindow(HWND window);
LRESULT SendMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
BOOL IsWindow(HWND window);
BOOL IsWindowVisible(HWND window);
BOOL IsIconic(HWND window);
HWND GetForegroundWindow();
}

// The shell: opening a page in the user's browser.
constexpr int SW_SHOWNORMAL = 1;
// The returned HINSTANCE is not a module. It is a number in disguise, and values above 32 mean
// success.
extern "C" HINSTANCE ShellExecuteA(HWND owner, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory,
                                   int show);
