#include "mods/shader/shader.h"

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
  } else if (reason == DLL_PROCESS_DETACH) {
    utils::state::Attach(DLL_PROCESS_DETACH);
  }
}

}  // namespace talvex::mods::shader
