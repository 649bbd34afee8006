// The Windows test host: module names from the real loader, and the host's exports
// exported by the executable itself, where the add-on's host search finds them.
#include <string>

#include "sim/host/host.h"

namespace talvex::sim {

namespace {
// Gives the file name part of a module's path, or an empty string when the loader reports no path.
std::string BaseName(HMODULE module) {
  char path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
  if (n == 0) return {};
  std::string s(path, n);
  auto slash = s.find_last_of("\\/");
  // A path with no separator is returned whole; for C:\app\host.exe the last separator is at index
  // 6, so the name starts at 7 and is "host.exe".
  return slash == std::string::npos ? s : s.substr(slash + 1);
}
}  // namespace

std::string HostModuleName(HMODULE module) {
  // The null check matters because GetModuleFileNameA takes a null handle to mean the running
  // executable, so without it a missing module would be reported under the host's own name.
  return module == nullptr ? std::string() : BaseName(module);
}

std::string HostAddressModuleName(const void* address) {
  HMODULE module = nullptr;
  // FROM_ADDRESS makes the call read its second argument as an address inside a module, so the
  // cast to a string pointer merely fits the signature. UNCHANGED_REFCOUNT takes no reference on
  // the module, so there is nothing to free afterwards. An address outside any loaded module gives
  // an empty name.
  if (address == nullptr || !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                                    GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                                static_cast<LPCSTR>(address), &module))
    return {};
  return BaseName(module);
}

}  // namespace talvex::sim

using talvex::sim::Host;

extern "C" {
// C linkage keeps the exported name free of C++ mangling, so a lookup by plain name can find it;
// the result of the host call goes back to the caller unchanged.
__declspec(dllexport) bool ReShadeRegisterAddon(HMODULE module, uint32_t api_version) {
  return Host::RegisterAddon(module, api_version);
}
__declspec(dllexport) void ReShadeUnregisterAddon(HMODULE module) {
  Host::UnregisterAddon(module);
}
__declspec(dllexport) void ReShadeRegisterEvent(reshade::addon_event ev, void* callback) {
  Host::RegisterEvent(ev, callback);
}
__declspec(dllexport) void ReShadeUnregisterEvent(reshade::addon_event ev, void* callback) {
  Host::UnregisterEvent(ev, callback);
}
__declspec(dllexport) void ReShadeRegisterOverlay(const char* title, reshade::OverlayCallback callback) {
  Host::RegisterOverlay(title, callback);
}
__declspec(dllexport) void ReShadeUnregisterOverlay(const char* title, reshade::OverlayCallback callback) {
  Host::UnregisterOverlay(title, callback);
}
__declspec(dllexport) void ReShadeLogMessage(HMODULE module, int level, const char* message) {
  Host::LogMessage(module, level, message);
}
__declspec(dllexport) bool ReShadeGetConfigValue(HMODULE module, reshade::api::effect_runtime* runtime,
                                                 const char* section, const char* key, char* value,
                                                 size_t* size) {
  return Host::GetConfigValue(module, runtime, section, key, value, size);
}
__declspec(dllexport) void ReShadeSetConfigValue(HMODULE module, reshade::api::effect_runtime* runtime,
                                                 const char* section, const char* key, const char* value) {
  Host::SetConfigValue(module, runtime, section, key, value);
}
__declspec(dllexport) const imgui_function_table* ReShadeGetImGuiFunctionTable(uint32_t version) {
  return Host::GetImGuiFunctionTable(version);
}
}
