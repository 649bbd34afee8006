/*
 * Turns DXGI and host enum values into readable names for log lines, and handles into fixed-width
 * hex. An enum printer converts its value to an unsigned 32-bit number, looks it up in a constant
 * table and streams the name or a fallback word. Dense enums index an array directly, while sparse
 * ones use binary search over a table whose order is checked at compile time; the two format
 * printers combine both. The tables are constant and nothing is cached, so the printers share no
 * mutable state.
 */
#include "frame/log_text.h"

#include <algorithm>
#include <iomanip>
#include <iterator>
#include <sstream>

namespace {

// Exact values only: a sorted table for sparse values, an array indexed by value for dense
// ones. A missing entry (or a null one) means the printer's fallback.
struct Named {
  // Compared as a whole number, so a combination of flags matches only if that exact combination
  // has its own entry.
  uint32_t value;
  const char* text;
};

// Evaluated in static_asserts, so a misplaced table entry stops the build instead of making Find
// miss names at run time. Equal neighbours still pass, and Find would then return the first of
// them.
template <size_t N>
constexpr bool IsSorted(const Named (&table)[N]) {
  return std::is_sorted(std::begin(table), std::end(table),
                        [](const Named& a, const Named& b) { return a.value < b.value; });
}

// Needs a table in ascending order of value; each table searched here has an IsSorted assertion
// beside it.
template <size_t N>
const char* Find(const Named (&table)[N], uint32_t value) {
  const Named* it = std::lower_bound(std::begin(table), std::end(table), value,
                                     [](const Named& entry, uint32_t v) { return entry.value < v; });
  // lower_bound gives the first entry not below the value, which may be a different one: 133 in
  // kDxgiSparse lands on 189 and yields null. The end test must come first, because a value above
  // the last entry, such as 0x30000 in kDeviceApi, leaves nothing to dereference.
  return it != std::end(table) && it->value == value ? it->text : nullptr;
}

// Null comes back both for a value past the end and for a gap entry inside the array, so callers
// treat the two alike.
template <size_t N>
const char* At(const char* const (&names)[N], uint32_t value) {
  return value < N ? names[value] : nullptr;
}

// The unsigned result lets one upper-bound test cover negative enum values as well: -1 becomes
// 0xFFFFFFFF and falls outside the dense arrays.
template <typename E>
uint32_t Raw(E value) {
  return static_cast<uint32_t>(value);
}

// Replaces a null name before it reaches the stream, since inserting a null `const char*` is
// undefined behaviour.
std::ostream& Write(std::ostream& os, const char* text, const char* fallback) {
  return os << (text != nullptr ? text : fallback);
}

constexpr const char* kUnknown = "unknown";

// DXGI enumerator names without their "DXGI_FORMAT_" prefix, 0 to 115 by value.
constexpr const char* kDxgiDense[] = {
    "UNKNOWN",  // 0
    "R32G32B32A32_TYPELESS",
    "R32G32B32A32_FLOAT",
    "R32G32B32A32_UINT",
    "R32G32B32A32_SINT",
    "R32G32B32_TYPELESS",
    "R32G32B32_FLOAT",
    "R32G32B32_UINT",
    "R32G32B32_SINT",
    "R16G16B16A16_TYPELESS",
    "R16G16B16A16_FLOAT",  // 10
    "R16G16B16A16_UNORM",
    "R16G16B16A16_UINT",
    "R16G16B16A16_SNORM",
    "R16G16B16A16_SINT",
    "R32G32_TYPELESS",
    "R32G32_FLOAT",
    "R32G32_UINT",
    "R32G32_SINT",
    "R32G8X24_TYPELESS",
    "D32_FLOAT_S8X24_UINT",  // 20
    "R32_FLOAT_X8X24_TYPELESS",
    "X32_TYPELESS_G8X24_UINT",
    "R10G10B10A2_TYPELESS",
    "R10G10B10A2_UNORM",
    "R10G10B10A2_UINT",
    "R11G11B10_FLOAT",
    "R8G8B8A8_TYPELESS",
    "R8G8B8A8_UNORM",
    "R8G8B8A8_UNORM_SRGB",
    "R8G8B8A8_UINT",  // 30
    "R8G8B8A8_SNORM",
    "R8G8B8A8_SINT",
    "R16G16_TYPELESS",
    "R16G16_FLOAT",
    "R16G16_UNORM",
    "R16G16_UINT",
    "R16G16_SNORM",
    "R16G16_SINT",
    "R32_TYPELESS",
    "D32_FLOAT",  // 40
    "R32_FLOAT",
    "R32_UINT",
    "R32_SINT",
    "R24G8_TYPELESS",
    "D24_UNORM_S8_UINT",
    "R24_UNORM_X8_TYPELESS",
    "X24_TYPELESS_G8_UINT",
    "R8G8_TYPELESS",
    "R8G8_UNORM",
    "R8G8_UINT",  // 50
    "R8G8_SNORM",
    "R8G8_SINT",
    "R16_TYPELESS",
    "R16_FLOAT",
    "D16_UNORM",
    "R16_UNORM",
    "R16_UINT",
    "R16_SNORM",
    "R16_SINT",
    "R8_TYPELESS",  // 60
    "R8_UNORM",
    "R8_UINT",
    "R8_SNORM",
    "R8_SINT",
    "A8_UNORM",
    "R1_UNORM",
    "R9G9B9E5_SHAREDEXP",
    "R8G8_B8G8_UNORM",
    "G8R8_G8B8_UNORM",
    "BC1_TYPELESS",  // 70
    "BC1_UNORM",
    "BC1_UNORM_SRGB",
    "BC2_TYPELESS",
    "BC2_UNORM",
    "BC2_UNORM_SRGB",
    "BC3_TYPELESS",
    "BC3_UNORM",
    "BC3_UNORM_SRGB",
    "BC4_TYPELESS",
    "BC4_UNORM",  // 80
    "BC4_SNORM",
    "BC5_TYPELESS",
    "BC5_UNORM",
    "BC5_SNORM",
    "B5G6R5_UNORM",
    "B5G5R5A1_UNORM",
    "B8G8R8A8_UNORM",
    "B8G8R8X8_UNORM",
    "R10G10B10_XR_BIAS_A2_UNORM",
    "B8G8R8A8_TYPELESS",  // 90
    "B8G8R8A8_UNORM_SRGB",
    "B8G8R8X8_TYPELESS",
    "B8G8R8X8_UNORM_SRGB",
    "BC6H_TYPELESS",
    "BC6H_UF16",
    "BC6H_SF16",
    "BC7_TYPELESS",
    "BC7_UNORM",
    "BC7_UNORM_SRGB",
    "AYUV",  // 100
    "Y410",
    "Y416",
    "NV12",
    "P010",
    "P016",
    "420_OPAQUE",
    "YUY2",
    "Y210",
    "Y216",
    "NV11",  // 110
    "AI44",
    "IA44",
    "P8",
    "A8P8",
    "B4G4R4A4_UNORM",
};
// Position is the key here, so a dropped or doubled line would shift the names after it. The count
// 116 covers 0 to 115 inclusive and catches such a slip, but not two names swapped; when editing,
// check against the numbered markers.
static_assert(std::size(kDxgiDense) == 116);

constexpr Named kDxgiSparse[] = {
    {130, "P208"},
    {131, "V208"},
    {132, "V408"},
    {189, "SAMPLER_FEEDBACK_MIN_MIP_OPAQUE"},
    {190, "SAMPLER_FEEDBACK_MIP_REGION_USED_OPAQUE"},
    {0xFFFFFFFF, "FORCE_UINT"},
};
static_assert(IsSorted(kDxgiSparse));

// The host's names for the formats that share DXGI's numbers, 1 to 99 by value; 0 has none.
constexpr const char* kFormatDense[] = {
    nullptr,
    "r32g32b32a32_typeless",  // 1
    "r32g32b32a32_float",
    "r32g32b32a32_uint",
    "r32g32b32a32_sint",
    "r32g32b32_typeless",
    "r32g32b32_float",
    "r32g32b32_uint",
    "r32g32b32_sint",
    "r16g16b16a16_typeless",
    "r16g16b16a16_float",  // 10
    "r16g16b16a16_unorm",
    "r16g16b16a16_uint",
    "r16g16b16a16_snorm",
    "r16g16b16a16_sint",
    "r32g32_typeless",
    "r32g32_float",
    "r32g32_uint",
    "r32g32_sint",
    "r32_g8_typeless",
    "d32_float_s8_uint",  // 20
    "r32_float_x8_uint",
    "x32_float_g8_uint",
    "r10g10b10a2_typeless",
    "r10g10b10a2_unorm",
    "r10g10b10a2_uint",
    "r11g11b10_float",
    "r8g8b8a8_typeless",
    "r8g8b8a8_unorm",
    "r8g8b8a8_unorm_srgb",
    "r8g8b8a8_uint",  // 30
    "r8g8b8a8_snorm",
    "r8g8b8a8_sint",
    "r16g16_typeless",
    "r16g16_float",
    "r16g16_unorm",
    "r16g16_uint",
    "r16g16_snorm",
    "r16g16_sint",
    "r32_typeless",
    "d32_float",  // 40
    "r32_float",
    "r32_uint",
    "r32_sint",
    "r24_g8_typeless",
    "d24_unorm_s8_uint",
    "r24_unorm_x8_uint",
    "x24_unorm_g8_uint",
    "r8g8_typeless",
    "r8g8_unorm",
    "r8g8_uint",  // 50
    "r8g8_snorm",
    "r8g8_sint",
    "r16_typeless",
    "r16_float",
    "d16_unorm",
    "r16_unorm",
    "r16_uint",
    "r16_snorm",
    "r16_sint",
    "r8_typeless",  // 60
    "r8_unorm",
    "r8_uint",
    "r8_snorm",
    "r8_sint",
    "a8_unorm",
    "r1_unorm",
    "r9g9b9e5",
    "r8g8_b8g8_unorm",
    "g8r8_g8b8_unorm",
    "bc1_typeless",  // 70
    "bc1_unorm",
    "bc1_unorm_srgb",
    "bc2_typeless",
    "bc2_unorm",
    "bc2_unorm_srgb",
    "bc3_typeless",
    "bc3_unorm",
    "bc3_unorm_srgb",
    "bc4_typeless",
    "bc4_unorm",  // 80
    "bc4_snorm",
    "bc5_typeless",
    "bc5_unorm",
    "bc5_snorm",
    "b5g6r5_unorm",
    "b5g5r5a1_unorm",
    "b8g8r8a8_unorm",
    "b8g8r8x8_unorm",
    "r10g10b10a2_xr_bias",
    "b8g8r8a8_typeless",  // 90
    "b8g8r8a8_unorm_srgb",
    "b8g8r8x8_typeless",
    "b8g8r8x8_unorm_srgb",
    "bc6h_typeless",
    "bc6h_ufloat",
    "bc6h_sfloat",
    "bc7_typeless",
    "bc7_unorm",
    "bc7_unorm_srgb",
};
// 100 entries cover 0 to 99, the null at 0 included. Higher values go to kFormatSparse, so 103 is
// unnamed for the host's format although the DXGI table has a name for it.
static_assert(std::size(kFormatDense) == 100);

// The rest: two more DXGI numbers and the tagged formats (four-character codes).
constexpr Named kFormatSparse[] = {
    {115, "b4g4r4a4_unorm"},
    {191, "a4b4g4r4_unorm"},
    {0x3030384C, "l8_unorm"},
    {0x30303853, "s8_uint"},
    {0x3036314C, "l16_unorm"},
    {0x3038414C, "l8a8_unorm"},
    {0x3631414C, "l16a16_unorm"},
    {0x38343244, "d24_unorm_x8_uint"},
    {0x38363144, "d16_unorm_s8_uint"},
    {0x42475330, "b10g10r10a2_typeless"},
    {0x42475331, "b10g10r10a2_unorm"},
    {0x42475332, "b10g10r10a2_uint"},
    {0x424757B5, "b5g5r5x1_unorm"},
    {0x424757B9, "r8g8b8x8_unorm"},
    {0x424757BA, "r8g8b8x8_unorm_srgb"},
    {0x5A544E49, "intz"},
};
// The order is that of the full 32-bit number, not of the names: 0x3030384C must stand before
// 0x30303853. A new format has to be inserted at its numeric place.
static_assert(IsSorted(kFormatSparse));

// The null holds index 0 so that srgb_nonlinear stays at 1; 0 and values from 5 up print the
// fallback.
constexpr const char* kColorSpace[] = {
    nullptr, "srgb_nonlinear", "extended_srgb_linear", "hdr10_st2084", "hdr10_hlg",
};

// The two nulls fill 8 and 9, which have no name, and keep acceleration_structure at index 10.
// Removing them would give 8 that name and leave 10 out of range.
constexpr const char* kDescriptorType[] = {
    "sampler",
    "sampler_with_resource_view",
    "texture_shader_resource_view",
    "texture_unordered_access_view",
    "buffer_shader_resource_view",
    "buffer_unordered_access_view",
    "constant_buffer",
    "shader_storage_buffer",
    nullptr,
    nullptr,
    "acceleration_structure",
};

// The values lie too far apart for an array. Only exact matches count: 0xB000 prints d3d11, while
// 0xB100 is not rounded down to it.
constexpr Named kDeviceApi[] = {
    {0x9000, "d3d9"},  {0xA000, "d3d10"},   {0xB000, "d3d11"},
    {0xC000, "d3d12"}, {0x10000, "opengl"}, {0x20000, "vulkan"},
};
static_assert(IsSorted(kDeviceApi));

// Single stages and the named groups; other combinations stay unnamed.
constexpr Named kPipelineStage[] = {
    {0x2, "input_assembler"},     {0x4, "stream_output"},
    {0x8, "vertex_shader"},       {0x10, "hull_shader"},
    {0x20, "domain_shader"},      {0x40, "geometry_shader"},
    {0x80, "pixel_shader"},       {0x100, "rasterizer"},
    {0x200, "depth_stencil"},     {0x400, "output_merger"},
    {0x7FE, "all_graphics"},      {0x800, "compute_shader"},
    {0x8F8, "all_shader_stages"}, {0x80000, "amplification_shader"},
    {0x100000, "mesh_shader"},    {0x200000, "all_ray_tracing"},
    {0x7FFFFFFF, "all"},
};
// Group masks are sorted by number among the single stages. all_graphics is 0x7FE, the sum of the
// bits 0x2 to 0x400, and so precedes compute_shader at 0x800; all_shader_stages is 0xF8 for vertex
// to pixel plus 0x800, giving 0x8F8, and follows it. A mask such as 0x88, vertex with pixel, has
// no entry and is not split into its parts.
static_assert(IsSorted(kPipelineStage));

constexpr const char* kPipelineSubobjectType[] = {
    nullptr,
    "vertex_shader",
    "hull_shader",
    "domain_shader",
    "geometry_shader",
    "pixel_shader",
    "compute_shader",
    "input_layout",
    "stream_output_state",
    "blend_state",
    "rasterizer_state",  // 10
    "depth_stencil_state",
    "primitive_topology",
    "depth_stencil_format",
    "render_target_formats",
    "sample_mask",
    "sample_count",
    "viewport_count",
    "dynamic_pipeline_states",
    "max_vertex_count",
    "amplification_shader",  // 20
    "mesh_shader",
    "raygen_shader",
    "any_hit_shader",
    "closest_hit_shader",
    "miss_shader",
    "intersection_shader",
    "callable_shader",
    "libraries",
    "shader_groups",
    "max_payload_size",  // 30
    "max_attribute_size",
    "max_recursion_depth",
    "flags",
};
// The indices run from 0, the null, to 33, flags. An entry added or lost in the middle would
// rename the later ones, and this count makes the build fail first.
static_assert(std::size(kPipelineSubobjectType) == 34);

// Index 0 has no name, so the names start at 1 with buffer and end at 5 with surface.
constexpr const char* kResourceType[] = {
    nullptr, "buffer", "texture_1d", "texture_2d", "texture_3d", "surface",
};

// Single usages, plus the read/write pairs and the few combinations the host names.
constexpr Named kResourceUsage[] = {
    {0x1, "vertex_buffer"},
    {0x2, "index_buffer"},
    {0x4, "render_target"},
    {0x8, "unordered_access"},
    {0x10, "depth_stencil"},
    {0x20, "depth_stencil"},
    {0x30, "depth_stencil"},
    {0x40, "shader_resource"},
    {0x80, "shader_resource"},
    {0xC0, "shader_resource"},
    {0x100, "stream_output"},
    {0x200, "indirect_argument"},
    {0x400, "copy_dest"},
    {0x800, "copy_source"},
    {0xAC3, "cpu_access"},
    {0x1000, "resolve_dest"},
    {0x2000, "resolve_source"},
    {0x8000, "constant_buffer"},
    {0x400000, "acceleration_structure"},
    {0x80000000, "general"},
    {0x80000804, "present"},
};
// Several keys can share a name: 0x10, 0x20 and their union 0x30 all give depth_stencil. Other
// unions need an entry of their own, such as 0x80000804, which is 0x80000000 with 0x800 and 0x4
// and prints present, not general.
static_assert(IsSorted(kResourceUsage));

// Indexed by value like the other dense arrays, from buffer at 1 to acceleration_structure at 11;
// a new name belongs at the index equal to its enum value.
constexpr const char* kResourceViewType[] = {
    nullptr,
    "buffer",
    "texture_1d",
    "texture_1d_array",
    "texture_2d",
    "texture_2d_array",
    "texture_2d_multisample",
    "texture_2d_multisample_array",
    "texture_3d",
    "texture_cube",
    "texture_cube_array",
    "acceleration_structure",
};

}  // namespace

// Declared in the global namespace, where DXGI_FORMAT lives, so that argument-dependent lookup
// finds it from Log's stream operator. Otherwise this unscoped enum would convert to an integer
// and print as a number.
std::ostream& operator<<(std::ostream& os, DXGI_FORMAT value) {
  const uint32_t v = Raw(value);
  // The range test picks the table: 10 reads R16G16B16A16_FLOAT straight from the array, 130 is
  // searched for and gives P208, and 120 is in neither, leaving null.
  const char* name = v < std::size(kDxgiDense) ? kDxgiDense[v] : Find(kDxgiSparse, v);
  // Leaves before the prefix is written, so an unlisted value prints plain "unknown", whereas
  // value 0 prints DXGI_FORMAT_UNKNOWN.
  if (name == nullptr) return os << kUnknown;
  return os << "DXGI_FORMAT_" << name;
}

namespace reshade::api {

// This and the printers below stand in the enums' own namespace, so argument-dependent lookup
// finds them from code in other namespaces.
std::ostream& operator<<(std::ostream& os, format value) {
  const uint32_t v = Raw(value);
  // Below 100 the array's answer is final, even when null: format 0 prints the fallback and is not
  // looked up in the sparse table.
  return Write(os, v < std::size(kFormatDense) ? kFormatDense[v] : Find(kFormatSparse, v), kUnknown);
}

std::ostream& operator<<(std::ostream& os, color_space value) {
  return Write(os, At(kColorSpace, Raw(value)), kUnknown);
}

std::ostream& operator<<(std::ostream& os, descriptor_type value) {
  return Write(os, At(kDescriptorType, Raw(value)), kUnknown);
}

std::ostream& operator<<(std::ostream& os, device_api value) {
  return Write(os, Find(kDeviceApi, Raw(value)), kUnknown);
}

std::ostream& operator<<(std::ostream& os, pipeline_stage value) {
  return Write(os, Find(kPipelineStage, Raw(value)), kUnknown);
}

std::ostream& operator<<(std::ostream& os, pipeline_subobject_type value) {
  return Write(os, At(kPipelineSubobjectType, Raw(value)), kUnknown);
}

std::ostream& operator<<(std::ostream& os, resource_type value) {
  return Write(os, At(kResourceType, Raw(value)), kUnknown);
}

std::ostream& operator<<(std::ostream& os, resource_usage value) {
  // The fallback differs from the other printers. Zero has no table entry and prints "undefined",
  // and so does an unlisted combination such as 0x404, so the text alone does not show that the
  // value was zero.
  return Write(os, Find(kResourceUsage, Raw(value)), "undefined");
}

std::ostream& operator<<(std::ostream& os, resource_view_type value) {
  return Write(os, At(kResourceViewType, Raw(value)), kUnknown);
}

}  // namespace reshade::api

namespace talvex {

// Formats in a stream of its own, so the hex mode and fill character do not carry over into the
// caller's log line.
std::string PrintHandle(uint64_t value) {
  std::ostringstream os;
  // The width applies only to the next insertion, so it must come after "0x" and directly before
  // the value. 16 digits fit a full 64-bit handle: 0x1F becomes 0x000000000000001f.
  os << "0x" << std::hex << std::setw(16) << std::setfill('0') << value << std::dec;
  return os.str();
}

}  // namespace talvex
