// The simulated host: the add-on exports, registration that can accept or decline, an
// ImGui table that can be null, the event registry with dispatch, overlay registration,
// log capture with levels and the configuration store. Portable: the Linux simulation
// and the Windows test host both run it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/api.h"
#include "platform/windows.h"
#include "sim/fail_switch.h"
#include "sim/host/config.h"
#include "sim/host/seq_version.h"

namespace talvex::sim {

// Module names as the process knows them; provided by the process layer of each platform.
std::string HostModuleName(HMODULE module);
std::string HostAddressModuleName(const void* address);

enum class HostMode { normal, absent, decline, no_imgui };
bool ParseHostMode(const std::string& text, HostMode* mode);

struct LogEntry {
  std::string module;
  int level;
  std::string text;
};

struct EventRegistration {
  reshade::addon_event event;
  void* handler;
  std::string module;   // the module whose code the handler is
  std::string overlay;  // among leaked registrations: the title of an overlay left registered
};

struct OverlayRegistration {
  std::string title;
  void (*callback)(reshade::api::effect_runtime*);
  std::string module;
};

class Host {
 public:
  static Host& Get();

  // Back to a fresh host in `mode`, with an empty registry, trace and configuration.
  void Reset(HostMode mode = HostMode::normal);
  HostMode mode() const { return mode_; }
  void set_mode(HostMode mode) { mode_ = mode; }
  // A newer host also exports "DXGIDisableVBlankVirtualization".
  void set_newer_host(bool newer) { newer_host_ = newer; }
  bool newer_host() const { return newer_host_; }

  // The export table of the host module: name to function.
  std::map<std::string, void*> Exports() const;

  // The trace: "call\tNAME(ARGS)\tRESULT" and "log\tLEVEL\tTEXT" lines, in order.
  std::vector<std::string> Trace() const;
  void ClearTrace();
  std::vector<LogEntry> Logs() const;
  void AddTrace(std::string line);

  std::vector<std::string> RegisteredAddons() const;
  std::vector<EventRegistration> Registrations() const;
  std::vector<EventRegistration> Registrations(reshade::addon_event event) const;
  // The handlers registered for `event`, in order, as many as fit in `out`; returns how many
  // there are.
  size_t Handlers(reshade::addon_event event, void** out, size_t capacity) const;
  static constexpr size_t kFewHandlers = 16;
  std::vector<OverlayRegistration> Overlays() const;
  // Registrations left behind by a module when it was unloaded, dropped since.
  std::vector<EventRegistration> LeakedRegistrations() const;
  // Drops what still points into a module that was unloaded.
  void ForgetModule(const std::string& module);

  Config& config() { return config_; }

  // Calls every handler registered for `ev`, in registration order, on this thread.
  // Events with a bool result return true when any handler returned true.
  template <reshade::addon_event ev, class... Args>
  auto Dispatch(Args&&... args) {
    using Fn = typename reshade::addon_event_traits<ev>::type;
    using R = std::invoke_result_t<Fn, Args...>;
    // The handlers are taken under the lock and called outside it; a few fit on the stack,
    // so that dispatch itself allocates nothing in a frame.
    void* few[kFewHandlers];
    std::vector<void*> many;
    size_t count = Handlers(ev, few, kFewHandlers);
    void* const* handlers = few;
    if (count > kFewHandlers) {
      many.resize(count);
      count = Handlers(ev, many.data(), many.size());
      if (count > many.size()) count = many.size();
      handlers = many.data();
    }
    if constexpr (std::is_same_v<R, bool>) {
      bool result = false;
      for (size_t i = 0; i < count; ++i) result = reinterpret_cast<Fn>(handlers[i])(args...) || result;
      return result;
    } else {
      for (size_t i = 0; i < count; ++i) reinterpret_cast<Fn>(handlers[i])(args...);
    }
  }

  // One overlay frame: every registered overlay callback once, inside a frame of the
  // ImGui recorder (which checks that the frame's pushes and pops balance).
  void DrawOverlays(reshade::api::effect_runtime* runtime = nullptr);

  // The host exports, with the host's signatures.
  static bool RegisterAddon(HMODULE module, uint32_t api_version);
  static void UnregisterAddon(HMODULE module);
  static void RegisterEvent(reshade::addon_event ev, void* callback);
  static void UnregisterEvent(reshade::addon_event ev, void* callback);
  static void RegisterOverlay(const char* title, void (*callback)(reshade::api::effect_runtime*));
  static void UnregisterOverlay(const char* title, void (*callback)(reshade::api::effect_runtime*));
  static void LogMessage(HMODULE module, int level, const char* message);
  static bool GetConfigValue(HMODULE module, reshade::api::effect_runtime* runtime, const char* section,
                             const char* key, char* value, size_t* size);
  static void SetConfigValue(HMODULE module, reshade::api::effect_runtime* runtime, const char* section,
                             const char* key, const char* value);
  static const imgui_function_table* GetImGuiFunctionTable(uint32_t version);
  static void DXGIDisableVBlankVirtualization();

  // The ImGui table handed out for version 19250.
  void set_imgui_table(const imgui_function_table* table) { imgui_table_ = table; }

 private:
  Host();
  mutable std::recursive_mutex mutex_;
  HostMode mode_ = HostMode::normal;
  bool newer_host_ = false;
  std::vector<std::string> trace_;
  std::vector<LogEntry> logs_;
  std::vector<std::string> addons_;
  std::vector<EventRegistration> events_;
  // events_'s handlers by event id, rebuilt whenever events_ changes (rarely), so that a
  // dispatch reads only its own event's handlers.
  std::vector<std::vector<void*>> handlers_by_event_;
  void IndexEvents();
  static constexpr size_t kIndexedEvents = 1024;
  // The index again, as dispatch reads it without the lock: per event its handler count and
  // up to kFewHandlers handlers, under a version that is odd while the registry changes. A
  // real host reads a fixed handler table per event; a lock taken by every dispatch would
  // make the game's threads queue on one word here. Events with more handlers, and ids past
  // the index, are read under the lock.
  struct DispatchIndex {
    SeqVersion version;
    std::atomic<uint32_t> count[kIndexedEvents];
    std::atomic<void*> handlers[kIndexedEvents][kFewHandlers];
  };
  DispatchIndex dispatch_index_;
  size_t IndexedHandlers(size_t id, void** out, size_t capacity) const;
  std::vector<OverlayRegistration> overlays_;
  std::vector<EventRegistration> leaked_;
  Config config_;
  const imgui_function_table* imgui_table_ = nullptr;
};

}  // namespace talvex::sim
