// Interfaces of the host's objects (API version 18) as the module calls them, and the host's
// format helpers. Native window and monitor handles are passed as void* so that this header
// needs no platform include.
#pragma once

#include <cstdint>

#include "host/enums.h"
#include "host/structs.h"

namespace reshade::api {

// The module holds pointers to these abstract classes and calls through their vtables; the host
// supplies the objects behind them. The order of the virtual functions is therefore part of the
// binary contract: inserting, removing or moving one sends later calls to the wrong slot. A device
// creates and destroys resources, views, pipelines and layouts, a command_list works with their
// handles, and get_device leads from a command list, queue, swap chain or runtime back to its
// device. The two format helpers at the end need no host object: they classify a format by its
// numeric code and can run at compile time.
class device;
class command_list;

// Every host object can carry 64-bit values (usually record pointers) keyed by a 16-byte GUID.
// Setting a value of 0 removes it; reading a missing key gives 0.
class api_object {
 public:
  virtual uint64_t get_native() const = 0;
  virtual void get_private_data(const uint8_t guid[16], uint64_t* data) const = 0;
  virtual void set_private_data(const uint8_t guid[16], uint64_t data) = 0;

 protected:
  // Protected and non-virtual, so a delete through an api_object pointer does not compile and no
  // destructor slot enters the vtable, where it would shift the functions declared after it.
  ~api_object() = default;  // objects are owned and destroyed by the host
};

// Base of the objects that belong to a device. get_device lets code that is handed only a command
// list find per-device state: SharedConstantsRange and RootConstantsRange look up their record
// with its result.
class device_object : public api_object {
 public:
  virtual device* get_device() = 0;

 protected:
  ~device_object() = default;
};

class device : public api_object {
 public:
  virtual device_api get_api() const = 0;
  virtual bool check_capability(device_caps capability) const = 0;
  // A parameter named like its type hides the type from that point on, so a further parameter of
  // type format in this list would have to be written with its qualified name.
  virtual bool check_format_support(format format, resource_usage usage) const = 0;

  virtual bool create_sampler(const sampler_desc& desc, sampler* out_sampler) = 0;
  virtual void destroy_sampler(sampler sampler) = 0;

  // shared_handle: null for a resource that is not shared; otherwise a handle to open, or a
  // place for the handle of a new shared resource.
  virtual bool create_resource(const resource_desc& desc, const subresource_data* initial_data,
                               resource_usage initial_state, resource* out_resource,
                               void** shared_handle = nullptr) = 0;
  // Takes the handle by value, so the caller's copies keep their old number afterwards. Callers in
  // the shader mod test for handle 0 before they come here.
  virtual void destroy_resource(resource resource) = 0;
  virtual resource_desc get_resource_desc(resource resource) const = 0;

  virtual bool create_resource_view(resource resource, resource_usage usage_type,
                                    const resource_view_desc& desc, resource_view* out_view) = 0;
  virtual void destroy_resource_view(resource_view view) = 0;
  virtual resource get_resource_from_view(resource_view view) const = 0;
  virtual resource_view_desc get_resource_view_desc(resource_view view) const = 0;
  virtual uint64_t get_resource_view_gpu_address(resource_view view) const = 0;

  // Callers treat a false result and a null *out_data alike as failure. The pointer stands for
  // byte `offset`, not for the start of the buffer: SharedConstantsRange maps at its slice's
  // offset and copies straight to the pointer.
  virtual bool map_buffer_region(resource resource, uint64_t offset, uint64_t size, map_access access,
                                 void** out_data) = 0;
  virtual void unmap_buffer_region(resource resource) = 0;

  virtual bool create_pipeline(pipeline_layout layout, uint32_t subobject_count,
                               const pipeline_subobject* subobjects, pipeline* out_pipeline) = 0;
  virtual void destroy_pipeline(pipeline pipeline) = 0;

  // A table parameter holds only a pointer to its ranges, so that array must live until the call
  // returns. The shader mod keeps such arrays in its device record, next to the parameters that
  // point at them.
  virtual bool create_pipeline_layout(uint32_t param_count, const pipeline_layout_param* params,
                                      pipeline_layout* out_layout) = 0;
  virtual void destroy_pipeline_layout(pipeline_layout layout) = 0;

  virtual bool allocate_descriptor_tables(uint32_t count, pipeline_layout layout, uint32_t layout_param,
                                          descriptor_table* out_tables) = 0;
  virtual void free_descriptor_tables(uint32_t count, const descriptor_table* tables) = 0;
  virtual void get_descriptor_heap_offset(descriptor_table table, uint32_t binding, uint32_t array_offset,
                                          descriptor_heap* out_heap, uint32_t* out_offset) const = 0;
  // The descriptors pointer of an update is untyped and its `type` field decides the element size,
  // so a type that does not match the array makes the host step through it with the wrong stride.
  virtual void update_descriptor_tables(uint32_t count, const descriptor_table_update* updates) = 0;
  virtual void copy_descriptor_tables(uint32_t count, const descriptor_table_copy* copies) = 0;

 protected:
  ~device() = default;
};

class command_list : public device_object {
 public:
  // The three arrays run in parallel: entry i of each describes one transition, so each must hold
  // `count` entries.
  virtual void barrier(uint32_t count, const resource* resources, const resource_usage* old_states,
                       const resource_usage* new_states) = 0;
  // Convenience form for one resource. It is not virtual and takes no vtable slot; it passes the
  // addresses of its own parameters as arrays of one, which are valid only until the inner call
  // returns.
  void barrier(resource resource, resource_usage old_state, resource_usage new_state) {
    barrier(1, &resource, &old_state, &new_state);
  }

  virtual void begin_render_pass(uint32_t count, const render_pass_render_target_desc* rts,
                                 const render_pass_depth_stencil_desc* ds) = 0;
  virtual void end_render_pass() = 0;
  // Leaving out dsv passes handle 0, which means no depth-stencil view.
  virtual void bind_render_targets_and_depth_stencil(uint32_t count, const resource_view* rtvs,
                                                     resource_view dsv = {0}) = 0;

  virtual void bind_pipeline(pipeline_stage stages, pipeline pipeline) = 0;
  virtual void bind_pipeline_states(uint32_t count, const dynamic_state* states, const uint32_t* values) = 0;
  virtual void bind_viewports(uint32_t first, uint32_t count, const viewport* viewports) = 0;
  virtual void bind_scissor_rects(uint32_t first, uint32_t count, const rect* rects) = 0;

  virtual void push_constants(shader_stage stages, pipeline_layout layout, uint32_t layout_param,
                              uint32_t first, uint32_t count, const void* values) = 0;
  virtual void push_descriptors(shader_stage stages, pipeline_layout layout, uint32_t layout_param,
                                const descriptor_table_update& update) = 0;
  virtual void bind_descriptor_tables(shader_stage stages, pipeline_layout layout, uint32_t first,
                                      uint32_t count, const descriptor_table* tables) = 0;

  virtual void bind_index_buffer(resource buffer, uint64_t offset, uint32_t index_size) = 0;
  virtual void bind_vertex_buffers(uint32_t first, uint32_t count, const resource* buffers,
                                   const uint64_t* offsets, const uint32_t* strides) = 0;

  virtual void draw(uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex,
                    uint32_t first_instance) = 0;
  virtual void draw_indexed(uint32_t index_count, uint32_t instance_count, uint32_t first_index,
                            int32_t vertex_offset, uint32_t first_instance) = 0;
  virtual void dispatch(uint32_t group_count_x, uint32_t group_count_y, uint32_t group_count_z) = 0;
  virtual void dispatch_mesh(uint32_t group_count_x, uint32_t group_count_y, uint32_t group_count_z) = 0;
  virtual void draw_or_dispatch_indirect(indirect_command type, resource buffer, uint64_t offset,
                                         uint32_t draw_count, uint32_t stride) = 0;

  virtual void copy_resource(resource source, resource dest) = 0;
  virtual void copy_buffer_region(resource source, uint64_t source_offset, resource dest,
                                  uint64_t dest_offset, uint64_t size) = 0;
  virtual void copy_buffer_to_texture(resource source, uint64_t source_offset, uint32_t row_length,
                                      uint32_t slice_height, resource dest, uint32_t dest_subresource,
                                      const subresource_box* dest_box) = 0;
  virtual void copy_texture_region(resource source, uint32_t source_subresource,
                                   const subresource_box* source_box, resource dest,
                                   uint32_t dest_subresource, const subresource_box* dest_box,
                                   filter_mode filter) = 0;
  virtual void copy_texture_to_buffer(resource source, uint32_t source_subresource,
                                      const subresource_box* source_box, resource dest, uint64_t dest_offset,
                                      uint32_t row_length, uint32_t slice_height) = 0;
  virtual void resolve_texture_region(resource source, uint32_t source_subresource, const rect* source_rect,
                                      resource dest, uint32_t dest_subresource, int32_t dest_x,
                                      int32_t dest_y, int32_t dest_z, format format) = 0;

  virtual void clear_render_target_view(resource_view rtv, const float color[4], uint32_t rect_count,
                                        const rect* rects) = 0;
  virtual void clear_unordered_access_view_uint(resource_view uav, const uint32_t values[4],
                                                uint32_t rect_count, const rect* rects) = 0;
  virtual void clear_unordered_access_view_float(resource_view uav, const float values[4],
                                                 uint32_t rect_count, const rect* rects) = 0;

 protected:
  ~command_list() = default;
};

class command_queue : public device_object {
 public:
  virtual command_list* get_immediate_command_list() = 0;
  virtual void flush_immediate_command_list() const = 0;

 protected:
  ~command_queue() = default;
};

class swapchain : public device_object {
 public:
  virtual void* get_hwnd() const = 0;
  virtual resource get_back_buffer(uint32_t index) = 0;
  virtual uint32_t get_back_buffer_count() const = 0;
  virtual uint32_t get_current_back_buffer_index() const = 0;

 protected:
  ~swapchain() = default;
};

class effect_runtime : public device_object {
 public:
  virtual void set_color_space(color_space color_space) = 0;

 protected:
  ~effect_runtime() = default;
};

// The host's format helpers, implemented here.

// The typeless member of a format's family: formats that share bits and can be viewed as one
// another map to one value. A format with no typeless sibling maps to itself; so do the tagged
// depth formats, which callers pair with their DXGI families explicitly.
constexpr format format_to_typeless(format value) {
  // The ranges below compare numeric codes, so they hold only while the enum keeps its numbering.
  // Codes 27 to 32, for example, all give r8g8b8a8_typeless, which lets a caller test whether two
  // formats are related by comparing their results. Codes outside the ranges, such as 26, go on to
  // the switch.
  const auto v = static_cast<uint32_t>(value);
  if (v >= 1 && v <= 4) return format::r32g32b32a32_typeless;
  if (v >= 5 && v <= 8) return format::r32g32b32_typeless;
  if (v >= 9 && v <= 14) return format::r16g16b16a16_typeless;
  if (v >= 15 && v <= 18) return format::r32g32_typeless;
  if (v >= 19 && v <= 22) return format::r32_g8_typeless;
  if (v >= 23 && v <= 25) return format::r10g10b10a2_typeless;
  if (v >= 27 && v <= 32) return format::r8g8b8a8_typeless;
  if (v >= 33 && v <= 38) return format::r16g16_typeless;
  if (v >= 39 && v <= 43) return format::r32_typeless;
  if (v >= 44 && v <= 47) return format::r24_g8_typeless;
  if (v >= 48 && v <= 52) return format::r8g8_typeless;
  if (v >= 53 && v <= 59) return format::r16_typeless;
  if (v >= 60 && v <= 64) return format::r8_typeless;
  if (v >= 70 && v <= 72) return format::bc1_typeless;
  if (v >= 73 && v <= 75) return format::bc2_typeless;
  if (v >= 76 && v <= 78) return format::bc3_typeless;
  if (v >= 79 && v <= 81) return format::bc4_typeless;
  if (v >= 82 && v <= 84) return format::bc5_typeless;
  if (v >= 94 && v <= 96) return format::bc6h_typeless;
  if (v >= 97 && v <= 99) return format::bc7_typeless;
  // Families matched by name instead of by code range. Their typeless members need no case,
  // because the default returns them as they are.
  switch (value) {
    case format::b8g8r8a8_unorm:
    case format::b8g8r8a8_unorm_srgb:
      return format::b8g8r8a8_typeless;
    case format::b8g8r8x8_unorm:
    case format::b8g8r8x8_unorm_srgb:
      return format::b8g8r8x8_typeless;
    case format::b10g10r10a2_unorm:
    case format::b10g10r10a2_uint:
      return format::b10g10r10a2_typeless;
    // An unknown code also comes back unchanged, so the result alone does not tell a caller
    // whether the format was recognised.
    default:
      return value;
  }
}

// Bytes in one row of `width` texels; for block-compressed formats, bytes in one row of 4x4
// blocks covering `width` texels. 0 for an unknown format.
constexpr uint32_t format_row_pitch(format value, uint32_t width) {
  const auto v = static_cast<uint32_t>(value);
  // Rounds up, because a partly covered block is still stored whole: a width of 5 gives (5 + 3) /
  // 4 = 2 blocks, which is 16 bytes with 8-byte blocks and 32 with 16-byte ones.
  const uint32_t blocks = (width + 3) / 4;
  if ((v >= 70 && v <= 72) || (v >= 79 && v <= 81)) return blocks * 8;  // bc1, bc4
  if ((v >= 73 && v <= 78) || (v >= 82 && v <= 84) || (v >= 94 && v <= 99)) return blocks * 16;
  if (v >= 1 && v <= 4) return width * 16;
  if (v >= 5 && v <= 8) return width * 12;
  // From here the pitch is a plain multiple of the width. One range may span several families,
  // since only the texel size counts.
  if (v >= 9 && v <= 22) return width * 8;
  if ((v >= 23 && v <= 47) || v == 67 || (v >= 87 && v <= 93)) return width * 4;
  // An odd width is rounded up to a full pair: 3 texels take (3 + 1) / 2 = 2 pairs, so 8 bytes.
  if (v == 68 || v == 69) return ((width + 1) / 2) * 4;  // two texels share one 4-byte pair
  if ((v >= 48 && v <= 59) || v == 85 || v == 86 || v == 115 || v == 191) return width * 2;
  if (v >= 60 && v <= 65) return width;
  // One bit per texel, rounded up to whole bytes: 9 texels need (9 + 7) / 8 = 2 bytes.
  if (v == 66) return (width + 7) / 8;
  // Reached only by codes that none of the tests above matched, so a case added here has no effect
  // if its code already lies in one of those ranges.
  switch (value) {
    case format::l8_unorm:
    case format::s8_uint:
      return width;
    case format::l16_unorm:
    case format::l8a8_unorm:
    case format::b5g5r5x1_unorm:
      return width * 2;
    case format::l16a16_unorm:
    case format::d24_unorm_x8_uint:
    case format::d16_unorm_s8_uint:  // stored padded to 32 bits
    case format::b10g10r10a2_typeless:
    case format::b10g10r10a2_unorm:
    case format::b10g10r10a2_uint:
    case format::r8g8b8x8_unorm:
    case format::r8g8b8x8_unorm_srgb:
    case format::intz:
      return width * 4;
    // Check for 0 before dividing by the pitch or sizing a copy with it. A width of 0 gives 0 for
    // known formats too, so the result means an unknown format only when the width is not zero.
    default:
      return 0;
  }
}

}  // namespace reshade::api
