// The module's link to its host: the own and host module handles, the host's exports and
// the ImGui function table.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "host/api.h"
#include "platform/windows.h"

namespace talvex::frame {

// The instance handle of the first DllMain call.
HMODULE OwnModule();
void SetOwnModule(HMODULE module);

// The first listed module that exports both registration functions. A found host is
// cached; while none is found every call searches again.
HMODULE FindHost();
// The host search itself, uncached.
HMODULE SearchHost();

// A looked-up export as the function type it has.
template <class Fn>
Fn ExportCast(FARPROC proc) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(proc));
}

// An export of the host, looked up now.
FARPROC HostExport(const char* name);

// An export of the host looked up on first use and remembered from then on. A call site
// keeps one of these as a static; until a host is found it keeps looking.
template <class Fn>
class CachedExport {
 public:
  explicit constexpr CachedExport(const char* name) : name_(name) {}
  Fn get() {
    if (resolved_.load(std::memory_order_acquire)) return fn_.load(std::memory_order_relaxed);
    if (FindHost() == nullptr) return nullptr;
    Fn fn = ExportCast<Fn>(HostExport(name_));
    fn_.store(fn, std::memory_order_relaxed);
    resolved_.store(true, std::memory_order_release);
    return fn;
  }

 private:
  const char* name_;
  std::atomic<Fn> fn_{nullptr};
  std::atomic<bool> resolved_{false};
};

// Process attach's link to the host: finds it, registers `instance` with API version 18 and
// takes the ImGui table of version 19250. False when the host is missing, declines, or has
// no table (a registration that was accepted stays).
bool RegisterWithHost(HMODULE instance);
// Process detach's: withdraws the registration, when there is a host.
void UnregisterFromHost(HMODULE instance);

// The host's ImGui function table for version 19250, taken at process attach.
const imgui_function_table* ImGuiTable();
void SetImGuiTable(const imgui_function_table* table);

// The module key: the address of one constant byte of this module, unique per loaded module.
const void* ModuleKey();

// The host exports as the rest of the module calls them. A missing export skips the call
// (and the config read reports "not found").
void RegisterEvent(reshade::addon_event ev, void* handler);
void UnregisterEvent(reshade::addon_event ev, void* handler);
void RegisterOverlay(const char* title, void (*callback)(reshade::api::effect_runtime*));
void UnregisterOverlay(const char* title, void (*callback)(reshade::api::effect_runtime*));
bool GetConfigValue(const char* section, const char* key, char* value, size_t* size);
void SetConfigValue(const char* section, const char* key, const char* value);

template <reshade::addon_event ev>
void RegisterEvent(typename reshade::addon_event_traits<ev>::type handler) {
  RegisterEvent(ev, reinterpret_cast<void*>(handler));
}
template <reshade::addon_event ev>
void UnregisterEvent(typename reshade::addon_event_traits<ev>::type handler) {
  UnregisterEvent(ev, reinterpret_cast<void*>(handler));
}

}  // namespace talvex::frame
