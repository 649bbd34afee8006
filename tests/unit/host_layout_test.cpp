/*
 * Holds the event names and the format helpers of the add-on API to fixed expectations. Tables pin
 * chosen ids, conversions and row sizes, and sweeps over whole ranges of ids check what must hold
 * between them, such as distinct names and equal sizes within a format family. The tests call
 * plain functions with no fixture, share no state and can run in any order.
 */
#include "host/api.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace {

using reshade::addon_event;
using reshade::addon_event_name;
using reshade::api::format;
using reshade::api::format_row_pitch;
using reshade::api::format_to_typeless;

TEST(HostEvents, IdsAndNames) {
  // Ids the simulated host dispatches on; the chosen ones must not drift.
  struct Case {
    uint32_t id;
    const char* name;
  };
  // The ids have gaps, so a name is tied to its number here and not to its place in a sequence.
  const Case cases[] = {
      {0, "init_device"},
      {6, "init_swapchain"},
      {7, "create_swapchain"},
      {9, "init_effect_runtime"},
      {10, "destroy_effect_runtime"},
      {27, "create_pipeline"},
      {30, "create_pipeline_layout"},
      {41, "bind_render_targets_and_depth_stencil"},
      {74, "present"},
      {75, "set_fullscreen_state"},
      {89, "dispatch_mesh"},
      {90, "create_device"},
  };
  for (const Case& c : cases) {
    const char* name = addon_event_name(static_cast<addon_event>(c.id));
    // Stops at the first id without a name; the number in the message tells which one.
    ASSERT_NE(name, nullptr) << c.id;
    EXPECT_STREQ(name, c.name) << c.id;
  }
  // Gaps inside the range, the number just after the last listed event, and the largest 32-bit
  // value: each must give null, not a neighbour's name or a read beyond a table.
  for (uint32_t unused : {4u, 5u, 51u, 62u, 91u, 0xFFFFFFFFu})
    EXPECT_EQ(addon_event_name(static_cast<addon_event>(unused)), nullptr) << unused;
}

TEST(HostEvents, NamesAreDistinct) {
  std::set<std::string> names;
  int events = 0;
  // The sweep runs well past the highest listed id, 90, so a newly named event below 256 changes
  // the count and this test must be updated with it.
  for (uint32_t id = 0; id < 256; ++id) {
    if (const char* name = addon_event_name(static_cast<addon_event>(id))) {
      ++events;
      names.insert(name);
    }
  }
  EXPECT_EQ(events, 54);
  // The set drops repeats. Two ids sharing one name would leave 54 events but only 53 names.
  EXPECT_EQ(names.size(), 54u);
}

TEST(HostFormats, ToTypeless) {
  // Depth formats map to the typeless colour format of the same layout, and a typeless format maps
  // to itself.
  const std::pair<format, format> cases[] = {
      {format::r8g8b8a8_unorm_srgb, format::r8g8b8a8_typeless},
      {format::r8g8b8a8_typeless, format::r8g8b8a8_typeless},
      {format::r16g16b16a16_float, format::r16g16b16a16_typeless},
      {format::d32_float, format::r32_typeless},
      {format::r32_sint, format::r32_typeless},
      {format::d32_float_s8_uint, format::r32_g8_typeless},
      {format::r32_float_x8_uint, format::r32_g8_typeless},
      {format::d24_unorm_s8_uint, format::r24_g8_typeless},
      {format::d16_unorm, format::r16_typeless},
      {format::b8g8r8a8_unorm_srgb, format::b8g8r8a8_typeless},
      {format::b8g8r8x8_unorm, format::b8g8r8x8_typeless},
      {format::bc1_unorm_srgb, format::bc1_typeless},
      {format::bc6h_sfloat, format::bc6h_typeless},
      {format::bc7_unorm, format::bc7_typeless},
      {format::b10g10r10a2_uint, format::b10g10r10a2_typeless},
      // No typeless sibling: unchanged.
      {format::r11g11b10_float, format::r11g11b10_float},
      {format::r9g9b9e5, format::r9g9b9e5},
      {format::r10g10b10a2_xr_bias, format::r10g10b10a2_xr_bias},
      {format::d24_unorm_x8_uint, format::d24_unorm_x8_uint},
      {format::unknown, format::unknown},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(format_to_typeless(in), out) << static_cast<uint32_t>(in);
}

TEST(HostFormats, FamiliesShareTexelSize) {
  // A family's members can be viewed as one another, so they must agree on the row size;
  // and the typeless member is its own family's representative.
  for (uint32_t v = 1; v <= 99; ++v) {
    const auto f = static_cast<format>(v);
    const format t = format_to_typeless(f);
    EXPECT_EQ(format_to_typeless(t), t) << v;
    // A width of 13 is no multiple of 4 or 8, so partial blocks and partial bytes are compared
    // too.
    EXPECT_EQ(format_row_pitch(f, 13), format_row_pitch(t, 13)) << v;
    // Even one pixel must take at least a byte: bits round up, and a partial block counts as a
    // whole one.
    EXPECT_NE(format_row_pitch(f, 1), 0u) << v;
  }
}

TEST(HostFormats, RowPitch) {
  struct Case {
    format f;
    uint32_t width;
    uint32_t pitch;
  };
  // Nine one-bit pixels round up to 2 bytes. Three pixels of g8r8_g8b8 need two pairs of 4 bytes
  // each, so 8. For bc1, 5 pixels span two blocks of 8 bytes, giving 16; for bc5, 9 pixels span
  // three blocks of 16, giving 48.
  const Case cases[] = {
      {format::r32g32b32a32_float, 3, 48},
      {format::r32g32b32_float, 2, 24},
      {format::r16g16b16a16_float, 1920, 15360},
      {format::r10g10b10a2_unorm, 5, 20},
      {format::b8g8r8a8_unorm_srgb, 7, 28},
      {format::r8g8_unorm, 3, 6},
      {format::b5g6r5_unorm, 3, 6},
      {format::b4g4r4a4_unorm, 2, 4},
      {format::a4b4g4r4_unorm, 2, 4},
      {format::r8_unorm, 7, 7},
      {format::r1_unorm, 9, 2},
      {format::g8r8_g8b8_unorm, 3, 8},
      // Block-compressed: bytes per row of 4x4 blocks, partial blocks count whole.
      {format::bc1_unorm, 5, 16},
      {format::bc4_snorm, 4, 8},
      {format::bc3_unorm, 1, 16},
      {format::bc5_unorm, 9, 48},
      {format::bc7_unorm_srgb, 1920, 7680},
      {format::l8a8_unorm, 3, 6},
      {format::intz, 2, 8},
      {format::unknown, 64, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(format_row_pitch(c.f, c.width), c.pitch) << static_cast<uint32_t>(c.f);
}

}  // namespace
