// What Debian 12's vkd3d (1.2) on lavapipe gets wrong or refuses, and how the renderer and the
// shader tests get round it, in one place. Needs no vkd3d header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace talvex::sim::render {

// A copy of the container in which every mov with a partial write mask and the full .xyzw
// source swizzle has that swizzle spelled out: vkd3d 1.2 translates that form as a copy of
// all four components. The shaders handed to vkd3d are such copies, never the originals.
std::vector<uint8_t> SpellOutMovSwizzles(std::span<const std::byte> code);
inline std::vector<uint8_t> SpellOutMovSwizzles(std::span<const uint8_t> code) {
  return SpellOutMovSwizzles(std::as_bytes(code));
}

// True when `code` is not a container the runtime can read (wrong sizes or checksum): the
// stand-in code of tests, which gets the fallback pipeline instead of a refusal.
bool IsStandInCode(std::span<const uint8_t> code);

// The fallback pipeline's shaders: a full-screen triangle from the vertex index, and magenta
// to each of `targets` render targets.
std::vector<uint8_t> FallbackVertexShader();
std::vector<uint8_t> FallbackPixelShader(uint32_t targets);

// Lavapipe crashes on descriptors never written: a table starts with null descriptors of its
// ranges' types, null texture views having this many mip levels.
constexpr uint32_t kNullViewLevels = 1;

}  // namespace talvex::sim::render
