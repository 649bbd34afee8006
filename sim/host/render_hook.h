// The seam between the simulated devices and a renderer that makes them draw for real
// (sim/render/, where a Direct3D 12 runtime is available). Portable and empty by default:
// with no renderer installed, or on a device made without one, the devices only keep their
// records and trace lines.
//
// A device with a renderer calls it after keeping its own record of each object, with the
// handle it gave the object; a refusal makes the device's call fail. A command list hands each
// call it recorded to its list renderer, which has the command list's own methods.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The host API's objects only: the renderer also includes the runtime's Windows declarations.
#include "host/objects.h"

namespace talvex::sim {

class Device;
class CommandList;

// One command list's side of a renderer: the calls as the list received them.
class ListRenderer : public reshade::api::command_list {
 public:
  virtual ~ListRenderer() = default;
  uint64_t get_native() const override { return 0; }
  void get_private_data(const uint8_t*, uint64_t* data) const override {
    if (data != nullptr) *data = 0;
  }
  void set_private_data(const uint8_t*, uint64_t) override {}
};

// One texel read back: unorm formats as their integer codes, others as floats.
struct Texel {
  std::array<double, 4> value{};
  bool codes = false;
};

class DeviceRenderer {
 public:
  virtual ~DeviceRenderer() = default;

  virtual bool CreateSampler(uint64_t handle, const reshade::api::sampler_desc& desc) = 0;
  virtual bool CreateResource(uint64_t handle, const reshade::api::resource_desc& desc,
                              const reshade::api::subresource_data* initial_data,
                              reshade::api::resource_usage initial_state) = 0;
  virtual bool CreateView(uint64_t handle, reshade::api::resource resource, reshade::api::resource_usage usage,
                          const reshade::api::resource_view_desc& desc) = 0;
  virtual bool CreatePipeline(uint64_t handle, reshade::api::pipeline_layout layout, uint32_t count,
                              const reshade::api::pipeline_subobject* subobjects) = 0;
  virtual bool CreateLayout(uint64_t handle, uint32_t count, const reshade::api::pipeline_layout_param* params) = 0;
  virtual bool AllocateTable(uint64_t handle, reshade::api::pipeline_layout layout, uint32_t param) = 0;
  virtual void UpdateTables(uint32_t count, const reshade::api::descriptor_table_update* updates) = 0;
  // A native descriptor copy in the render-target heap (`rtv`) or another: `dest`'s
  // descriptor now shows what `source`'s shows, so a later bind or table write of `dest`
  // reaches `source`'s resource, as on Direct3D 12.
  virtual void CopyView(uint64_t dest, uint64_t source, bool rtv) = 0;
  // Samplers, resources, views, pipelines, layouts and tables alike.
  virtual void Destroy(uint64_t handle) = 0;
  // Bytes the device keeps for a mapped buffer, written back before the next submission.
  virtual void BufferWritten(uint64_t handle, const std::vector<uint8_t>& bytes) = 0;

  // Nullptr for lists of a device whose API the renderer does not draw.
  virtual ListRenderer* List(CommandList* list) = 0;
  virtual void ListGone(CommandList* list) = 0;
  // Runs what the list recorded and waits for it.
  virtual void Submit(CommandList* list) = 0;

  // True when the pipeline stands in for code the runtime could not read.
  virtual bool IsFallback(uint64_t pipeline) const = 0;
  // Texels of a texture's first subresource, row by row; false with a reason.
  virtual bool Read(uint64_t resource, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                    std::vector<Texel>* out, std::string* error) = 0;
};

// Makes the renderer of a new device (nullptr with a reason when it cannot).
using RendererFactory =
    std::function<std::unique_ptr<DeviceRenderer>(Device* device, std::string* error)>;

class Renderers {
 public:
  // Installed by the program that links a renderer; none by default.
  static void Install(RendererFactory factory);
  static bool Available();
  static std::unique_ptr<DeviceRenderer> Make(Device* device, std::string* error);
  // The "error" trace line of a device's renderer.
  static void Error(const Device* device, const std::string& text);
};

}  // namespace talvex::sim
