// Handles and plain structures of the host's add-on API (version 18). The layouts are this
// project's own; sizes are pinned where other records embed or copy them, and hold for
// x86-64 with natural alignment on both the Linux and the mingw compiler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/enums.h"

namespace reshade::api {

// 64-bit handles; 0 means none. Handles are compared, never ordered.
#define TALVEX_HOST_HANDLE(name)                                                      \
  struct name {                                                                       \
    uint64_t handle;                                                                  \
    friend constexpr bool operator==(name a, name b) { return a.handle == b.handle; } \
  };                                                                                  \
  static_assert(sizeof(name) == 8);

TALVEX_HOST_HANDLE(resource)
TALVEX_HOST_HANDLE(resource_view)
TALVEX_HOST_HANDLE(pipeline)
TALVEX_HOST_HANDLE(pipeline_layout)
TALVEX_HOST_HANDLE(descriptor_table)
TALVEX_HOST_HANDLE(descriptor_heap)
TALVEX_HOST_HANDLE(sampler)
TALVEX_HOST_HANDLE(query_heap)

#undef TALVEX_HOST_HANDLE

// One entry of a pipeline description: `data` points at `count` elements whose type depends
// on `type` (shader_desc, input_element, blend_desc, ..., or 4-byte values).
struct pipeline_subobject {
  pipeline_subobject_type type;
  uint32_t count;
  void* data;
};
static_assert(sizeof(pipeline_subobject) == 16);
static_assert(offsetof(pipeline_subobject, data) == 8);

struct shader_desc {
  const void* code;
  uint64_t code_size;
  const char* entry_point;  // null: the API's default
  uint32_t specialization_constant_count;
  const uint32_t* specialization_constant_ids;
  const uint32_t* specialization_constant_values;
};
static_assert(sizeof(shader_desc) == 48);

struct input_element {
  uint32_t location;
  const char* semantic;
  uint32_t semantic_index;
  api::format format;
  uint32_t buffer_binding;
  uint32_t offset;
  uint32_t stride;
  uint32_t instance_step_rate;
};
static_assert(sizeof(input_element) == 40);
static_assert(offsetof(input_element, semantic) == 8);

// Element of the libraries and shader_groups subobjects; the module copies these as 16-byte
// records without reading them.
struct shader_group {
  uint32_t type;
  uint32_t shader_index[3];
};
static_assert(sizeof(shader_group) == 16);

struct blend_desc {
  bool alpha_to_coverage_enable;
  bool blend_enable[8];
  bool logic_op_enable[8];
  blend_factor source_color_blend_factor[8];
  blend_factor dest_color_blend_factor[8];
  blend_op color_blend_op[8];
  blend_factor source_alpha_blend_factor[8];
  blend_factor dest_alpha_blend_factor[8];
  blend_op alpha_blend_op[8];
  float blend_constant[4];
  api::logic_op logic_op[8];
  uint8_t render_target_write_mask[8];
};
static_assert(sizeof(blend_desc) == 268);
static_assert(offsetof(blend_desc, source_color_blend_factor) == 20);
static_assert(offsetof(blend_desc, render_target_write_mask) == 260);

struct rasterizer_desc {
  api::fill_mode fill_mode;
  api::cull_mode cull_mode;
  bool front_counter_clockwise;
  float depth_bias;
  float depth_bias_clamp;
  float slope_scaled_depth_bias;
  bool depth_clip_enable;
  bool scissor_enable;
  bool multisample_enable;
  bool antialiased_line_enable;
  uint32_t conservative_rasterization;  // 0 off
};
static_assert(sizeof(rasterizer_desc) == 32);

struct depth_stencil_desc {
  bool depth_enable;
  bool depth_write_mask;
  compare_op depth_func;
  bool stencil_enable;
  uint8_t front_stencil_read_mask;
  uint8_t front_stencil_write_mask;
  uint8_t front_stencil_reference_value;
  compare_op front_stencil_func;
  stencil_op front_stencil_pass_op;
  stencil_op front_stencil_fail_op;
  stencil_op front_stencil_depth_fail_op;
  uint8_t back_stencil_read_mask;
  uint8_t back_stencil_write_mask;
  uint8_t back_stencil_reference_value;
  compare_op back_stencil_func;
  stencil_op back_stencil_pass_op;
  stencil_op back_stencil_fail_op;
  stencil_op back_stencil_depth_fail_op;
};
static_assert(sizeof(depth_stencil_desc) == 48);
static_assert(offsetof(depth_stencil_desc, back_stencil_func) == 32);

struct constant_range {
  uint32_t offset;
  uint32_t binding;
  uint32_t dx_register_index;
  uint32_t dx_register_space;
  uint32_t count;  // in 32-bit values
  shader_stage visibility;
};
static_assert(sizeof(constant_range) == 24);

struct descriptor_range {
  uint32_t binding;
  uint32_t dx_register_index;
  uint32_t dx_register_space;
  uint32_t count;  // UINT32_MAX: unbounded
  shader_stage visibility;
  uint32_t array_size;
  descriptor_type type;
};
static_assert(sizeof(descriptor_range) == 28);

struct sampler_desc {
  filter_mode filter;
  texture_address_mode address_u;
  texture_address_mode address_v;
  texture_address_mode address_w;
  float mip_lod_bias;
  float max_anisotropy;
  api::compare_op compare_op;
  float border_color[4];
  float min_lod;
  float max_lod;
};
static_assert(sizeof(sampler_desc) == 52);

// A descriptor_range followed by static samplers; the leading fields match descriptor_range.
struct descriptor_range_with_static_samplers {
  uint32_t binding;
  uint32_t dx_register_index;
  uint32_t dx_register_space;
  uint32_t count;
  shader_stage visibility;
  uint32_t array_size;
  descriptor_type type;
  const sampler_desc* static_samplers;  // one per descriptor of a sampler range, or null
};
static_assert(sizeof(descriptor_range_with_static_samplers) == 40);
static_assert(offsetof(descriptor_range_with_static_samplers, static_samplers) == 32);

struct pipeline_layout_param {
  pipeline_layout_param_type type;
  union {
    constant_range push_constants;      // push_constants
    descriptor_range push_descriptors;  // push_descriptors (one inline range)
    struct {
      uint32_t count;
      const descriptor_range* ranges;
    } descriptor_table;  // descriptor_table, push_descriptors_with_ranges
    struct {
      uint32_t count;
      const descriptor_range_with_static_samplers* ranges;
    } descriptor_table_with_static_samplers;  // both *_with_static_samplers types
  };
};
static_assert(sizeof(pipeline_layout_param) == 40);
static_assert(offsetof(pipeline_layout_param, push_constants) == 8);

struct resource_desc {
  resource_type type;
  union {
    struct {
      uint32_t width;
      uint32_t height;
      uint16_t depth_or_layers;
      uint16_t levels;
      api::format format;
      uint16_t samples;
    } texture;
    struct {
      uint64_t size;
      uint32_t stride;
    } buffer;
  };
  memory_heap heap;
  resource_usage usage;
  resource_flags flags;
};
static_assert(sizeof(resource_desc) == 48);
static_assert(offsetof(resource_desc, texture) == 8);
static_assert(offsetof(resource_desc, heap) == 32);

struct resource_view_desc {
  resource_view_type type;
  api::format format;
  union {
    struct {
      uint32_t first_level;
      uint32_t level_count;  // UINT32_MAX: all
      uint32_t first_layer;
      uint32_t layer_count;  // UINT32_MAX: all
    } texture;
    struct {
      uint64_t offset;
      uint64_t size;
    } buffer;
  };
};
static_assert(sizeof(resource_view_desc) == 24);

struct subresource_data {
  const void* data;
  uint32_t row_pitch;
  uint32_t slice_pitch;
};
static_assert(sizeof(subresource_data) == 16);

struct subresource_box {
  int32_t left;
  int32_t top;
  int32_t front;
  int32_t right;
  int32_t bottom;
  int32_t back;
};
static_assert(sizeof(subresource_box) == 24);

struct rect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};
static_assert(sizeof(rect) == 16);

struct viewport {
  float x;
  float y;
  float width;
  float height;
  float min_depth;
  float max_depth;
};
static_assert(sizeof(viewport) == 24);

// Descriptor payloads of descriptor_table_update::descriptors, by descriptor type:
// sampler / resource_view (8 bytes), sampler_with_resource_view (16), buffer_range (24).
struct sampler_with_resource_view {
  api::sampler sampler;
  resource_view view;
};
static_assert(sizeof(sampler_with_resource_view) == 16);

struct buffer_range {
  resource buffer;
  uint64_t offset;
  uint64_t size;  // UINT64_MAX: to the end of the buffer
};
static_assert(sizeof(buffer_range) == 24);

struct descriptor_table_update {
  descriptor_table table;
  uint32_t binding;
  uint32_t array_offset;
  uint32_t count;
  descriptor_type type;
  const void* descriptors;
};
static_assert(sizeof(descriptor_table_update) == 32);

struct descriptor_table_copy {
  descriptor_table source_table;
  uint32_t source_binding;
  uint32_t source_array_offset;
  descriptor_table dest_table;
  uint32_t dest_binding;
  uint32_t dest_array_offset;
  uint32_t count;
};
static_assert(sizeof(descriptor_table_copy) == 40);

struct render_pass_render_target_desc {
  resource_view view;
  render_pass_load_op load_op;
  render_pass_store_op store_op;
  float clear_color[4];
};
static_assert(sizeof(render_pass_render_target_desc) == 32);

struct render_pass_depth_stencil_desc {
  resource_view view;
  render_pass_load_op depth_load_op;
  render_pass_store_op depth_store_op;
  render_pass_load_op stencil_load_op;
  render_pass_store_op stencil_store_op;
  float clear_depth;
  uint8_t clear_stencil;
};
static_assert(sizeof(render_pass_depth_stencil_desc) == 32);

// Swap-chain description as hosts of API version 18 pass it. present_mode and present_flags
// hold the native API's codes (for DXGI see present_mode / present_flags in enums.h).
struct swapchain_desc {
  resource_desc back_buffer;
  uint32_t back_buffer_count;
  uint32_t present_mode;
  uint32_t present_flags;
  bool fullscreen_state;
  float fullscreen_refresh_rate;
  uint32_t sync_interval;  // UINT32_MAX: the application's own choice
};
static_assert(sizeof(swapchain_desc) == 72);
static_assert(offsetof(swapchain_desc, back_buffer_count) == 48);
static_assert(offsetof(swapchain_desc, fullscreen_refresh_rate) == 64);

// Hosts of API version 20 and above append a colour space to the description.
struct swapchain_desc_with_color_space {
  swapchain_desc base;
  api::color_space color_space;
};
static_assert(offsetof(swapchain_desc_with_color_space, color_space) == 72);

}  // namespace reshade::api
