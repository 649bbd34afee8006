// A renderer for the simulated Direct3D 12 and 11 devices: each of their objects and
// commands also made and run on Direct3D 12 through vkd3d, over whatever Vulkan driver is
// there (lavapipe, headless). Built only where vkd3d's headers are.
//
// Direct3D 12 devices map one to one (committed resources, CPU descriptor heaps, layouts as
// root signatures, tables in one shader-visible view heap and one sampler heap, native command
// lists). Direct3D 11 devices run on the same runtime: a pipeline's root signature holds the
// registers its shaders declare, binds fill slots, each draw copies the slots into fresh
// tables, and the renderer makes the transitions that Direct3D 11 leaves to its driver.
//
// Checks the runtime skips come as "error" trace lines: Direct3D 12 resource states in
// recording order (barriers, targets, and the shader-resource views of the bound tables at
// each draw), and a pipeline's target formats against the bound views'.
#pragma once

#include <memory>
#include <string>

#include "sim/host/render_hook.h"

namespace talvex::sim::render {

// Installs the renderer for devices made with `render` (sim/host/render_hook.h).
void Install();

// For tests only: while off, pipelines get their shaders as they are, without the mov-swizzle
// rewrite (d3d_traps.h), to show what the rewrite is for. On by default.
void SetMovSwizzleRewrite(bool on);

// What the renderer needs of its device, given by d3d_install.cpp: vkd3d's Windows
// declarations and the simulation's platform layer cannot meet in one file.
struct Context {
  const Device* device = nullptr;  // for "error" lines
  reshade::api::device* api_device = nullptr;
  reshade::api::device_api api{};
  std::string (*usage_text)(reshade::api::resource_usage) = nullptr;
  std::string (*format_text)(reshade::api::format) = nullptr;
};
std::unique_ptr<DeviceRenderer> MakeRenderer(const Context& context, std::string* error);

}  // namespace talvex::sim::render
