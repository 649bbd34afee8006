// The shader binaries that the add-on carries (shaders/*.dxbc, embedded verbatim at build
// time): the replacement pixel shaders, each keyed by the CRC-32 of the game shader it
// replaces, and the swap-chain proxy pass's shaders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "shaders/embedded_shader_data.h"

namespace game {

template <size_t N>
std::span<const std::byte> EmbeddedBytes(const unsigned char (&data)[N]) {
  return {reinterpret_cast<const std::byte*>(data), N};
}

struct ReplacementShader {
  uint32_t game_hash;
  const unsigned char* data;
  size_t size;
  std::span<const std::byte> Bytecode() const { return {reinterpret_cast<const std::byte*>(data), size}; }
};

#define TALVEX_EMBEDDED(name) shader_data::name, sizeof(shader_data::name)
// In the order of the custom-shader table's initialiser list.
inline constexpr ReplacementShader kReplacementShaders[] = {
    {0x2df5c605, TALVEX_EMBEDDED(discard_tex4_tex2)},
    {0x359a3d61, TALVEX_EMBEDDED(discard_tex4_tex2)},
    {0x7e7da90a, TALVEX_EMBEDDED(discard_tex4_tex2_mrt5)},
    {0xe35cd488, TALVEX_EMBEDDED(discard_tex4_tex2)},
    {0xe749ed1b, TALVEX_EMBEDDED(discard_tex4_tex2)},
    {0xfce785b6, TALVEX_EMBEDDED(discard_tex4_tex2)},
    {0xa9ebbbb6, TALVEX_EMBEDDED(discard_tex2)},
    {0x4badd720, TALVEX_EMBEDDED(discard_tex4_tex2)},
    {0xc88835f4, TALVEX_EMBEDDED(discard_tex4_tex2)},
    {0x6cbc983b, TALVEX_EMBEDDED(discard_tex4_tex2)},
    {0x6e939931, TALVEX_EMBEDDED(discard_tex4)},
    {0xbe98cb59, TALVEX_EMBEDDED(discard_tex4)},
    // The post-process and tone-map passes go here, before the clamp copy.
    {0x317a48b8, TALVEX_EMBEDDED(clamp_copy)},
};
#undef TALVEX_EMBEDDED

// The replacements for game passes that must draw nothing.
inline constexpr size_t kDiscardShaderCount = 12;

}  // namespace game
