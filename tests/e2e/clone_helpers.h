// What the clone and copy tests share: the shared stores found as every module of the
// framework finds them, handle text as command lists print it, and plain descriptions.
#pragma once

#include <cwchar>
#include <string>

#include "frame/cross_addon.h"
#include "host/api.h"
#include "sim/host/trace_text.h"

namespace talvex::testing {

// The payload of a shared store of this process, or null before any module joined it.
inline void* FindStorePayload(const utils::cross_addon::StoreId& store) {
  using namespace utils::cross_addon;
  const GUID& g = store.guid;
  wchar_t name[kObjectNameLength];
  std::swprintf(name, kObjectNameLength,
                L"Local\\Talvex.CrossAddon.%lu.Mapping.%08lX%04hX%04hX%02X%02X%02X%02X%02X%02X%02X%02X",
                static_cast<unsigned long>(GetCurrentProcessId()), static_cast<unsigned long>(g.Data1),
                static_cast<unsigned short>(g.Data2), static_cast<unsigned short>(g.Data3), g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, name);
  if (mapping == nullptr) return nullptr;
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 8);
  SharedStoreControl* control = view != nullptr ? *static_cast<SharedStoreControl**>(view) : nullptr;
  if (view != nullptr) UnmapViewOfFile(view);
  CloseHandle(mapping);
  return control != nullptr ? control->payload : nullptr;
}

inline std::string H(uint64_t handle) { return sim::Hex(handle, 16); }
template <class T>
std::string H(T object) {
  return H(object.handle);
}

inline reshade::api::resource_view_desc ViewDesc(reshade::api::format f) {
  reshade::api::resource_view_desc v{};
  v.type = reshade::api::resource_view_type::texture_2d;
  v.format = f;
  v.texture = {0, 1, 0, 1};
  return v;
}

inline reshade::api::resource_desc Texture(uint32_t w, uint32_t h,
                                           reshade::api::format f = reshade::api::format::r8g8b8a8_unorm) {
  using namespace reshade::api;
  resource_desc d{};
  d.type = resource_type::texture_2d;
  d.texture = {w, h, 1, 1, f, 1};
  d.heap = memory_heap::gpu_only;
  d.usage = resource_usage::render_target | resource_usage::shader_resource;
  return d;
}

}  // namespace talvex::testing
