// Functions the host exports by name, as the module looks them up with GetProcAddress, and the
// versions the module asks for.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/events.h"
#include "host/objects.h"
#include "platform/windows.h"

struct imgui_function_table;

namespace reshade {

// Add-on API version passed to ReShadeRegisterAddon.
inline constexpr uint32_t kApiVersion = 18;
// ImGui function table version passed to ReShadeGetImGuiFunctionTable.
inline constexpr uint32_t kImGuiVersion = 19250;

using RegisterAddonFn = bool (*)(HMODULE module, uint32_t api_version);
using UnregisterAddonFn = void (*)(HMODULE module);
// callback: the event's handler (addon_event_traits<ev>::type) cast to void*.
using RegisterEventFn = void (*)(addon_event ev, void* callback);
using UnregisterEventFn = void (*)(addon_event ev, void* callback);
using OverlayCallback = void (*)(api::effect_runtime* runtime);
using RegisterOverlayFn = void (*)(const char* title, OverlayCallback callback);
using UnregisterOverlayFn = void (*)(const char* title, OverlayCallback callback);
// level: 1 error, 2 warning, 3 info, 4 debug.
using LogMessageFn = void (*)(HMODULE module, int level, const char* message);
// value null asks for the size only; *size is the buffer size on entry and the value's size
// (with its terminator) on return. Returns whether the key exists.
using GetConfigValueFn = bool (*)(HMODULE module, api::effect_runtime* runtime, const char* section,
                                  const char* key, char* value, size_t* size);
using SetConfigValueFn = void (*)(HMODULE module, api::effect_runtime* runtime, const char* section,
                                  const char* key, const char* value);
// Null when the host cannot provide a table of that version.
using GetImGuiFunctionTableFn = const imgui_function_table* (*)(uint32_t version);

inline constexpr const char* kRegisterAddonExport = "ReShadeRegisterAddon";
inline constexpr const char* kUnregisterAddonExport = "ReShadeUnregisterAddon";
inline constexpr const char* kRegisterEventExport = "ReShadeRegisterEvent";
inline constexpr const char* kUnregisterEventExport = "ReShadeUnregisterEvent";
inline constexpr const char* kRegisterOverlayExport = "ReShadeRegisterOverlay";
inline constexpr const char* kUnregisterOverlayExport = "ReShadeUnregisterOverlay";
inline constexpr const char* kLogMessageExport = "ReShadeLogMessage";
inline constexpr const char* kGetConfigValueExport = "ReShadeGetConfigValue";
inline constexpr const char* kSetConfigValueExport = "ReShadeSetConfigValue";
inline constexpr const char* kGetImGuiFunctionTableExport = "ReShadeGetImGuiFunctionTable";

}  // namespace reshade
