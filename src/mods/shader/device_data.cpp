#include "frame/log.h"
#include "mods/shader/shader.h"

namespace talvex::mods::shader {

void OnInitDevice(reshade::api::device* device) {
  Log(LogLevel::info) << "mods::shader::OnInitDevice(" << static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(device))
                      << ")";
}

void OnDestroyDevice(reshade::api::device* device) {
  Log(LogLevel::info) << "mods::shader::OnDestroyDevice("
                      << static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(device)) << ")";
}

}  // namespace talvex::mods::shader
