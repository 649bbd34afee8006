#include "mods/shader/shader.h"

#include "utils/descriptor_table/descriptor_table.h"
#include "utils/pipeline_layout/pipeline_layout.h"

namespace talvex::mods::shader {

bool runtime_replacement_only = false;
uint32_t injection_register_space = 0;
int32_t injection_cbuffer_register = -1;
bool inject_beside_push_constants = false;

void Attach(DWORD reason, const CustomShaderTable& custom_shaders, float* constants) {
  (void)custom_shaders;
  (void)constants;
  // Every reason goes to the utilities, which act on attach and detach only.
  utils::pipeline_layout::Attach(reason);
  utils::descriptor_table::Attach(reason);
}

}  // namespace talvex::mods::shader
