// The shader mod: replaces the game's shaders and feeds them the settings constants.
#pragma once

#include <cstdint>

#include "mods/shader/custom_shader.h"
#include "platform/windows.h"

namespace talvex::mods::shader {

// Options the add-on sets once at its first process attach.
extern bool runtime_replacement_only;
extern uint32_t injection_register_space;
extern int32_t injection_cbuffer_register;
extern bool inject_beside_push_constants;
// Restores the game's constant buffer after an injected draw (D3D10/11); needs state capture.
extern bool restore_game_cbuffer;

// Reason 1 attaches, 0 detaches; others do nothing. `constants` is the settings block.
void Attach(DWORD reason, const CustomShaderTable& custom_shaders, float* constants);

}  // namespace talvex::mods::shader
