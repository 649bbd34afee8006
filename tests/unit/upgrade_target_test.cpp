// Upgrade targets: matching, the view-format tables and the format helpers.
#include "utils/resource/upgrade_target.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "sim/host/devices.h"
#include "sim/process/simulation.h"

namespace talvex::utils::resource {
namespace {

using reshade::api::device_api;
using reshade::api::format;
using reshade::api::resource_desc;
using reshade::api::resource_flags;
using reshade::api::resource_type;
using reshade::api::resource_usage;
using reshade::api::resource_view_desc;
using reshade::api::resource_view_type;

// Checks on plain values how an upgrade target picks the resources it applies to, which format a
// view gets in its place, which formats can be copied into one another, and how an incomplete view
// description is filled in. Texture builds the 2D descriptions the tests feed in, with a single
// mip level; a test names only the properties it cares about. The matching and view tests start
// from a default UpgradeTarget, so the defaults pinned in the first test carry the others. Only
// the last test needs simulated devices, because there the result depends on the API.
resource_desc Texture(uint32_t w, uint32_t h, format f = format::r8g8b8a8_unorm, uint16_t layers = 1,
                      uint16_t samples = 1, resource_flags flags = resource_flags::none) {
  resource_desc d{};
  d.type = resource_type::texture_2d;
  d.texture = {w, h, layers, 1, f, samples};
  d.flags = flags;
  return d;
}

TEST(UpgradeTargetTest, LayoutAndDefaultsAreTheSharedOnes) {
  const UpgradeTarget t;
  unsigned char bytes[sizeof(UpgradeTarget)];
  // The bytes are only read. They must not be turned back into a target, because the target holds
  // a map and a name that a raw copy would share with it.
  std::memcpy(bytes, &t, sizeof(t));
  // Reads through memcpy, so the offset needs no alignment and no pointer of another type is
  // formed.
  auto i32 = [&](size_t at) {
    int32_t v;
    std::memcpy(&v, bytes + at, 4);
    return v;
  };
  auto i16 = [&](size_t at) {
    int16_t v;
    std::memcpy(&v, bytes + at, 2);
    return v;
  };
  // Offsets are written as literals on purpose: moving a member still compiles everywhere but
  // fails here. In ReShade's numbering 28 is r8g8b8a8_unorm and 10 is r16g16b16a16_float.
  EXPECT_EQ(i32(0), 28);
  EXPECT_EQ(i32(4), 10);
  EXPECT_EQ(i32(8), -1);
  EXPECT_EQ(t.aspect_ratio, -2.0f);
  EXPECT_EQ(t.aspect_tolerance, 0.0001f);
  EXPECT_EQ(i16(120), -1);
  EXPECT_EQ(i16(126), -2);
  EXPECT_EQ(i16(136), -2);
  EXPECT_EQ(bytes[148], 1);
  EXPECT_EQ(t.resource_tag, -1.0f);
  EXPECT_TRUE(t.name.empty());
  EXPECT_EQ(t.view_upgrades.size(), view_upgrades_r16g16b16a16_float.size());
  // A copy is deep: changing it leaves the original's map and name.
  UpgradeTarget copy = t;
  // Too long to be stored inside the object, so a copy that merely shared the storage would show
  // up in the original.
  copy.name = "a name longer than the inline buffer";
  copy.view_upgrades = view_upgrades_r8g8b8a8_unorm;
  EXPECT_TRUE(t.name.empty());
  EXPECT_EQ(copy.name.view(), "a name longer than the inline buffer");
  EXPECT_EQ(t.view_upgrades.size(), view_upgrades_r16g16b16a16_float.size());
}

TEST(UpgradeTargetTest, MatchesItsEdgeCases) {
  // All zero, as the back buffer is before any swap chain exists. Tests that compare with the back
  // buffer must fail against it instead of matching by accident.
  const resource_desc none{};
  const resource_desc bb = Texture(1920, 1080);
  // Starts from the defaults and applies one change, so each row below states only how it differs
  // from a default target.
  auto target = [](auto change) {
    UpgradeTarget t;
    change(t);
    return t;
  };
  struct Case {
    const char* what;
    UpgradeTarget target;
    resource_desc desc;
    resource_desc back_buffer;
    bool match;
  };
  // The ratio rows depend on the default tolerance of 0.0001: 1920 / 1080 is 1.77778, about
  // 0.00008 from 1.7777, and passes, while 1920 / 1200 is 1.6 and fails. A ratio of -1 takes the
  // back buffer's own, so 960 by 540 matches 1920 by 1080. Width and height of 0 or -2 switch the
  // size test off, but min_width still applies: 63 is below 64.
  const Case cases[] = {
      {"default, back buffer size", UpgradeTarget(), Texture(1920, 1080), bb, true},
      {"default before any swap chain", UpgradeTarget(), Texture(1920, 1080), none, false},
      {"default, other size", UpgradeTarget(), Texture(1280, 720), bb, false},
      {"other format", UpgradeTarget(), Texture(1920, 1080, format::b8g8r8a8_unorm), bb, false},
      {"aspect 16:9", target([](UpgradeTarget& t) { t.aspect_ratio = 1.7777f; }), Texture(1920, 1080), none, true},
      {"aspect 16:10", target([](UpgradeTarget& t) { t.aspect_ratio = 1.7777f; }), Texture(1920, 1200), none, false},
      {"width 0 tests nothing", target([](UpgradeTarget& t) { t.width = 0, t.height = 0; }), Texture(33, 7), none, true},
      {"width -2 tests nothing", target([](UpgradeTarget& t) { t.width = -2, t.height = -2; }), Texture(33, 7), none,
       true},
      {"min width", target([](UpgradeTarget& t) { t.width = 0, t.height = 0, t.min_width = 64; }), Texture(63, 7),
       none, false},
      {"ignore size", target([](UpgradeTarget& t) { t.ignore_size = 1; }), Texture(3, 3), none, true},
      {"usage include", target([](UpgradeTarget& t) { t.ignore_size = 1, t.usage_include = resource_usage::render_target; }),
       Texture(3, 3), none, false},
      {"back buffer aspect", target([](UpgradeTarget& t) { t.aspect_ratio = -1.0f; }), Texture(960, 540), bb, true},
      {"back buffer aspect, none yet", target([](UpgradeTarget& t) { t.aspect_ratio = -1.0f; }), Texture(960, 540), none,
       false},
      // A zero height has no ratio; NaN must not pass the tolerance test.
      {"zero by zero", target([](UpgradeTarget& t) { t.aspect_ratio = 1.0f; t.aspect_tolerance = 1e9f; }), Texture(0, 0),
       none, false},
      {"zero height", target([](UpgradeTarget& t) { t.aspect_ratio = 1.0f; t.aspect_tolerance = 1e9f; }), Texture(4, 0),
       none, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.target.Matches(c.desc, c.back_buffer, resource_usage::undefined), c.match) << c.what;
  // With the size ignored, only the initial state can decide: the same texture is refused in one
  // state and accepted in the other.
  UpgradeTarget stated;
  stated.ignore_size = 1;
  stated.initial_state_equals = resource_usage::render_target;
  EXPECT_FALSE(stated.Matches(Texture(3, 3), none, resource_usage::general));
  EXPECT_TRUE(stated.Matches(Texture(3, 3), none, resource_usage::render_target));
}

TEST(UpgradeTargetTest, ViewFormatsAndCopyCompatibility) {
  UpgradeTarget ten;
  ten.view_upgrades = view_upgrades_r10g10b10a2_unorm;
  using upgrade::GetUpgradedViewFormat;
  // The result depends on usage and format together. The sRGB view becomes plain
  // r10g10b10a2_unorm, as there is no sRGB variant with ten bits.
  EXPECT_EQ(GetUpgradedViewFormat(ten, resource_usage::shader_resource_pixel, format::r8g8b8a8_unorm_srgb),
            format::r10g10b10a2_unorm);
  // No view is made for a copy, and unknown is the answer when the target has no format to offer.
  EXPECT_EQ(GetUpgradedViewFormat(ten, resource_usage::copy_dest, format::r8g8b8a8_unorm), format::unknown);
  EXPECT_EQ(GetUpgradedViewFormat(ten, resource_usage::render_target, format::r8g8b8a8_typeless),
            format::r10g10b10a2_typeless);
  // Pins the number of distinct keys, so an entry lost or added by mistake is noticed.
  EXPECT_EQ(view_upgrades_r10g10b10a2_unorm.size(), 36u);
  EXPECT_EQ(view_upgrades_r9g9b9e5.size(), 57u);
  // The shared bucket hash.
  EXPECT_EQ(ViewFormatKeyHash()({0xC0, 28}), 0xC0ull * 0x32348C9D + 28ull * 0x37DA1FB9);

  // The order of a and b counts: r32g32b32a32_uint with bc7_unorm is compatible, the reverse is
  // not.
  struct Copy {
    format a, b;
    bool compatible;
  };
  // Compressed formats pair by block size: a bc7 block has 16 bytes like one r32g32b32a32 texel, a
  // bc1 block 8 like one r32g32 texel. Equal size alone is not enough, as r8g8b8a8_unorm and
  // b8g8r8a8_unorm show.
  const Copy copies[] = {
      {format::r32g32b32a32_uint, format::bc7_unorm, true},   {format::bc7_unorm, format::r32g32b32a32_uint, false},
      {format::r8g8b8a8_unorm, format::r8g8b8a8_unorm_srgb, true}, {format::r8g8b8a8_unorm, format::b8g8r8a8_unorm, false},
      {format::r32_typeless, format::r32_g8_typeless, true},  {format::r32g32_uint, format::bc1_unorm, true},
      {format::r32_uint, format::r9g9b9e5, true},
  };
  for (const Copy& c : copies) EXPECT_EQ(AreFormatsCopyCompatible(c.a, c.b), c.compatible) << int(c.a) << " " << int(c.b);
  EXPECT_EQ(GetBitsPerChannel(format::r16g16b16a16_unorm), 0u);
  EXPECT_EQ(GetBitsPerChannel(format::r10g10b10a2_xr_bias), 10u);
  EXPECT_EQ(GetBitsPerChannel(format::r8g8b8x8_unorm_srgb), 8u);
}

TEST(UpgradeTargetTest, CompleteViewDescByResourceAndApi) {
  sim::StartProcess();
  sim::Device* d3d12 = sim::Devices::CreateDevice(device_api::d3d12);
  sim::Device* gl = sim::Devices::CreateDevice(device_api::opengl);
  const resource_view_desc open{};
  // States a format and a first level but leaves type and level count open, to show that given
  // values survive while the open ones are filled in.
  resource_view_desc given{};
  given.format = format::r8g8b8a8_unorm_srgb;
  given.texture.first_level = 2;
  const resource_desc cube = Texture(64, 64, format::r8g8b8a8_unorm, 6, 1, resource_flags::cube_compatible);
  // Everything is open, so it all comes from the resource: six layers with the cube flag give a
  // cube array, and UINT32_MAX stands for all remaining levels.
  resource_view_desc v = CompleteViewDesc(d3d12, open, resource_usage::shader_resource, cube);
  EXPECT_EQ(v.type, resource_view_type::texture_cube_array);
  EXPECT_EQ(v.texture.layer_count, 6u);
  EXPECT_EQ(v.texture.level_count, UINT32_MAX);
  EXPECT_EQ(v.format, format::r8g8b8a8_unorm);
  // An unordered access view covers a single mip level, hence a count of 1 where the shader view
  // got all of them.
  v = CompleteViewDesc(d3d12, given, resource_usage::unordered_access, cube);
  EXPECT_EQ(v.format, format::r8g8b8a8_unorm_srgb);
  EXPECT_EQ(v.texture.level_count, 1u);
  EXPECT_EQ(v.texture.first_level, 2u);
  EXPECT_EQ(CompleteViewDesc(d3d12, open, resource_usage::render_target, Texture(8, 8, format::r8g8b8a8_unorm, 1, 4)).type,
            resource_view_type::texture_2d_multisample);
  resource_desc buffer{};
  buffer.type = resource_type::buffer;
  // A buffer has no texture format, so even the one given is dropped.
  EXPECT_EQ(CompleteViewDesc(d3d12, given, resource_usage::shader_resource, buffer).format, format::unknown);
  v = CompleteViewDesc(gl, open, resource_usage::shader_resource, cube);
  // Comparing the raw bytes covers every field at once: for OpenGL the description must come back
  // untouched.
  EXPECT_EQ(std::memcmp(&v, &open, sizeof(v)), 0);
  sim::StartProcess();
}

}  // namespace
}  // namespace talvex::utils::resource
