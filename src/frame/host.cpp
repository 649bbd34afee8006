/*
 * Locates the host among the modules loaded in the process by the exports it offers, keeps its
 * handle, and forwards event, overlay, config and log calls to host functions looked up by name.
 * The own-module handle, the host handle and the ImGui table sit in process-wide atomics, written
 * with release and read with acquire, so calls from different threads need no lock. Config and log
 * calls pass the own-module handle along, so it has to be set before them. Registration finds the
 * host first, then registers, and only then fetches the ImGui table.
 */
#include "frame/host.h"

#include <string>

#include "frame/log.h"

namespace talvex::frame {

namespace {
std::atomic<HMODULE> own_module{nullptr};
std::atomic<HMODULE> host_module{nullptr};
std::atomic<const imgui_function_table*> imgui_table{nullptr};
// Its address is the key; its value is never read.
const unsigned char module_key_byte = 0;
constexpr DWORD kMaxModules = 1024;
}  // namespace

HMODULE OwnModule() {
  return own_module.load(std::memory_order_acquire);
}
void SetOwnModule(HMODULE module) {
  own_module.store(module, std::memory_order_release);
}

HMODULE SearchHost() {
  HMODULE modules[kMaxModules];
  DWORD needed = 0;
  // `needed` receives the bytes required for the full module list, which can exceed the buffer.
  // With 8-byte handles and 1200 modules it is 9600, giving a count of 1200; the clamp below stops
  // the loop from reading past the 1024 handles actually written.
  if (K32EnumProcessModules(GetCurrentProcess(), modules, sizeof(modules), &needed) == FALSE) return nullptr;
  DWORD count = needed / sizeof(HMODULE);
  if (count > kMaxModules) count = kMaxModules;  // only what fits the buffer is searched
  for (DWORD i = 0; i < count; ++i) {
    // The host is recognised by what it exports, not by its file name, so a renamed host DLL is
    // still found.
    if (GetProcAddress(modules[i], reshade::kRegisterAddonExport) != nullptr &&
        GetProcAddress(modules[i], reshade::kUnregisterAddonExport) != nullptr)
      return modules[i];
  }
  return nullptr;
}

HMODULE FindHost() {
  HMODULE host = host_module.load(std::memory_order_acquire);
  if (host != nullptr) return host;
  // Threads that miss the cache together each run the search and store their own result; a null
  // result is not stored, so a host that loads later can still be found.
  host = SearchHost();
  if (host != nullptr) host_module.store(host, std::memory_order_release);
  return host;
}

FARPROC HostExport(const char* name) {
  HMODULE host = FindHost();
  return host == nullptr ? nullptr : GetProcAddress(host, name);
}

const imgui_function_table* ImGuiTable() {
  return imgui_table.load(std::memory_order_acquire);
}
void SetImGuiTable(const imgui_function_table* table) {
  imgui_table.store(table, std::memory_order_release);
}

const void* ModuleKey() {
  return &module_key_byte;
}

void RegisterEvent(reshade::addon_event ev, void* handler) {
  // The static gives this call site one cached lookup. Once a host is found, a null result is
  // remembered too, so a host without the export is not asked again.
  static CachedExport<reshade::RegisterEventFn> fn(reshade::kRegisterEventExport);
  if (auto f = fn.get()) f(ev, handler);
}

void UnregisterEvent(reshade::addon_event ev, void* handler) {
  static CachedExport<reshade::UnregisterEventFn> fn(reshade::kUnregisterEventExport);
  if (auto f = fn.get()) f(ev, handler);
}

void RegisterOverlay(const char* title, void (*callback)(reshade::api::effect_runtime*)) {
  static CachedExport<reshade::RegisterOverlayFn> fn(reshade::kRegisterOverlayExport);
  if (auto f = fn.get()) f(title, callback);
}

void UnregisterOverlay(const char* title, void (*callback)(reshade::api::effect_runtime*)) {
  static CachedExport<reshade::UnregisterOverlayFn> fn(reshade::kUnregisterOverlayExport);
  if (auto f = fn.get()) f(title, callback);
}

bool GetConfigValue(const char* section, const char* key, char* value, size_t* size) {
  static CachedExport<reshade::GetConfigValueFn> fn(reshade::kGetConfigValueExport);
  auto f = fn.get();
  // The null argument is the effect runtime: without one, the host uses its global configuration.
  return f != nullptr && f(OwnModule(), nullptr, section, key, value, size);
}

void SetConfigValue(const char* section, const char* key, const char* value) {
  static CachedExport<reshade::SetConfigValueFn> fn(reshade::kSetConfigValueExport);
  if (auto f = fn.get()) f(OwnModule(), nullptr, section, key, value);
}

bool RegisterWithHost(HMODULE instance) {
  HMODULE host = FindHost();
  if (host == nullptr) return false;
  auto register_addon = ExportCast<reshade::RegisterAddonFn>(GetProcAddress(host, reshade::kRegisterAddonExport));
  // The short-circuit keeps a null export from being called. A false return from here on up to the
  // ImGui step means nothing was registered.
  if (register_addon == nullptr || !register_addon(instance, reshade::kApiVersion)) return false;
  auto get_imgui_table =
      ExportCast<reshade::GetImGuiFunctionTableFn>(GetProcAddress(host, reshade::kGetImGuiFunctionTableExport));
  if (get_imgui_table == nullptr) return false;
  SetImGuiTable(get_imgui_table(reshade::kImGuiVersion));
  return ImGuiTable() != nullptr;
}

void UnregisterFromHost(HMODULE instance) {
  HMODULE host = FindHost();
  if (host == nullptr) return;
  auto unregister_addon =
      ExportCast<reshade::UnregisterAddonFn>(GetProcAddress(host, reshade::kUnregisterAddonExport));
  if (unregister_addon != nullptr) unregister_addon(instance);
}

}  // namespace talvex::frame

namespace talvex {

void LogMessage(LogLevel level, std::string_view text) {
  static frame::CachedExport<reshade::LogMessageFn> fn(reshade::kLogMessageExport);
  if (auto f = fn.get()) {
    // A string_view need not end in a null character, but the host takes a C string, hence the
    // copy.
    std::string line(text);
    f(frame::OwnModule(), static_cast<int>(level), line.c_str());
  }
}

}  // namespace talvex
