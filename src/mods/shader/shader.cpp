#include "mods/shader/shader.h"

namespace talvex::mods::shader {

bool runtime_replacement_only = false;
uint32_t injection_register_space = 0;
int32_t injection_cbuffer_register = -1;
bool inject_beside_push_constants = false;

void Attach(DWORD reason, const CustomShaderTable& custom_shaders, float* constants) {
  (void)custom_shaders;
  (void)constants;
  switch (reason) {
    case DLL_PROCESS_ATTACH:
    case DLL_PROCESS_DETACH:
    default:
      break;
  }
}

}  // namespace talvex::mods::shader
