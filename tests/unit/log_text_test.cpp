/*
 * Checks the text that the log prints for graphics enums and handles. Text sends one value through
 * its stream operator, and ExpectTexts does so for a table of raw numbers with their expected
 * names, so a test pins the numbering as well as the wording. Numbers in gaps and past the ends
 * are in the tables too and must give the fallback. That fallback is "unknown", except for
 * resource usage, where it is "undefined". The tests share no state and can run in any order.
 */
#include "frame/log_text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace {

using namespace reshade::api;

// Found through argument-dependent lookup, as in the module's own log lines.
template <typename T>
std::string Text(T value) {
  // A new stream for each value, so no text or format flag of an earlier one can leak into it.
  std::ostringstream os;
  os << value;
  return os.str();
}

struct Case {
  uint32_t value;
  std::string_view text;
};

// E appears in no argument, so each caller has to name it. EXPECT_EQ does not stop the loop: after
// one wrong name the remaining rows are still checked, and the message gives the failing value in
// hexadecimal.
template <typename E>
void ExpectTexts(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(Text(static_cast<E>(c.value)), c.text) << "value 0x" << std::hex << c.value;
  }
}

// Takes number and text from the same token, so the expected name cannot differ from the
// enumerator. For example NAMED(DXGI_FORMAT_AYUV) becomes {100, "DXGI_FORMAT_AYUV"}.
#define NAMED(e) (Case{static_cast<uint32_t>(e), #e})

// The numbering has holes: 115 is followed by 130, and 132 by 189. The unknown rows lie in these
// holes or past them; 191 has no name here, though the format test below has one for it.
TEST(LogText, DxgiFormat) {
  ExpectTexts<DXGI_FORMAT>({
      NAMED(DXGI_FORMAT_UNKNOWN),
      NAMED(DXGI_FORMAT_R32G32B32A32_TYPELESS),
      NAMED(DXGI_FORMAT_R32G8X24_TYPELESS),
      NAMED(DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS),
      NAMED(DXGI_FORMAT_R8G8B8A8_UNORM),
      NAMED(DXGI_FORMAT_D24_UNORM_S8_UINT),
      NAMED(DXGI_FORMAT_R9G9B9E5_SHAREDEXP),
      NAMED(DXGI_FORMAT_R10G10B10_XR_BIAS_A2_UNORM),
      NAMED(DXGI_FORMAT_BC6H_UF16),
      NAMED(DXGI_FORMAT_BC7_UNORM_SRGB),
      NAMED(DXGI_FORMAT_AYUV),
      NAMED(DXGI_FORMAT_420_OPAQUE),
      NAMED(DXGI_FORMAT_B4G4R4A4_UNORM),
      NAMED(DXGI_FORMAT_P208),
      NAMED(DXGI_FORMAT_V208),
      NAMED(DXGI_FORMAT_V408),
      NAMED(DXGI_FORMAT_SAMPLER_FEEDBACK_MIN_MIP_OPAQUE),
      NAMED(DXGI_FORMAT_SAMPLER_FEEDBACK_MIP_REGION_USED_OPAQUE),
      NAMED(DXGI_FORMAT_FORCE_UINT),
      {116, "unknown"},
      {129, "unknown"},
      {133, "unknown"},
      {188, "unknown"},
      {191, "unknown"},
      {0xFFFFFFFE, "unknown"},
  });
  for (uint32_t v = 116; v <= 129; ++v) EXPECT_EQ(Text(static_cast<DXGI_FORMAT>(v)), "unknown") << v;
}

// Above 99 this enum goes its own way: 100 is unknown here, while DXGI has AYUV there. The large
// values are compared whole, so 0x3030384D, one above l8_unorm, falls back to unknown.
TEST(LogText, Format) {
  ExpectTexts<format>({
      {0, "unknown"},
      {1, "r32g32b32a32_typeless"},
      {19, "r32_g8_typeless"},
      {21, "r32_float_x8_uint"},
      {28, "r8g8b8a8_unorm"},
      {67, "r9g9b9e5"},
      {89, "r10g10b10a2_xr_bias"},
      {95, "bc6h_ufloat"},
      {99, "bc7_unorm_srgb"},
      {100, "unknown"},
      {114, "unknown"},
      {115, "b4g4r4a4_unorm"},
      {116, "unknown"},
      {190, "unknown"},
      {191, "a4b4g4r4_unorm"},
      {192, "unknown"},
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
      {0x3030384D, "unknown"},
      {0xFFFFFFFF, "unknown"},
  });
}

// The host's names for 1 to 99 are DXGI's in lower case except where the host renames; the two
// tables are written independently, so this catches a slip or a shift in either.
TEST(LogText, FormatNamesFollowDxgiNumbering) {
  // Left out of the comparison below but not untested: 19, 21, 67, 89 and 95 are in the test
  // above, the other six in this table.
  const std::set<uint32_t> renamed = {19, 20, 21, 22, 44, 46, 47, 67, 89, 95, 96};
  ExpectTexts<format>({
      {20, "d32_float_s8_uint"},
      {22, "x32_float_g8_uint"},
      {44, "r24_g8_typeless"},
      {46, "r24_unorm_x8_uint"},
      {47, "x24_unorm_g8_uint"},
      {96, "bc6h_sfloat"},
  });
  for (uint32_t v = 1; v <= 99; ++v) {
    if (renamed.count(v) != 0) continue;
    // Drops the 12 characters of the prefix: 28 gives R8G8B8A8_UNORM, which becomes
    // r8g8b8a8_unorm. An "unknown" is shorter than the prefix, so substr would throw and fail the
    // test.
    std::string dxgi = Text(static_cast<DXGI_FORMAT>(v)).substr(std::string_view("DXGI_FORMAT_").size());
    // The cast keeps a negative char away from tolower, for which that is undefined behaviour.
    for (char& c : dxgi) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(Text(static_cast<format>(v)), dxgi) << v;
  }
}

TEST(LogText, ColorSpace) {
  ExpectTexts<color_space>({
      {0, "unknown"},
      {1, "srgb_nonlinear"},
      {2, "extended_srgb_linear"},
      {3, "hdr10_st2084"},
      {4, "hdr10_hlg"},
      {5, "unknown"},
  });
}

TEST(LogText, DescriptorType) {
  ExpectTexts<descriptor_type>({
      {0, "sampler"},
      {1, "sampler_with_resource_view"},
      {2, "texture_shader_resource_view"},
      {3, "texture_unordered_access_view"},
      {4, "buffer_shader_resource_view"},
      {5, "buffer_unordered_access_view"},
      {6, "constant_buffer"},
      {7, "shader_storage_buffer"},
      {8, "unknown"},
      {9, "unknown"},
      {10, "acceleration_structure"},
      {11, "unknown"},
  });
}

// The whole value counts, not its leading digits: 0x9100 is not taken for d3d9.
TEST(LogText, DeviceApi) {
  ExpectTexts<device_api>({
      {0x9000, "d3d9"},
      {0xA000, "d3d10"},
      {0xB000, "d3d11"},
      {0xC000, "d3d12"},
      {0x10000, "opengl"},
      {0x20000, "vulkan"},
      {0, "unknown"},
      {0x9100, "unknown"},
      {0x30000, "unknown"},
  });
}

// Some names stand for a fixed union of bits: 0x7FE is all of 0x2 to 0x400, and 0x8F8 is the five
// shader bits 0x8 to 0x80 plus compute at 0x800. One extra bit, as in 0x7FF, already gives
// unknown.
TEST(LogText, PipelineStage) {
  ExpectTexts<pipeline_stage>({
      {0x2, "input_assembler"},
      {0x4, "stream_output"},
      {0x8, "vertex_shader"},
      {0x10, "hull_shader"},
      {0x20, "domain_shader"},
      {0x40, "geometry_shader"},
      {0x80, "pixel_shader"},
      {0x100, "rasterizer"},
      {0x200, "depth_stencil"},
      {0x400, "output_merger"},
      {0x7FE, "all_graphics"},
      {0x800, "compute_shader"},
      {0x8F8, "all_shader_stages"},
      {0x80000, "amplification_shader"},
      {0x100000, "mesh_shader"},
      {0x200000, "all_ray_tracing"},
      {0x7FFFFFFF, "all"},
      // Combinations are never split into names.
      {0x88, "unknown"},
      {0x0, "unknown"},
      {0x1, "unknown"},
      {0x7FF, "unknown"},
      {0xFFFFFFFF, "unknown"},
  });
}

TEST(LogText, PipelineSubobjectType) {
  ExpectTexts<pipeline_subobject_type>({
      {0, "unknown"},
      {1, "vertex_shader"},
      {2, "hull_shader"},
      {3, "domain_shader"},
      {4, "geometry_shader"},
      {5, "pixel_shader"},
      {6, "compute_shader"},
      {7, "input_layout"},
      {8, "stream_output_state"},
      {9, "blend_state"},
      {10, "rasterizer_state"},
      {11, "depth_stencil_state"},
      {12, "primitive_topology"},
      {13, "depth_stencil_format"},
      {14, "render_target_formats"},
      {15, "sample_mask"},
      {16, "sample_count"},
      {17, "viewport_count"},
      {18, "dynamic_pipeline_states"},
      {19, "max_vertex_count"},
      {20, "amplification_shader"},
      {21, "mesh_shader"},
      {22, "raygen_shader"},
      {23, "any_hit_shader"},
      {24, "closest_hit_shader"},
      {25, "miss_shader"},
      {26, "intersection_shader"},
      {27, "callable_shader"},
      {28, "libraries"},
      {29, "shader_groups"},
      {30, "max_payload_size"},
      {31, "max_attribute_size"},
      {32, "max_recursion_depth"},
      {33, "flags"},
      {34, "unknown"},
  });
}

TEST(LogText, ResourceType) {
  ExpectTexts<resource_type>({
      {0, "unknown"},
      {1, "buffer"},
      {2, "texture_1d"},
      {3, "texture_2d"},
      {4, "texture_3d"},
      {5, "surface"},
      {6, "unknown"},
  });
}

// Depth-stencil and shader resource each have two bits, and either one or both print the same
// name. Listed unions need all their bits: 0x80000804 is present, but without 0x4 it is undefined.
TEST(LogText, ResourceUsage) {
  ExpectTexts<resource_usage>({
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
      // The fallback here is "undefined", for 0 and for unlisted combinations alike.
      {0x0, "undefined"},
      {0x44, "undefined"},
      {0x3, "undefined"},
      {0x80000800, "undefined"},
      {0xFFFFFFFF, "undefined"},
  });
}

TEST(LogText, ResourceViewType) {
  ExpectTexts<resource_view_type>({
      {0, "unknown"},
      {1, "buffer"},
      {2, "texture_1d"},
      {3, "texture_1d_array"},
      {4, "texture_2d"},
      {5, "texture_2d_array"},
      {6, "texture_2d_multisample"},
      {7, "texture_2d_multisample_array"},
      {8, "texture_3d"},
      {9, "texture_cube"},
      {10, "texture_cube_array"},
      {11, "acceleration_structure"},
      {12, "unknown"},
  });
}

// Each operator must return the stream and leave its number format alone, or 42 would not come out
// as decimal.
TEST(LogText, PrintersChainOnOneStream) {
  std::ostringstream os;
  os << format::r8g8b8a8_unorm << ' ' << DXGI_FORMAT_R8G8B8A8_UNORM << ' ' << resource_usage::present << ' '
     << 42;
  EXPECT_EQ(os.str(), "r8g8b8a8_unorm DXGI_FORMAT_R8G8B8A8_UNORM present 42");
}

// The digits are lower case and padded with zeros to 16, so handles in log lines have a fixed
// width.
TEST(LogText, PrintHandle) {
  // Case holds 32 bits, too few for a handle.
  struct HandleCase {
    uint64_t value;
    std::string_view text;
  };
  const HandleCase cases[] = {
      {0, "0x0000000000000000"},
      {0xABCDEF, "0x0000000000abcdef"},
      {0x0123456789ABCDEFull, "0x0123456789abcdef"},
      {0xFFFFFFFFFFFFFFFFull, "0xffffffffffffffff"},
  };
  for (const HandleCase& c : cases) EXPECT_EQ(talvex::PrintHandle(c.value), c.text);
}

}  // namespace
