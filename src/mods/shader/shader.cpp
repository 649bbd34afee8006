#include "mods/shader/shader.h"

#include "utils/descriptor_table/descriptor_table.h"
#include "utils/pipeline_layout/pipeline_layout.h"
#include "utils/state/state.h"

namespace talvex::mods::shader {

bool runtime_replacement_only = false;
uint32_t injection_register_space = 0;
int32_t injection_cbuffer_register = -1;
bool inject_beside_push_constants = false;
bool restore_game_cbuffer = false;

void Attach(DWORD reason, const CustomShaderTable& custom_shaders, float* constants) {
  (void)custom_shaders;
  (void)constants;
  if (reason == DLL_PROCESS_ATTACH) {
    // Draw-time injection asks which pipeline is bound; restoring the game's constant
    // buffer needs the full state for capture.
    utils::state::track_bound_pipelines = 1;
    if (restore_game_cbuffer) utils::state::track_all_state = 1;
    utils::state::Attach(DLL_PROCESS_ATTACH);
  }
  // Every reason goes to the utilities, which act on attach and detach only.
  utils::pipeline_layout::Attach(reason);
  utils::descriptor_table::Attach(reason);
  // The state tracker goes last, after the utilities have had the detach.
  if (reason == DLL_PROCESS_DETACH) utils::state::Attach(DLL_PROCESS_DETACH);
}

}  // namespace talvex::mods::shader
