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

namespace talvex::shader_test {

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
};

// One rgba vector per pixel, row by row, for each target.
using Targets = std::vector<std::vector<std::array<float, 4>>>;

// A copy of the container in which every mov with a partial write mask and the full
// .xyzw source swizzle has that swizzle spelled out (see the definition for why).
// RunDraw hands vkd3d such copies; the embedded binaries stay as compiled.
std::vector<uint8_t> SpellOutMovSwizzles(std::span<const std::byte> code);

// False with a reason when no device can be made here.
bool DeviceAvailable(std::string* why);

// Draws; false with a reason when an object cannot be made or the draw fails.
bool RunDraw(const Draw& draw, Targets* out, std::string* error);

}  // namespace talvex::shader_test
