// Enumerations of the host's add-on API (version 18). Values that the host defines are used
// as the host defines them; values marked "value chosen here" are this project's own choice,
// made once and used everywhere (the simulated host uses the same ones).
#pragma once

#include <cstdint>

namespace reshade::api {

// Bitwise operators for the flag enums below; constexpr so that masks can be built at compile time.
#define TALVEX_HOST_FLAG_OPERATORS(E)                                           \
  constexpr E operator|(E a, E b) {                                             \
    return static_cast<E>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b)); \
  }                                                                             \
  constexpr E operator&(E a, E b) {                                             \
    return static_cast<E>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b)); \
  }                                                                             \
  constexpr E operator^(E a, E b) {                                             \
    return static_cast<E>(static_cast<uint32_t>(a) ^ static_cast<uint32_t>(b)); \
  }                                                                             \
  constexpr E operator~(E a) {                                                  \
    return static_cast<E>(~static_cast<uint32_t>(a));                           \
  }                                                                             \
  constexpr E& operator|=(E& a, E b) {                                          \
    return a = a | b;                                                           \
  }                                                                             \
  constexpr E& operator&=(E& a, E b) {                                          \
    return a = a & b;                                                           \
  }                                                                             \
  constexpr E& operator^=(E& a, E b) {                                          \
    return a = a ^ b;                                                           \
  }

enum class device_api : uint32_t {
  d3d9 = 0x9000,
  d3d10 = 0xA000,
  d3d11 = 0xB000,
  d3d12 = 0xC000,
  opengl = 0x10000,
  vulkan = 0x20000,
};

// Device capabilities asked through device::check_capability. Only the one the module asks
// about is named.
enum class device_caps : uint32_t {
  // Copies between textures of different formats (used for old-format transfer textures).
  copy_between_formats = 17,  // value chosen here
};

enum class color_space : uint32_t {
  unknown = 0,
  srgb_nonlinear = 1,
  extended_srgb_linear = 2,
  hdr10_st2084 = 3,
  hdr10_hlg = 4,
};

// Texel formats. 1 to 99, 115 and 191 carry DXGI's numbers; the tagged formats that DXGI lacks
// are four-character codes read as little-endian 32-bit numbers.
enum class format : uint32_t {
  unknown = 0,

  r32g32b32a32_typeless = 1,
  r32g32b32a32_float = 2,
  r32g32b32a32_uint = 3,
  r32g32b32a32_sint = 4,
  r32g32b32_typeless = 5,
  r32g32b32_float = 6,
  r32g32b32_uint = 7,
  r32g32b32_sint = 8,
  r16g16b16a16_typeless = 9,
  r16g16b16a16_float = 10,
  r16g16b16a16_unorm = 11,
  r16g16b16a16_uint = 12,
  r16g16b16a16_snorm = 13,
  r16g16b16a16_sint = 14,
  r32g32_typeless = 15,
  r32g32_float = 16,
  r32g32_uint = 17,
  r32g32_sint = 18,
  r32_g8_typeless = 19,
  d32_float_s8_uint = 20,
  r32_float_x8_uint = 21,
  x32_float_g8_uint = 22,
  r10g10b10a2_typeless = 23,
  r10g10b10a2_unorm = 24,
  r10g10b10a2_uint = 25,
  r11g11b10_float = 26,
  r8g8b8a8_typeless = 27,
  r8g8b8a8_unorm = 28,
  r8g8b8a8_unorm_srgb = 29,
  r8g8b8a8_uint = 30,
  r8g8b8a8_snorm = 31,
  r8g8b8a8_sint = 32,
  r16g16_typeless = 33,
  r16g16_float = 34,
  r16g16_unorm = 35,
  r16g16_uint = 36,
  r16g16_snorm = 37,
  r16g16_sint = 38,
  r32_typeless = 39,
  d32_float = 40,
  r32_float = 41,
  r32_uint = 42,
  r32_sint = 43,
  r24_g8_typeless = 44,
  d24_unorm_s8_uint = 45,
  r24_unorm_x8_uint = 46,
  x24_unorm_g8_uint = 47,
  r8g8_typeless = 48,
  r8g8_unorm = 49,
  r8g8_uint = 50,
  r8g8_snorm = 51,
  r8g8_sint = 52,
  r16_typeless = 53,
  r16_float = 54,
  d16_unorm = 55,
  r16_unorm = 56,
  r16_uint = 57,
  r16_snorm = 58,
  r16_sint = 59,
  r8_typeless = 60,
  r8_unorm = 61,
  r8_uint = 62,
  r8_snorm = 63,
  r8_sint = 64,
  a8_unorm = 65,
  r1_unorm = 66,
  r9g9b9e5 = 67,
  r8g8_b8g8_unorm = 68,
  g8r8_g8b8_unorm = 69,
  bc1_typeless = 70,
  bc1_unorm = 71,
  bc1_unorm_srgb = 72,
  bc2_typeless = 73,
  bc2_unorm = 74,
  bc2_unorm_srgb = 75,
  bc3_typeless = 76,
  bc3_unorm = 77,
  bc3_unorm_srgb = 78,
  bc4_typeless = 79,
  bc4_unorm = 80,
  bc4_snorm = 81,
  bc5_typeless = 82,
  bc5_unorm = 83,
  bc5_snorm = 84,
  b5g6r5_unorm = 85,
  b5g5r5a1_unorm = 86,
  b8g8r8a8_unorm = 87,
  b8g8r8x8_unorm = 88,
  r10g10b10a2_xr_bias = 89,
  b8g8r8a8_typeless = 90,
  b8g8r8a8_unorm_srgb = 91,
  b8g8r8x8_typeless = 92,
  b8g8r8x8_unorm_srgb = 93,
  bc6h_typeless = 94,
  bc6h_ufloat = 95,
  bc6h_sfloat = 96,
  bc7_typeless = 97,
  bc7_unorm = 98,
  bc7_unorm_srgb = 99,
  b4g4r4a4_unorm = 115,
  a4b4g4r4_unorm = 191,

  l8_unorm = 0x3030384C,
  s8_uint = 0x30303853,
  l16_unorm = 0x3036314C,
  l8a8_unorm = 0x3038414C,
  l16a16_unorm = 0x3631414C,
  d24_unorm_x8_uint = 0x38343244,
  d16_unorm_s8_uint = 0x38363144,
  b10g10r10a2_typeless = 0x42475330,
  b10g10r10a2_unorm = 0x42475331,
  b10g10r10a2_uint = 0x42475332,
  b5g5r5x1_unorm = 0x424757B5,
  r8g8b8x8_unorm = 0x424757B9,
  r8g8b8x8_unorm_srgb = 0x424757BA,
  intz = 0x5A544E49,
};

enum class descriptor_type : uint32_t {
  sampler = 0,
  sampler_with_resource_view = 1,
  texture_shader_resource_view = 2,
  texture_unordered_access_view = 3,
  buffer_shader_resource_view = 4,
  buffer_unordered_access_view = 5,
  constant_buffer = 6,
  shader_storage_buffer = 7,
  acceleration_structure = 10,
};

enum class pipeline_stage : uint32_t {
  input_assembler = 0x2,
  stream_output = 0x4,
  vertex_shader = 0x8,
  hull_shader = 0x10,
  domain_shader = 0x20,
  geometry_shader = 0x40,
  pixel_shader = 0x80,
  rasterizer = 0x100,
  depth_stencil = 0x200,
  output_merger = 0x400,
  all_graphics = 0x7FE,
  compute_shader = 0x800,
  all_shader_stages = 0x8F8,
  amplification_shader = 0x80000,
  mesh_shader = 0x100000,
  all_ray_tracing = 0x200000,
  all = 0x7FFFFFFF,
};
TALVEX_HOST_FLAG_OPERATORS(pipeline_stage)

enum class shader_stage : uint32_t {
  vertex = 0x1,
  hull = 0x2,
  domain = 0x4,
  geometry = 0x8,
  pixel = 0x10,
  compute = 0x20,
  amplification = 0x40,
  mesh = 0x80,
  // Ray-tracing stages, one bit each in this order: value chosen here.
  raygen = 0x100,
  any_hit = 0x200,
  closest_hit = 0x400,
  miss = 0x800,
  intersection = 0x1000,
  callable = 0x2000,
  all_graphics = 0xDF,
  all_ray_tracing = 0x3F00,
  // Compute and ray tracing bind through the same (compute) root layout.
  all_compute = 0x3F20,
  all = 0x7FFFFFFF,
};
TALVEX_HOST_FLAG_OPERATORS(shader_stage)

enum class pipeline_subobject_type : uint32_t {
  unknown = 0,
  vertex_shader = 1,
  hull_shader = 2,
  domain_shader = 3,
  geometry_shader = 4,
  pixel_shader = 5,
  compute_shader = 6,
  input_layout = 7,
  stream_output_state = 8,
  blend_state = 9,
  rasterizer_state = 10,
  depth_stencil_state = 11,
  primitive_topology = 12,
  depth_stencil_format = 13,
  render_target_formats = 14,
  sample_mask = 15,
  sample_count = 16,
  viewport_count = 17,
  dynamic_pipeline_states = 18,
  max_vertex_count = 19,
  amplification_shader = 20,
  mesh_shader = 21,
  raygen_shader = 22,
  any_hit_shader = 23,
  closest_hit_shader = 24,
  miss_shader = 25,
  intersection_shader = 26,
  callable_shader = 27,
  libraries = 28,
  shader_groups = 29,
  max_payload_size = 30,
  max_attribute_size = 31,
  max_recursion_depth = 32,
  flags = 33,
};

enum class resource_type : uint32_t {
  unknown = 0,
  buffer = 1,
  texture_1d = 2,
  texture_2d = 3,
  texture_3d = 4,
  surface = 5,
};

enum class resource_usage : uint32_t {
  undefined = 0,
  vertex_buffer = 0x1,
  index_buffer = 0x2,
  render_target = 0x4,
  unordered_access = 0x8,
  // Which half of each pair is read and which is write: value chosen here.
  depth_stencil_write = 0x10,
  depth_stencil_read = 0x20,
  depth_stencil = 0x30,
  shader_resource_pixel = 0x40,
  shader_resource_non_pixel = 0x80,
  shader_resource = 0xC0,
  stream_output = 0x100,
  indirect_argument = 0x200,
  copy_dest = 0x400,
  copy_source = 0x800,
  cpu_access = 0xAC3,
  resolve_dest = 0x1000,
  resolve_source = 0x2000,
  constant_buffer = 0x8000,
  acceleration_structure = 0x400000,
  general = 0x80000000,
  present = 0x80000804,
};
TALVEX_HOST_FLAG_OPERATORS(resource_usage)

enum class resource_view_type : uint32_t {
  unknown = 0,
  buffer = 1,
  texture_1d = 2,
  texture_1d_array = 3,
  texture_2d = 4,
  texture_2d_array = 5,
  texture_2d_multisample = 6,
  texture_2d_multisample_array = 7,
  texture_3d = 8,
  texture_cube = 9,
  texture_cube_array = 10,
  acceleration_structure = 11,
};

// Only cube_compatible (0x4) is fixed by the host; the other bits are chosen here so that the
// masks the module tests come out as named sets: 0x40802 = immutable | shared_nt_handle |
// sparse_binding (resources that cannot be recreated freely), 0xC00 = shared | shared_nt_handle.
enum class resource_flags : uint32_t {
  none = 0,
  generate_mipmaps = 0x1,  // value chosen here
  immutable = 0x2,         // value chosen here
  cube_compatible = 0x4,
  dynamic = 0x8,             // value chosen here
  shared = 0x400,            // value chosen here
  shared_nt_handle = 0x800,  // value chosen here
  sparse_binding = 0x40000,  // value chosen here
};
TALVEX_HOST_FLAG_OPERATORS(resource_flags)

enum class memory_heap : uint32_t {
  unknown = 0,
  gpu_only = 1,
  cpu_to_gpu = 2,  // value chosen here
  gpu_to_cpu = 3,  // value chosen here
  cpu_only = 4,    // value chosen here
  custom = 5,
};

// Values chosen here.
enum class map_access : uint32_t {
  read_only = 1,
  write_only = 2,
  read_write = 3,
  write_discard = 4,
};

enum class pipeline_layout_param_type : uint32_t {
  descriptor_table = 0,
  push_constants = 1,
  push_descriptors = 2,
  push_descriptors_with_ranges = 3,
  descriptor_table_with_static_samplers = 4,
  push_descriptors_with_static_samplers = 5,
};

// Pipeline states that can be changed while recording. Below 1000 the numbers follow the
// Direct3D 9 render states of the same meaning; 1000 and up are states Direct3D 9 lacks.
// Values not fixed by the host (and the names of 175, 195 and 1002) are chosen here.
enum class dynamic_state : uint32_t {
  unknown = 0,
  depth_enable = 7,
  fill_mode = 8,
  depth_write_mask = 14,
  alpha_test_enable = 15,
  source_color_blend_factor = 19,
  dest_color_blend_factor = 20,
  cull_mode = 22,
  depth_func = 23,
  alpha_reference_value = 24,
  alpha_func = 25,
  blend_enable = 27,
  stencil_enable = 52,
  front_stencil_fail_op = 53,
  front_stencil_depth_fail_op = 54,
  front_stencil_pass_op = 55,
  front_stencil_func = 56,
  front_stencil_reference_value = 57,
  front_stencil_read_mask = 58,
  front_stencil_write_mask = 59,
  multisample_enable = 161,
  sample_mask = 162,
  render_target_write_mask = 168,
  color_blend_op = 171,
  scissor_enable = 174,
  depth_bias_slope_scaled = 175,
  antialiased_line_enable = 176,
  back_stencil_fail_op = 186,
  back_stencil_depth_fail_op = 187,
  back_stencil_pass_op = 188,
  back_stencil_func = 189,
  blend_constant = 193,
  srgb_write_enable = 194,
  depth_bias = 195,
  source_alpha_blend_factor = 207,
  dest_alpha_blend_factor = 208,
  alpha_blend_op = 209,
  primitive_topology = 1000,
  front_counter_clockwise = 1001,
  depth_bias_clamp = 1002,
  depth_clip_enable = 1003,
  logic_op_enable = 1004,
  logic_op = 1005,
  back_stencil_read_mask = 1006,
  back_stencil_write_mask = 1007,
  back_stencil_reference_value = 1008,
  ray_tracing_pipeline_stack_size = 2000,
};

// Values other than triangle_list (4) chosen here, following the Direct3D topology numbers.
enum class primitive_topology : uint32_t {
  undefined = 0,
  point_list = 1,
  line_list = 2,
  line_strip = 3,
  triangle_list = 4,
  triangle_strip = 5,
  triangle_fan = 6,
  quad_list = 7,
  quad_strip = 8,
  line_list_adj = 10,
  line_strip_adj = 11,
  triangle_list_adj = 12,
  triangle_strip_adj = 13,
  // Patch lists of 1 to 32 control points are 32 + n.
  patch_list_01_cp = 33,
  patch_list_02_cp = 34,
  patch_list_03_cp = 35,
  patch_list_04_cp = 36,
  patch_list_05_cp = 37,
  patch_list_06_cp = 38,
  patch_list_07_cp = 39,
  patch_list_08_cp = 40,
  patch_list_09_cp = 41,
  patch_list_10_cp = 42,
  patch_list_11_cp = 43,
  patch_list_12_cp = 44,
  patch_list_13_cp = 45,
  patch_list_14_cp = 46,
  patch_list_15_cp = 47,
  patch_list_16_cp = 48,
  patch_list_17_cp = 49,
  patch_list_18_cp = 50,
  patch_list_19_cp = 51,
  patch_list_20_cp = 52,
  patch_list_21_cp = 53,
  patch_list_22_cp = 54,
  patch_list_23_cp = 55,
  patch_list_24_cp = 56,
  patch_list_25_cp = 57,
  patch_list_26_cp = 58,
  patch_list_27_cp = 59,
  patch_list_28_cp = 60,
  patch_list_29_cp = 61,
  patch_list_30_cp = 62,
  patch_list_31_cp = 63,
  patch_list_32_cp = 64,
};

enum class indirect_command : uint32_t {
  unknown = 0,
  draw = 1,
  draw_indexed = 2,
  dispatch = 3,
  dispatch_mesh = 4,
  dispatch_rays = 5,
};

enum class render_pass_load_op : uint32_t {
  load = 0,
  clear = 1,  // value chosen here
  discard = 2,
  no_access = 3,  // value chosen here
};

enum class render_pass_store_op : uint32_t {
  store = 0,
  discard = 1,    // value chosen here
  no_access = 2,  // value chosen here
};

// Direct3D filter numbers: bit 0 mip linear, bit 2 mag linear, bit 4 min linear, 0x55
// anisotropic, +0x80 comparison.
enum class filter_mode : uint32_t {
  min_mag_mip_point = 0x0,
  min_mag_point_mip_linear = 0x1,
  min_point_mag_linear_mip_point = 0x4,
  min_point_mag_mip_linear = 0x5,
  min_linear_mag_mip_point = 0x10,
  min_linear_mag_point_mip_linear = 0x11,
  min_mag_linear_mip_point = 0x14,
  min_mag_mip_linear = 0x15,
  anisotropic = 0x55,
  compare_min_mag_mip_point = 0x80,
  compare_min_mag_mip_linear = 0x95,
  compare_anisotropic = 0xD5,
};

// Values other than clamp (3) chosen here, following the Direct3D numbers.
enum class texture_address_mode : uint32_t {
  wrap = 1,
  mirror = 2,
  clamp = 3,
  border = 4,
  mirror_once = 5,
};

// Values other than never (0) chosen here, in the usual never..always order.
enum class compare_op : uint32_t {
  never = 0,
  less = 1,
  equal = 2,
  less_equal = 3,
  greater = 4,
  not_equal = 5,
  greater_equal = 6,
  always = 7,
};

// Values chosen here.
enum class stencil_op : uint32_t {
  keep = 0,
  zero = 1,
  replace = 2,
  increment_saturate = 3,
  decrement_saturate = 4,
  invert = 5,
  increment = 6,
  decrement = 7,
};

// Values chosen here.
enum class blend_factor : uint32_t {
  zero = 0,
  one = 1,
  source_color = 2,
  one_minus_source_color = 3,
  dest_color = 4,
  one_minus_dest_color = 5,
  source_alpha = 6,
  one_minus_source_alpha = 7,
  dest_alpha = 8,
  one_minus_dest_alpha = 9,
  constant_color = 10,
  one_minus_constant_color = 11,
  constant_alpha = 12,
  one_minus_constant_alpha = 13,
  source_alpha_saturate = 14,
  source1_color = 15,
  one_minus_source1_color = 16,
  source1_alpha = 17,
  one_minus_source1_alpha = 18,
};

// Values chosen here.
enum class blend_op : uint32_t {
  add = 0,
  subtract = 1,
  reverse_subtract = 2,
  min = 3,
  max = 4,
};

// noop is 5; the rest follow the same order (and, or and xor are C++ keywords, hence bit_*).
enum class logic_op : uint32_t {
  clear = 0,
  bit_and = 1,
  and_reverse = 2,
  copy = 3,
  and_inverted = 4,
  noop = 5,
  bit_xor = 6,
  bit_or = 7,
  nor = 8,
  equivalent = 9,
  invert = 10,
  or_reverse = 11,
  copy_inverted = 12,
  or_inverted = 13,
  nand = 14,
  set = 15,
};

// Values chosen here.
enum class fill_mode : uint32_t {
  solid = 0,
  wireframe = 1,
  point = 2,
};

// Values chosen here.
enum class cull_mode : uint32_t {
  none = 0,
  front = 1,
  back = 2,
  front_and_back = 3,
};

// Present modes of a DXGI swap-chain description (the DXGI swap-effect numbers).
enum class present_mode : uint32_t {
  discard = 0,
  sequential = 1,
  flip_sequential = 3,
  flip_discard = 4,
};

// Present flags of a DXGI swap-chain description (the DXGI swap-chain flag bits).
enum class present_flags : uint32_t {
  none = 0,
  nonprerotated = 0x1,
  allow_mode_switch = 0x2,
  gdi_compatible = 0x4,
  restricted_content = 0x8,
  restrict_shared_resource_driver = 0x10,
  display_only = 0x20,
  frame_latency_waitable_object = 0x40,
  foreground_layer = 0x80,
  fullscreen_video = 0x100,
  yuv_video = 0x200,
  hw_protected = 0x400,
  allow_tearing = 0x800,
  restricted_to_all_holographic_displays = 0x1000,
};
TALVEX_HOST_FLAG_OPERATORS(present_flags)

#undef TALVEX_HOST_FLAG_OPERATORS

}  // namespace reshade::api
