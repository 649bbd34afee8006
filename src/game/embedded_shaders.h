// The shader binaries that the add-on carries (shaders/*.dxbc, embedded verbatim at build
// time): the replacement pixel shaders, each keyed by the CRC-32 of the game shader it
// replaces, and the swap-chain proxy pass's shaders. Their byte counts are what this
// project's compiler produces (shaders/COMPILER.txt); nothing relies on a fixed size.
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
    {0x1fd0daa1, TALVEX_EMBEDDED(postprocess_1fd0daa1)},
    {0x215cf149, TALVEX_EMBEDDED(postprocess_215cf149)},
    {0x47cf9443, TALVEX_EMBEDDED(postprocess_47cf9443)},
    {0x52f5aded, TALVEX_EMBEDDED(postprocess_52f5aded)},
    {0x5ccf9b52, TALVEX_EMBEDDED(postprocess_5ccf9b52)},
    {0x607fdbbb, TALVEX_EMBEDDED(postprocess_607fdbbb)},
    {0x65caa304, TALVEX_EMBEDDED(postprocess_65caa304)},
    {0x7073369c, TALVEX_EMBEDDED(postprocess_7073369c)},
    {0x74f070bf, TALVEX_EMBEDDED(postprocess_74f070bf)},
    {0x76a554e0, TALVEX_EMBEDDED(postprocess_76a554e0)},
    {0x8a2cab2b, TALVEX_EMBEDDED(postprocess_8a2cab2b)},
    {0xc7cf39c2, TALVEX_EMBEDDED(postprocess_c7cf39c2)},
    {0xd7fda1c5, TALVEX_EMBEDDED(postprocess_d7fda1c5)},
    {0xdac7802e, TALVEX_EMBEDDED(postprocess_dac7802e)},
    {0xf4fa2be7, TALVEX_EMBEDDED(postprocess_f4fa2be7)},
    {0xf84c0b52, TALVEX_EMBEDDED(postprocess_f84c0b52)},
    {0xf87e5676, TALVEX_EMBEDDED(postprocess_f87e5676)},
    {0xfaa919bf, TALVEX_EMBEDDED(postprocess_faa919bf)},
    {0xfbc3eb35, TALVEX_EMBEDDED(postprocess_fbc3eb35)},
    {0x317a48b8, TALVEX_EMBEDDED(clamp_copy)},
};
#undef TALVEX_EMBEDDED

// The replacements for game passes that must draw nothing.
inline constexpr size_t kDiscardShaderCount = 12;
// The post-process and tone-map passes follow them.
inline constexpr size_t kPostProcessShaderCount = 19;

}  // namespace game
