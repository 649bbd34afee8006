// Custom shaders as a game add-on hands them to the shader mod.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>

namespace talvex::mods::shader {

// One custom shader: the CRC-32 of the game shader it replaces and its replacement code.
struct CustomShader {
  uint32_t shader_hash = 0;
  std::span<const std::byte> bytecode;
  int32_t tracking_index = -1;
};

using CustomShaderTable = std::unordered_map<uint32_t, CustomShader>;

}  // namespace talvex::mods::shader
