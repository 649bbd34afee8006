// Runs a vertex and pixel shader for real: one full-screen triangle (three vertices, no
// vertex buffer) into float render targets, through Direct3D 12 on vkd3d and a Vulkan
// device (lavapipe, headless), and reads the targets back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/render/d3d_traps.h"

namespace talvex::shader_test {

// A texture of its own size at the next t slot, with a sampler at the same s slot.
struct Texture {
  uint32_t width = 1;
  uint32_t height = 1;
  std::vector<float> rgba;  // width × height texels, row by row
  bool linear = false;      // bilinear sampler; point otherwise
};

// A constant buffer bound as a buffer view (for blocks too big for root constants).
struct ConstantBuffer {
  uint32_t reg = 0;
  uint32_t space = 0;
  std::vector<float> data;
};

struct Draw {
  std::span<const std::byte> vertex_shader;
  std::span<const std::byte> pixel_shader;
  uint32_t width = 1;
  uint32_t height = 1;
  uint32_t targets = 1;          // r32g32b32a32_float each
  std::array<float, 4> clear{};  // every target starts as this
  std::vector<float> texture;    // rgba, width × height, at t0 with a point sampler at s0
  std::vector<float> constants;  // root constants at b(constant_register), space constant_space
  uint32_t constant_register = 13;
  uint32_t constant_space = 0;
  std::vector<Texture> textures;                 // t0, t1, … (instead of `texture` when set)
  std::vector<ConstantBuffer> constant_buffers;  // besides the root constants
};

// One rgba vector per pixel, row by row, for each target.
using Targets = std::vector<std::vector<std::array<float, 4>>>;

// RunDraw hands vkd3d copies with the mov swizzles spelled out (sim/render/d3d_traps.h);
// the embedded binaries stay as compiled.
using sim::render::SpellOutMovSwizzles;

// False with a reason when no device can be made here.
bool DeviceAvailable(std::string* why);

// Draws; false with a reason when an object cannot be made or the draw fails.
bool RunDraw(const Draw& draw, Targets* out, std::string* error);

}  // namespace talvex::shader_test
