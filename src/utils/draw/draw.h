// The swap-chain proxy pass: one full-screen triangle drawn from a source texture (in this
// add-on the back buffer's clone) into a swap chain's current back buffer, with the owner's
// vertex and pixel shaders and a block of constants. The pass owns every object it draws
// with, makes them at its first draw and keeps them for the following frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <unordered_map>
#include <vector>

#include "host/api.h"

namespace talvex::utils::draw {

// The resources of one binding kind and the views made of them.
struct ViewSet {
  // One view per resource, in resource order; empty until CreateViews fills it.
  std::vector<reshade::api::resource_view> views;
  // Every view this set made; destroyed only by SwapchainProxyPass::DestroyObjects.
  std::vector<reshade::api::resource_view> owned_views;
  // Optional view description per resource index; a default where there is none.
  std::vector<reshade::api::resource_view_desc> view_descs;
  std::vector<reshade::api::resource> resources;
  // Description of each resource whose view was made, parallel to `views`.
  std::vector<reshade::api::resource_desc> resource_descs;
  // render_target, shader_resource or unordered_access.
  reshade::api::resource_usage usage = reshade::api::resource_usage::undefined;

  // Makes a view of each resource unless the set has views already (or nothing to view).
  bool CreateViews(reshade::api::command_list* cmd_list);
};

// An empty set of the given usage.
inline ViewSet ViewSetOf(reshade::api::resource_usage usage) {
  ViewSet set;
  set.usage = usage;
  return set;
}

// The blend state of a pass: no blending, the source written as it is, all channels.
inline reshade::api::blend_desc DefaultBlendDesc() {
  using namespace reshade::api;
  blend_desc d{};
  d.alpha_to_coverage_enable = false;
  for (int i = 0; i < 8; ++i) {
    d.blend_enable[i] = false;
    d.logic_op_enable[i] = false;
    d.source_color_blend_factor[i] = blend_factor::one;
    d.dest_color_blend_factor[i] = blend_factor::zero;
    d.color_blend_op[i] = blend_op::add;
    d.source_alpha_blend_factor[i] = blend_factor::one;
    d.dest_alpha_blend_factor[i] = blend_factor::zero;
    d.alpha_blend_op[i] = blend_op::add;
    d.logic_op[i] = logic_op::noop;
    d.render_target_write_mask[i] = 0xF;
  }
  for (float& c : d.blend_constant) c = 1.0f;
  return d;
}

inline reshade::api::depth_stencil_desc DefaultDepthStencilDesc() {
  using namespace reshade::api;
  depth_stencil_desc d{};
  d.depth_enable = false;
  d.depth_write_mask = true;
  d.depth_func = compare_op::less;
  d.stencil_enable = false;
  d.front_stencil_read_mask = d.back_stencil_read_mask = 0xFF;
  d.front_stencil_write_mask = d.back_stencil_write_mask = 0xFF;
  d.front_stencil_reference_value = d.back_stencil_reference_value = 0;
  d.front_stencil_func = d.back_stencil_func = compare_op::always;
  d.front_stencil_pass_op = d.back_stencil_pass_op = stencil_op::keep;
  d.front_stencil_fail_op = d.back_stencil_fail_op = stencil_op::keep;
  d.front_stencil_depth_fail_op = d.back_stencil_depth_fail_op = stencil_op::keep;
  return d;
}

inline reshade::api::rasterizer_desc DefaultRasterizerDesc() {
  using namespace reshade::api;
  rasterizer_desc d{};
  d.fill_mode = fill_mode::solid;
  d.cull_mode = cull_mode::none;
  d.front_counter_clockwise = false;
  d.depth_bias = d.depth_bias_clamp = d.slope_scaled_depth_bias = 0.0f;
  d.depth_clip_enable = true;
  d.scissor_enable = false;
  d.multisample_enable = false;
  d.antialiased_line_enable = false;
  d.conservative_rasterization = 0;
  return d;
}

// The sampler a pass adds when its owner gave none: linear, clamped, every mip level.
inline reshade::api::sampler_desc DefaultSamplerDesc() {
  using namespace reshade::api;
  sampler_desc d{};
  d.filter = filter_mode::min_mag_mip_linear;
  d.address_u = d.address_v = d.address_w = texture_address_mode::clamp;
  d.mip_lod_bias = 0.0f;
  d.max_anisotropy = 1.0f;
  d.compare_op = compare_op::never;
  for (float& c : d.border_color) c = 1.0f;
  d.min_lod = std::numeric_limits<float>::lowest();
  d.max_lod = std::numeric_limits<float>::max();
  return d;
}

// What a pass's pipeline is built from.
struct PipelineDescription {
  std::span<const std::byte> vertex_shader;   // Render copies the pass's own into it
  std::span<const std::byte> pixel_shader;    // likewise
  std::span<const std::byte> compute_shader;  // non-empty: the compute variant
  std::vector<reshade::api::blend_desc> blend_states{DefaultBlendDesc()};
  std::vector<reshade::api::input_element> input_layout;
  std::vector<reshade::api::depth_stencil_desc> depth_stencil_states{DefaultDepthStencilDesc()};
  std::vector<std::uint32_t> max_vertex_counts{3};
  std::vector<reshade::api::primitive_topology> topologies{reshade::api::primitive_topology::triangle_list};
  std::vector<reshade::api::rasterizer_desc> rasterizer_states{DefaultRasterizerDesc()};
  // Replaced at the first graphics build by the formats of the render-target views.
  std::vector<reshade::api::format> render_target_formats{reshade::api::format::r16g16b16a16_float};
};

// One block of 32-bit constants pushed at each draw.
struct ConstantBlock {
  const float* data = nullptr;
  std::uint64_t count = 0;
};

// The key of a constant block: (register, register space), 8 bits each.
struct ConstantKey {
  std::uint8_t slot = 0;
  std::uint8_t space = 0;
  friend bool operator==(ConstantKey a, ConstantKey b) { return a.slot == b.slot && a.space == b.space; }
};
struct ConstantKeyHash {
  std::size_t operator()(ConstantKey k) const noexcept {
    return std::hash<std::uint16_t>()(static_cast<std::uint16_t>(k.slot | (k.space << 8)));
  }
};

struct SwapchainProxyPass {
  ViewSet render_target_views = ViewSetOf(reshade::api::resource_usage::render_target);
  std::vector<reshade::api::render_pass_render_target_desc> render_pass_targets;
  ViewSet shader_resource_views = ViewSetOf(reshade::api::resource_usage::shader_resource);
  ViewSet unordered_access_views = ViewSetOf(reshade::api::resource_usage::unordered_access);
  std::vector<reshade::api::sampler_desc> sampler_descs;
  std::vector<reshade::api::sampler> samplers;
  std::vector<reshade::api::sampler> owned_samplers;
  std::unordered_map<ConstantKey, ConstantBlock, ConstantKeyHash> constants;
  reshade::api::render_pass_load_op load_op = reshade::api::render_pass_load_op::load;
  reshade::api::render_pass_store_op store_op = reshade::api::render_pass_store_op::store;
  bool descriptor_updates_dirty = true;
  std::vector<reshade::api::descriptor_table_update> descriptor_updates;
  std::vector<reshade::api::descriptor_table> descriptor_tables;
  bool owns_descriptor_tables = false;
  reshade::api::pipeline_layout layout{0};
  bool owns_layout = false;
  reshade::api::pipeline pipeline{0};
  PipelineDescription pipeline_desc;
  bool render_target_formats_dirty = true;
  bool owns_pipeline = false;
  bool auto_viewports = true;
  std::vector<reshade::api::viewport> viewports;
  bool auto_scissors = true;
  std::vector<reshade::api::rect> scissor_rects;
  bool flush_queue = false;
  // Overwritten by every Render with preserve_state.
  bool capture_state = true;
  std::array<std::uint32_t, 3> dispatch_group_counts{0, 0, 0};  // x, y, z
  bool dispatch = false;
  bool use_render_pass = true;
  std::span<const std::byte> vertex_shader;
  std::span<const std::byte> pixel_shader;
  // -1: 0 on Direct3D 12 and Vulkan, 13 elsewhere.
  std::int32_t constant_slot = -1;
  // Used on Direct3D 12 and Vulkan only; its low 8 bits go into the key.
  std::uint32_t constant_space = 0;
  bool preserve_state = false;
  // The source is made by copying the back buffer into its clone.
  bool compat = false;
  // Recorded for the owner; the pass does not read it.
  reshade::api::format intermediate_format = reshade::api::format::unknown;
  const float* constants_data = nullptr;
  std::uint64_t constants_count = 0;
  // Flush after the draw on the APIs other than Direct3D 12 and Vulkan.
  bool flush_after_draw = false;

  // Draws the source (null or 0: the back buffer's clone) into the swap chain's current
  // back buffer. True when the pass was drawn.
  bool Render(reshade::api::swapchain* swapchain, reshade::api::command_queue* queue,
              const reshade::api::resource* source = nullptr);
  // Makes what is missing, binds and draws.
  bool Draw(reshade::api::command_list* cmd_list, reshade::api::command_queue* queue);
  // Destroys every object the pass owns.
  void DestroyObjects(reshade::api::device* device);

  static reshade::api::pipeline CreatePipeline(reshade::api::device* device,
                                               reshade::api::pipeline_layout layout,
                                               const PipelineDescription& desc);
  bool UpdateDescriptorTables(reshade::api::device* device, bool is_vulkan);
  void BindDescriptors(reshade::api::command_list* cmd_list, reshade::api::shader_stage stages);
  void FreeDescriptorTables(reshade::api::device* device);
};

// Makes a view of `resource` with the set's usage, keeps it in the set's owned views and
// records it in ResourceUtil's view table. 0 when the device refuses it.
reshade::api::resource_view CreateResourceView(ViewSet& set, reshade::api::command_list* cmd_list,
                                               reshade::api::resource resource,
                                               const reshade::api::resource_desc& resource_desc,
                                               const reshade::api::resource_view_desc& view_desc);

// Marks each view's record destroyed, destroys the views and empties the list.
void DestroyViews(reshade::api::device* device, std::vector<reshade::api::resource_view>& views);

}  // namespace talvex::utils::draw
