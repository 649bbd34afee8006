// The host's objects: devices of the six APIs, command lists, command queues with their
// immediate command list, swap chains and effect runtimes. Portable: the Linux simulation
// and the Windows test host both run it.
//
// Objects that the add-on makes through a device (resources, views, samplers, pipelines,
// layouts, descriptor tables) are records with 64-bit handles; a command list keeps every
// call it receives as one line of text, e.g. "draw(3, 1, 0, 0)". Calls that the add-on makes
// through these interfaces raise no add-on events. The game's side is `Devices`, which raises
// the host's events in the real host's order, on the calling thread:
//
//   Device* d = Devices::CreateDevice(device_api::d3d11);    // create_device, init_device
//   CommandQueue* q = Devices::CreateCommandQueue(d);         // init_command_list (immediate)
//   Swapchain* s = Devices::CreateSwapchain(d, Devices::DefaultSwapchainDesc(1920, 1080), hwnd);
//                                                             // create_swapchain, init_swapchain
//   EffectRuntime* r = Devices::CreateEffectRuntime(s);      // init_effect_runtime
//   Devices::Present(q, s);                                  // present, then the next back buffer
//   Devices::ResizeSwapchain(s, 1280, 720);  // destroy_swapchain, create_swapchain, init_swapchain
//   Devices::Issue<addon_event::draw>(q->immediate(), &command_list::draw, 3u, 1u, 0u, 0u);
//   Devices::DestroyDevice(d);  // destroys what is left of the device, then destroy_device
//
// A create event's changes to its description count only when a handler returns true; a
// command event's handler returning true skips the command. Devices::Reset drops every
// object without events (a new process).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "sim/host/d3d12_states.h"
#include "sim/host/host.h"
#include "sim/host/private_data.h"
#include "sim/host/render_hook.h"

namespace talvex::sim {

// The native swap chain of a new swap chain (0 for none) and its release, provided by the
// process layer: a simulated DXGI swap chain for the DXGI APIs (sim/process/dxgi.h), on both hosts.
// The release gives the references still held on it (the add-on's, when it kept any).
uint64_t NewNativeSwapchain(reshade::api::device_api api, void* hwnd);
long ReleaseNativeSwapchain(uint64_t native);
class CommandList;
// The native object of a new command list (0 for none; sim/process/natives.h) and its release.
// The release gives (name, references) for each object still held: an empty name is the
// native object itself. A Direct3D 11 list's host binds set its native state (no-ops for
// other natives).
uint64_t NewNativeCommandList(CommandList* list, reshade::api::device_api api);
std::vector<std::pair<std::string, long>> ReleaseNativeCommandList(uint64_t native);
void NativeBindViewports(uint64_t native, uint32_t first, uint32_t count, const reshade::api::viewport* viewports);
void NativeBindVertexBuffers(uint64_t native, uint32_t first, uint32_t count, const reshade::api::resource* buffers,
                             const uint64_t* offsets, const uint32_t* strides);
void NativeBindIndexBuffer(uint64_t native, reshade::api::resource buffer, uint64_t offset, uint32_t index_size);
void NativePushDescriptors(uint64_t native, reshade::api::shader_stage stages, uint32_t param,
                           const reshade::api::descriptor_table_update& update);
// A Direct3D 9 device's sampler states of a bound sampler: its address modes, as the host
// sets them when a table with the sampler is bound (no-op for other natives).
void NativeBindSampler(uint64_t native, uint32_t sampler, const reshade::api::sampler_desc& desc);
class Device;
// The native object of a new device (0 for none; a Direct3D 12 device's ID3D12Device on
// Linux) and its release when the device goes.
uint64_t NewNativeDevice(Device* device, reshade::api::device_api api);
void ReleaseNativeDevice(uint64_t native);

// What every host object has: a native object and private data.
template <class Interface>
class Object : public Interface {
 public:
  uint64_t get_native() const override { return native_; }
  void get_private_data(const uint8_t guid[16], uint64_t* data) const override {
    if (data != nullptr) *data = guid != nullptr ? private_data_.Get(guid) : 0;
  }
  void set_private_data(const uint8_t guid[16], uint64_t data) override {
    if (guid != nullptr) private_data_.Set(guid, data);
  }

  void set_native(uint64_t native) { native_ = native; }
  // Keys still set; the add-on clears what it hung on an object before the object goes.
  size_t PrivateDataCount() const { return private_data_.size(); }
  // The name trace lines give the object (a game script's name; empty when it has none).
  void set_name(std::string name) { name_ = std::move(name); }
  const std::string& name() const { return name_; }

 private:
  uint64_t native_ = 0;
  PrivateData private_data_;
  std::string name_;
};

// Names of handles for trace lines: a script names what it makes, the add-on's objects are
// named after their device. Every "0x" and sixteen hexadecimal digits in a line is a handle.
class Names {
 public:
  static void Set(uint64_t handle, std::string name);
  // The name, or empty when the handle has none.
  static std::string Get(uint64_t handle);
  // An object's address, which some log lines print as an unsigned decimal number.
  static void SetAddress(const void* address, std::string name);
  // `line` with each handle that has a name replaced by it, and null handles by "0"; and
  // each decimal number that is a named address replaced by its name.
  static std::string Apply(const std::string& line);
  static void Clear();
};

struct DeviceFailures {
  FailSwitch create_resource;
  // create_resource answers true but makes nothing: a 0 handle and no shared handle, as a
  // faulty driver might.
  FailSwitch create_resource_empty;
  FailSwitch create_resource_view;
  FailSwitch create_sampler;
  FailSwitch create_pipeline;
  FailSwitch create_pipeline_layout;
  FailSwitch allocate_descriptor_tables;
  FailSwitch map_buffer_region;
  void ClearAll();
};

struct ResourceRecord {
  reshade::api::resource_desc desc;
  reshade::api::resource_usage initial_state;
  bool initial_data = false;  // created with initial data
  uint32_t data_entries = 0;  // subresource entries that carried data
  bool shared = false;        // created or opened with a shared handle
  bool back_buffer = false;   // owned by a swap chain
  int mapped = 0;             // open map_buffer_region calls
};

struct ViewRecord {
  reshade::api::resource resource;
  reshade::api::resource_usage usage;
  reshade::api::resource_view_desc desc;
};

// One pipeline subobject as it was created: the code of shader subobjects, the values of
// 4-byte subobjects and the bytes of blend, rasterizer and depth-stencil states.
struct SubobjectRecord {
  reshade::api::pipeline_subobject_type type;
  uint32_t count;
  std::vector<uint8_t> data;
  std::string entry_point;  // of shader subobjects; empty for none
};

struct PipelineRecord {
  reshade::api::pipeline_layout layout;
  std::vector<SubobjectRecord> subobjects;
};

// The parameters with their ranges copied; the range pointers inside `params` are cleared.
struct PipelineLayoutRecord {
  std::vector<reshade::api::pipeline_layout_param> params;
  std::vector<std::vector<reshade::api::descriptor_range>> ranges;  // per parameter
};

struct Descriptor {
  reshade::api::descriptor_type type;
  std::array<uint64_t, 3> value;  // a handle, a sampler and view, or a buffer range
};

struct DescriptorTableRecord {
  reshade::api::pipeline_layout layout;
  uint32_t layout_param;
  uint32_t heap_offset;
  std::map<std::pair<uint32_t, uint32_t>, Descriptor> descriptors;  // (binding, array index)
};

// The subresource entries of a resource's initial data: one per mip level and array layer
// (one for a buffer).
uint32_t SubresourceCount(const reshade::api::resource_desc& desc);

// Descriptions in the words of game scripts, for trace lines.
std::string ResourceDescText(const reshade::api::resource_desc& desc);
std::string ViewDescText(const reshade::api::resource_view_desc& desc);
std::string LayoutParamText(const reshade::api::pipeline_layout_param& param,
                            const std::vector<reshade::api::descriptor_range>& ranges);
std::string LayoutText(const PipelineLayoutRecord& layout);
// The layout, then each subobject: shaders as the CRC-32 of their code ("ps=0x..."), render
// target formats as "rt=F,F", other kinds by name.
std::string PipelineText(const PipelineRecord& pipeline);

class Device final : public Object<reshade::api::device> {
 public:
  Device(reshade::api::device_api api, uint32_t api_version);

  reshade::api::device_api get_api() const override { return api_; }
  bool check_capability(reshade::api::device_caps capability) const override;
  bool check_format_support(reshade::api::format format, reshade::api::resource_usage usage) const override;

  bool create_sampler(const reshade::api::sampler_desc& desc, reshade::api::sampler* out_sampler) override;
  void destroy_sampler(reshade::api::sampler sampler) override;

  bool create_resource(const reshade::api::resource_desc& desc,
                       const reshade::api::subresource_data* initial_data,
                       reshade::api::resource_usage initial_state, reshade::api::resource* out_resource,
                       void** shared_handle = nullptr) override;
  void destroy_resource(reshade::api::resource resource) override;
  reshade::api::resource_desc get_resource_desc(reshade::api::resource resource) const override;

  bool create_resource_view(reshade::api::resource resource, reshade::api::resource_usage usage_type,
                            const reshade::api::resource_view_desc& desc,
                            reshade::api::resource_view* out_view) override;
  void destroy_resource_view(reshade::api::resource_view view) override;
  reshade::api::resource get_resource_from_view(reshade::api::resource_view view) const override;
  reshade::api::resource_view_desc get_resource_view_desc(reshade::api::resource_view view) const override;
  uint64_t get_resource_view_gpu_address(reshade::api::resource_view view) const override;

  bool map_buffer_region(reshade::api::resource resource, uint64_t offset, uint64_t size,
                         reshade::api::map_access access, void** out_data) override;
  void unmap_buffer_region(reshade::api::resource resource) override;

  bool create_pipeline(reshade::api::pipeline_layout layout, uint32_t subobject_count,
                       const reshade::api::pipeline_subobject* subobjects,
                       reshade::api::pipeline* out_pipeline) override;
  void destroy_pipeline(reshade::api::pipeline pipeline) override;

  bool create_pipeline_layout(uint32_t param_count, const reshade::api::pipeline_layout_param* params,
                              reshade::api::pipeline_layout* out_layout) override;
  void destroy_pipeline_layout(reshade::api::pipeline_layout layout) override;

  bool allocate_descriptor_tables(uint32_t count, reshade::api::pipeline_layout layout, uint32_t layout_param,
                                  reshade::api::descriptor_table* out_tables) override;
  void free_descriptor_tables(uint32_t count, const reshade::api::descriptor_table* tables) override;
  void get_descriptor_heap_offset(reshade::api::descriptor_table table, uint32_t binding,
                                  uint32_t array_offset, reshade::api::descriptor_heap* out_heap,
                                  uint32_t* out_offset) const override;
  void update_descriptor_tables(uint32_t count,
                                const reshade::api::descriptor_table_update* updates) override;
  void copy_descriptor_tables(uint32_t count, const reshade::api::descriptor_table_copy* copies) override;

  // The version the device was created with (a create_device handler may have changed it).
  uint32_t api_version() const { return api_version_; }
  DeviceFailures& failures() { return failures_; }
  // Runs at the start of every create_pipeline the add-on makes, on the calling thread: a
  // test holds threads there to make them race (none by default).
  void set_create_pipeline_gate(std::function<void()> gate) { create_pipeline_gate_ = std::move(gate); }
  // The same for every create_resource the add-on makes.
  void set_create_resource_gate(std::function<void()> gate) { create_resource_gate_ = std::move(gate); }
  // The native CopyDescriptorsSimple of a Direct3D 12 device: a "dev" line, and `dest`'s
  // descriptor shows what `source`'s shows, also to the device's renderer. The host's view
  // records stay as they are.
  void NativeCopyDescriptors(uint32_t count, uint64_t dest, uint64_t source, bool rtv);
  // A "dev" line for a call the add-on made on the device's native object.
  void NativeCall(const std::string& call, const std::string& result) const { Dev(call, result); }
  // The resource whose data a view's descriptor shows: its own resource, unless a
  // descriptor copy gave it another's (0 for an unknown view).
  reshade::api::resource ShownResource(reshade::api::resource_view view) const;
  void set_capability(reshade::api::device_caps capability, bool supported);
  // Usages that check_format_support denies for `format` (every other pair is supported).
  void set_unsupported_usage(reshade::api::format format, reshade::api::resource_usage usage);

  // Live records, by handle.
  std::map<uint64_t, ResourceRecord> Resources() const;
  std::map<uint64_t, ViewRecord> Views() const;
  std::map<uint64_t, reshade::api::sampler_desc> Samplers() const;
  std::map<uint64_t, PipelineRecord> Pipelines() const;
  std::map<uint64_t, PipelineLayoutRecord> PipelineLayouts() const;
  std::map<uint64_t, DescriptorTableRecord> DescriptorTables() const;
  // The bytes of a buffer as initial data and mapped writes left them (empty when never
  // written).
  std::vector<uint8_t> BufferData(reshade::api::resource buffer) const;
  // Misuse the device saw: destroying or using unknown handles, unbalanced unmaps, pushes
  // of constants the layout's parameter does not declare.
  std::vector<std::string> Errors() const;
  // Notes an error when `param` of the layout is no push-constants parameter or declares
  // fewer than first + count values.
  void CheckPushConstants(reshade::api::pipeline_layout layout, uint32_t param, uint32_t first, uint32_t count) const;
  // What the add-on made through this device and has not destroyed: handle to kind.
  std::map<uint64_t, std::string> AddonObjects() const;

  // A resource without a create call, for swap-chain back buffers.
  reshade::api::resource AddBackBuffer(const reshade::api::resource_desc& desc);
  void RemoveBackBuffer(reshade::api::resource resource);

  // Direct3D 12 resource states, followed on a device without a renderer (whose renderer
  // checks them itself); misuse goes to Errors().
  void TrackBarrier(uint32_t count, const reshade::api::resource* resources,
                    const reshade::api::resource_usage* from, const reshade::api::resource_usage* to);
  // A draw with these render-target views bound (through copied descriptors to what they
  // show) and these tables bound for the graphics stages.
  void CheckDraw(const std::vector<uint64_t>& targets, const std::vector<uint64_t>& tables);
  void CheckPresent(reshade::api::resource back_buffer);

  // The renderer that draws what the device records (none: records only).
  void set_renderer(std::unique_ptr<DeviceRenderer> renderer) { renderer_ = std::move(renderer); }
  DeviceRenderer* renderer() const { return renderer_.get(); }

 private:
  void Error(std::string text) const;
  // A "dev" trace line for a method the add-on called; nothing for the game's own calls.
  void Dev(const std::string& call, const std::string& result) const;
  // Bookkeeping of the add-on's objects, under mutex_: a new one is named DEVICE~N.
  void AddonMade(uint64_t handle, const char* kind);
  void AddonGone(uint64_t handle);
  // Takes back a record that the renderer refused.
  template <class Map>
  void Forget(uint64_t handle, Map* records);

  const reshade::api::device_api api_;
  const uint32_t api_version_;
  const uint64_t heap_;
  DeviceFailures failures_;
  std::function<void()> create_pipeline_gate_;
  std::function<void()> create_resource_gate_;
  // Views whose descriptor a copy overwrote, with the resource it shows now.
  std::map<uint64_t, uint64_t> shown_;
  mutable std::mutex mutex_;
  std::map<uint32_t, bool> capabilities_;
  std::map<uint32_t, uint32_t> unsupported_usage_;
  std::map<uint64_t, ResourceRecord> resources_;
  std::map<uint64_t, std::vector<uint8_t>> memory_;
  std::map<uint64_t, ViewRecord> views_;
  std::map<uint64_t, reshade::api::sampler_desc> samplers_;
  std::map<uint64_t, PipelineRecord> pipelines_;
  std::map<uint64_t, PipelineLayoutRecord> layouts_;
  std::map<uint64_t, DescriptorTableRecord> tables_;
  ResourceStates states_;
  uint32_t next_heap_offset_ = 0;
  mutable std::vector<std::string> errors_;
  std::map<uint64_t, std::string> addon_objects_;
  uint32_t addon_count_ = 0;
  // Last, so that it goes first: it holds runtime objects of the records above.
  std::unique_ptr<DeviceRenderer> renderer_;
};

class CommandList final : public Object<reshade::api::command_list> {
 public:
  explicit CommandList(Device* device) : device_(device) {}
  reshade::api::device* get_device() override { return device_; }
  Device* device() const { return device_; }

  void barrier(uint32_t count, const reshade::api::resource* resources,
               const reshade::api::resource_usage* old_states,
               const reshade::api::resource_usage* new_states) override;
  using reshade::api::command_list::barrier;
  void begin_render_pass(uint32_t count, const reshade::api::render_pass_render_target_desc* rts,
                         const reshade::api::render_pass_depth_stencil_desc* ds) override;
  void end_render_pass() override;
  void bind_render_targets_and_depth_stencil(uint32_t count, const reshade::api::resource_view* rtvs,
                                             reshade::api::resource_view dsv = {0}) override;
  void bind_pipeline(reshade::api::pipeline_stage stages, reshade::api::pipeline pipeline) override;
  void bind_pipeline_states(uint32_t count, const reshade::api::dynamic_state* states,
                            const uint32_t* values) override;
  void bind_viewports(uint32_t first, uint32_t count, const reshade::api::viewport* viewports) override;
  void bind_scissor_rects(uint32_t first, uint32_t count, const reshade::api::rect* rects) override;
  void push_constants(reshade::api::shader_stage stages, reshade::api::pipeline_layout layout,
                      uint32_t layout_param, uint32_t first, uint32_t count, const void* values) override;
  void push_descriptors(reshade::api::shader_stage stages, reshade::api::pipeline_layout layout,
                        uint32_t layout_param, const reshade::api::descriptor_table_update& update) override;
  void bind_descriptor_tables(reshade::api::shader_stage stages, reshade::api::pipeline_layout layout,
                              uint32_t first, uint32_t count,
                              const reshade::api::descriptor_table* tables) override;
  void bind_index_buffer(reshade::api::resource buffer, uint64_t offset, uint32_t index_size) override;
  void bind_vertex_buffers(uint32_t first, uint32_t count, const reshade::api::resource* buffers,
                           const uint64_t* offsets, const uint32_t* strides) override;
  void draw(uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex,
            uint32_t first_instance) override;
  void draw_indexed(uint32_t index_count, uint32_t instance_count, uint32_t first_index,
                    int32_t vertex_offset, uint32_t first_instance) override;
  void dispatch(uint32_t x, uint32_t y, uint32_t z) override;
  void dispatch_mesh(uint32_t x, uint32_t y, uint32_t z) override;
  void draw_or_dispatch_indirect(reshade::api::indirect_command type, reshade::api::resource buffer,
                                 uint64_t offset, uint32_t draw_count, uint32_t stride) override;
  void copy_resource(reshade::api::resource source, reshade::api::resource dest) override;
  void copy_buffer_region(reshade::api::resource source, uint64_t source_offset, reshade::api::resource dest,
                          uint64_t dest_offset, uint64_t size) override;
  void copy_buffer_to_texture(reshade::api::resource source, uint64_t source_offset, uint32_t row_length,
                              uint32_t slice_height, reshade::api::resource dest, uint32_t dest_subresource,
                              const reshade::api::subresource_box* dest_box) override;
  void copy_texture_region(reshade::api::resource source, uint32_t source_subresource,
                           const reshade::api::subresource_box* source_box, reshade::api::resource dest,
                           uint32_t dest_subresource, const reshade::api::subresource_box* dest_box,
                           reshade::api::filter_mode filter) override;
  void copy_texture_to_buffer(reshade::api::resource source, uint32_t source_subresource,
                              const reshade::api::subresource_box* source_box, reshade::api::resource dest,
                              uint64_t dest_offset, uint32_t row_length, uint32_t slice_height) override;
  void resolve_texture_region(reshade::api::resource source, uint32_t source_subresource,
                              const reshade::api::rect* source_rect, reshade::api::resource dest,
                              uint32_t dest_subresource, int32_t dest_x, int32_t dest_y, int32_t dest_z,
                              reshade::api::format format) override;
  void clear_render_target_view(reshade::api::resource_view rtv, const float color[4], uint32_t rect_count,
                                const reshade::api::rect* rects) override;
  void clear_unordered_access_view_uint(reshade::api::resource_view uav, const uint32_t values[4],
                                        uint32_t rect_count, const reshade::api::rect* rects) override;
  void clear_unordered_access_view_float(reshade::api::resource_view uav, const float values[4],
                                         uint32_t rect_count, const reshade::api::rect* rects) override;

  // Every call received, in order. Handles print as "0x" and 16 hex digits, stage and
  // usage masks as "0x" and hex, other numbers in decimal, arrays in brackets, structures
  // in braces and null pointers as "null".
  std::vector<std::string> Calls() const;
  void ClearCalls();
  void Record(std::string call);
  // Off: calls reach the list and are dropped before any text is made, with no trace line,
  // for measurements whose loops must not allocate. On by default.
  void SetRecording(bool on) { recording_.store(on, std::memory_order_relaxed); }
  // Forgets the bound targets and tables that draws are checked against: a Direct3D 12
  // immediate list starts again with nothing bound once the host submitted it at present.
  void ResetBindings();
  bool Recording() const { return recording_.load(std::memory_order_relaxed); }

 private:
  // The device renderer's side of this list, or nullptr.
  ListRenderer* Render();
  // What a draw reads and writes, for the device's state checks: the bound render-target
  // views and the tables bound for the graphics stages, by parameter.
  void SetTargets(uint32_t count, const reshade::api::resource_view* views, size_t stride);
  void CheckDraw();
  std::vector<uint64_t> targets_;
  std::map<uint32_t, uint64_t> graphics_tables_;
  Device* device_;
  std::atomic<bool> recording_{true};
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class CommandQueue final : public Object<reshade::api::command_queue> {
 public:
  explicit CommandQueue(Device* device) : device_(device), immediate_(device) {}
  reshade::api::device* get_device() override { return device_; }
  reshade::api::command_list* get_immediate_command_list() override { return &immediate_; }
  // Recorded in the immediate command list as "flush_immediate_command_list()".
  void flush_immediate_command_list() const override;

  Device* device() const { return device_; }
  CommandList* immediate() { return &immediate_; }

 private:
  Device* device_;
  mutable CommandList immediate_;
};

class Swapchain final : public Object<reshade::api::swapchain> {
 public:
  Swapchain(Device* device, void* hwnd) : device_(device), hwnd_(hwnd) {}
  reshade::api::device* get_device() override { return device_; }
  void* get_hwnd() const override { return hwnd_; }
  reshade::api::resource get_back_buffer(uint32_t index) override;
  uint32_t get_back_buffer_count() const override;
  uint32_t get_current_back_buffer_index() const override;

  Device* device() const { return device_; }
  // The description the swap chain was made with, after the create_swapchain handlers.
  const reshade::api::swapchain_desc& desc() const { return desc_; }
  // The colour space a host of API version 20 read from the description after the handlers;
  // none from an older host, whose description has no such field.
  std::optional<reshade::api::color_space> desc_color_space() const { return desc_color_space_; }
  bool fullscreen() const { return fullscreen_; }

 private:
  friend class Devices;
  Device* device_;
  void* hwnd_;
  reshade::api::swapchain_desc desc_{};
  std::optional<reshade::api::color_space> desc_color_space_;
  std::vector<reshade::api::resource> back_buffers_;
  uint32_t current_ = 0;
  bool fullscreen_ = false;
};

class EffectRuntime final : public Object<reshade::api::effect_runtime> {
 public:
  explicit EffectRuntime(Swapchain* swapchain) : swapchain_(swapchain) {}
  reshade::api::device* get_device() override { return swapchain_->device(); }
  void set_color_space(reshade::api::color_space color_space) override;

  Swapchain* swapchain() const { return swapchain_; }
  reshade::api::color_space color_space() const { return color_space_; }

 private:
  Swapchain* swapchain_;
  reshade::api::color_space color_space_ = reshade::api::color_space::unknown;
};

// The game's side: makes and destroys the objects and raises the host's events for them.
class Devices {
 public:
  // api_version 0: the API's own number (0x9000 for d3d9, ...). With `render`, the device
  // draws through the installed renderer (an "error" line when there is none).
  // `without`: capabilities the device lacks, switched off before init_device.
  // `native`: the device's native object when the platform made one (0: the host's own).
  static Device* CreateDevice(reshade::api::device_api api, uint32_t api_version = 0, bool render = false,
                              const std::vector<reshade::api::device_caps>& without = {}, uint64_t native = 0);
  // Destroys the device's effect runtimes, swap chains, queues and command lists first.
  static void DestroyDevice(Device* device);

  static CommandList* CreateCommandList(Device* device);
  static void DestroyCommandList(CommandList* cmd_list);
  static CommandQueue* CreateCommandQueue(Device* device);
  static void DestroyCommandQueue(CommandQueue* queue);

  // A flip-model, two-buffer 2D description of `format`.
  static reshade::api::swapchain_desc DefaultSwapchainDesc(
      uint32_t width, uint32_t height, reshade::api::format format = reshade::api::format::r8g8b8a8_unorm);
  // The create_swapchain event with a description of the host's size (72 bytes; with
  // Host::newer_host 76, the colour space after it), then DXGI's checks on Direct3D 10 to 12:
  // a flip model (present mode 3, 4) with more than one sample or under two buffers, or
  // ALLOW_TEARING without one, makes no swap chain. Null then, with the trace line
  // "error<TAB>DEVICE<TAB>create_swapchain: REASON".
  static Swapchain* CreateSwapchain(Device* device, const reshade::api::swapchain_desc& desc, void* hwnd);
  // New back buffers of the given size (format unknown and count 0 keep the current ones).
  static void ResizeSwapchain(Swapchain* swapchain, uint32_t width, uint32_t height,
                              reshade::api::format format = reshade::api::format::unknown,
                              uint32_t buffer_count = 0);
  static void DestroySwapchain(Swapchain* swapchain);
  // The present event, then the next back buffer becomes current. A rendering device runs
  // its command lists first and the queue's immediate list after the event.
  static void Present(CommandQueue* queue, Swapchain* swapchain);
  // Called at every present once the frame has run, while the presented back buffer is still
  // the current one (so that talvex-sim can keep its picture); none by default, empty to stop.
  static void WatchPresents(std::function<void(Swapchain*)> watch);
  // False when a handler kept the swap chain as it was.
  static bool SetFullscreenState(Swapchain* swapchain, bool fullscreen, void* hmonitor = nullptr);

  static EffectRuntime* CreateEffectRuntime(Swapchain* swapchain);
  static void DestroyEffectRuntime(EffectRuntime* runtime);

  // The game's own creations, with their create, init and destroy events. A failed
  // creation gives a 0 handle and no init event.
  static reshade::api::resource CreateResource(Device* device, const reshade::api::resource_desc& desc,
                                               const reshade::api::subresource_data* initial_data = nullptr,
                                               reshade::api::resource_usage initial_state = {});
  static void DestroyResource(Device* device, reshade::api::resource resource);
  static reshade::api::resource_view CreateResourceView(Device* device, reshade::api::resource resource,
                                                        reshade::api::resource_usage usage,
                                                        const reshade::api::resource_view_desc& desc);
  static void DestroyResourceView(Device* device, reshade::api::resource_view view);
  static reshade::api::pipeline CreatePipeline(Device* device, reshade::api::pipeline_layout layout,
                                               uint32_t count,
                                               const reshade::api::pipeline_subobject* subobjects);
  static void DestroyPipeline(Device* device, reshade::api::pipeline pipeline);
  static reshade::api::pipeline_layout CreatePipelineLayout(
      Device* device, uint32_t count, const reshade::api::pipeline_layout_param* params);
  static void DestroyPipelineLayout(Device* device, reshade::api::pipeline_layout layout);
  // False when a handler skipped the update.
  static bool UpdateDescriptorTables(Device* device, uint32_t count,
                                     const reshade::api::descriptor_table_update* updates);
  // False when a handler skipped the copy.
  static bool CopyDescriptorTables(Device* device, uint32_t count, const reshade::api::descriptor_table_copy* copies);

  // While one lives, calls into devices and command lists on this thread are the game's own.
  class GameCall {
   public:
    GameCall();
    ~GameCall();
    GameCall(const GameCall&) = delete;
    GameCall& operator=(const GameCall&) = delete;
  };
  static bool InGameCall();

  // One command as the game issues it. Events with a bool result (draws, dispatches, clears,
  // copies) come first, and a handler returning true skips the command; the others (binds,
  // barriers, render passes) come once the command has reached the list. True when the
  // command was issued.
  template <reshade::addon_event ev, class Method, class... Args>
  static bool Issue(CommandList* cmd_list, Method method, Args... args) {
    using Fn = typename reshade::addon_event_traits<ev>::type;
    using R = std::invoke_result_t<Fn, reshade::api::command_list*, Args...>;
    reshade::api::command_list* list = cmd_list;
    if constexpr (std::is_same_v<R, bool>) {
      if (Host::Get().Dispatch<ev>(list, args...)) return false;
      GameCall game;
      (cmd_list->*method)(args...);
    } else if constexpr (ev == reshade::addon_event::bind_render_targets_and_depth_stencil) {
      IssueRenderTargetBind(cmd_list, args...);
    } else {
      {
        GameCall game;
        (cmd_list->*method)(args...);
      }
      Host::Get().Dispatch<ev>(list, args...);
    }
    return true;
  }

  // On Vulkan the event comes first, with an array of the host's own that its handlers may
  // rewrite, and the host binds what they left there; elsewhere it comes after the bind.
  static void IssueRenderTargetBind(CommandList* cmd_list, uint32_t count, const reshade::api::resource_view* rtvs,
                                    reshade::api::resource_view dsv);

  // The trace lines of game scripts, off by default: "cmd" for every call that reaches a
  // command list, "dev" for every device method the add-on calls, "space" for colour spaces.
  static void SetTracing(bool on);
  static bool Tracing();
  // "leak" and "error" lines gathered as objects were destroyed, in order; taking empties it.
  static std::vector<std::string> TakeReport();
  // The description of the host swap chain whose native object is `native`; false for none.
  static bool NativeSwapchainDesc(uint64_t native, reshade::api::swapchain_desc* desc);
  // The host swap chain whose native object is `native`, or null.
  static Swapchain* SwapchainOfNative(uint64_t native);
  // A resize made on the native object: new back buffers (count 0, size 0 and an unknown
  // format keep the current ones) with no add-on events, as the host does not see the call.
  // False when no host swap chain has that native object.
  static bool NativeResizeBuffers(uint64_t native, uint32_t count, uint32_t width, uint32_t height,
                                  reshade::api::format format, uint32_t flags);
  // A DXGI swap chain's colour space was set: the "space" line of its host swap chain.
  static void NativeColorSpaceSet(uint64_t native, uint32_t dxgi_color_space);

  // Devices alive, in creation order.
  static std::vector<Device*> All();
  // Drops every object without events, and starts handles, names and tracing afresh.
  static void Reset();

  // A new handle, unique across every device and kind.
  static uint64_t NextHandle();
};

}  // namespace talvex::sim
