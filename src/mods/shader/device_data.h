// What the shader mod prepares per device for the injection: the register and space of the
// settings constants, the layout parameters that carry the custom shaders' view bindings,
// and this device's buffer behind the constant-buffer bindings that only supply floats.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "host/api.h"
#include "mods/shader/shader.h"

namespace talvex::mods::shader {

// One floats-only binding's part of its device's shared constants buffer.
struct ConstantSlice {
  std::uint64_t offset = 0;
  std::uint64_t capacity = 0;
};

// A binding by its custom shader's hash and its index among that shader's view bindings.
using BindingId = std::pair<std::uint32_t, std::uint32_t>;

struct InjectionDeviceData {
  bool tracked_mode = false;
  std::int32_t expected_cbuffer_register = -1;
  std::uint32_t injection_space = 0;
  std::vector<std::vector<reshade::api::descriptor_range>> descriptor_injection_ranges;
  std::vector<reshade::api::pipeline_layout_param> descriptor_injection_params;
  reshade::api::resource shared_constants_buffer{0};
  reshade::api::buffer_range root_constants_range{{0}, 0, UINT64_MAX};
  std::shared_ptr<std::shared_mutex> lock = std::make_shared<std::shared_mutex>();
  // This device's slices. The bindings' ranges look them up through the command list's
  // device, so that no binding hands out a buffer of another or of a destroyed device.
  std::map<BindingId, ConstantSlice> slices;
};

// The record of a device, kept as its private data under a key of this module's own (each
// module of the framework builds its own record), or null.
InjectionDeviceData* GetDeviceData(reshade::api::device* device);
// Frees every record this module made, at its detach.
void FreeDeviceData();

// The get_buffer_range of a floats-only constant-buffer binding: the floats written into the
// command list's device's slice for the binding, or {0, 0, UINT64_MAX} when that device has
// none or the write fails.
struct SharedConstantsRange {
  BindingId binding;
  std::function<std::span<const float>()> get_constants;
  reshade::api::buffer_range operator()(reshade::api::command_list* cmd_list) const;
};

// The get_buffer_range of the settings block in the Direct3D 12 constants-buffer mode.
struct RootConstantsRange {
  reshade::api::buffer_range operator()(reshade::api::command_list* cmd_list) const;
};

// Gives every floats-only constant-buffer binding its range, and in the Direct3D 12
// constants-buffer mode every shader its settings binding: once, while the map is filled.
void InstallBindingRanges(CustomShaderMap& shaders);

}  // namespace talvex::mods::shader
