// Custom shaders as a game add-on hands them to the shader mod.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/api.h"

namespace talvex::mods::shader {

// An extra view a custom shader reads at draw time. A constant_buffer binding carries
// `get_buffer_range` or `get_constants`; every other type carries `get_view`.
struct CustomShaderViewBinding {
  reshade::api::descriptor_type type{};
  std::uint32_t slot = 0;
  std::uint32_t space = 0;
  std::function<reshade::api::resource_view(reshade::api::command_list*)> get_view;
  std::function<std::span<const float>()> get_constants;
  std::function<reshade::api::buffer_range(reshade::api::command_list*)> get_buffer_range;
};

// One custom shader: the CRC-32 of the game shader it replaces, its replacement code and
// what to do at each draw or dispatch that uses it. Empty callables allow, do nothing and
// select nothing.
struct CustomShader {
  CustomShader() { code_by_api.max_load_factor(1.0f); }
  CustomShader(std::uint32_t hash, std::span<const std::byte> code) : CustomShader() {
    shader_hash = hash;
    bytecode = code;
  }

  std::uint32_t shader_hash = 0;
  std::span<const std::byte> bytecode;
  std::int32_t tracking_index = -1;
  std::function<bool(reshade::api::command_list*)> allow_replace;
  std::function<bool(reshade::api::command_list*)> allow_constants;
  std::function<bool(reshade::api::command_list*)> allow_draw;
  std::function<void(reshade::api::command_list*)> after_draw;
  std::unordered_map<reshade::api::device_api, std::span<const std::byte>> code_by_api{8};
  std::vector<CustomShaderViewBinding> view_bindings;
  std::function<reshade::api::pipeline(reshade::api::command_list*)> select_pipeline;
};

using CustomShaderTable = std::unordered_map<std::uint32_t, CustomShader>;

}  // namespace talvex::mods::shader
