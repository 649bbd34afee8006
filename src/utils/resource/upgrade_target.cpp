/*
 * Decides whether a resource fits an upgrade target, maps view formats for upgraded resources and
 * answers questions about copy and view compatibility. Five tables keyed by usage and format are
 * built together on first use. The constructor gives each new target the r16g16b16a16_float table
 * as its map, and GetUpgradedViewFormat searches the target's own map, not the shared tables.
 * Matches depends on nothing but the target and its arguments, so the caller must supply the
 * recorded back buffer. Apart from the tables, no function here keeps state between calls.
 */
#include "utils/resource/upgrade_target.h"

#include <cmath>
#include <initializer_list>

namespace talvex::utils::resource {

using reshade::api::format;
using reshade::api::resource_desc;
using reshade::api::resource_type;
using reshade::api::resource_usage;
using reshade::api::resource_view_desc;
using reshade::api::resource_view_type;

namespace {

// The order matters to GetUpgradedViewFormat, which tries these classes from first to last when a
// view combines several usages.
constexpr resource_usage kUsageClasses[] = {resource_usage::shader_resource, resource_usage::unordered_access,
                                            resource_usage::render_target};

// One table: every listed source format, under each usage class, maps to `to`.
struct TableRow {
  // An initializer_list does not own its elements, so a row must not be kept beyond the BuildTable
  // call it is written in.
  std::initializer_list<format> from;
  format to;
};

// Each source format yields three entries, one per usage class. The r10g10b10a2_unorm table lists
// two typeless and ten typed formats, which gives 36 entries.
ViewFormatMap BuildTable(std::initializer_list<TableRow> rows) {
  ViewFormatMap map;
  for (const TableRow& row : rows)
    for (format f : row.from)
      for (resource_usage u : kUsageClasses)
        map.try_emplace({static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(f)}, row.to);
  return map;
}

// The twelve source formats of the 10-bit and 11-bit tables.
#define TALVEX_EIGHT_AND_TEN_BIT_UNORM                                                                 \
  format::r10g10b10a2_unorm, format::b10g10r10a2_unorm, format::r8g8b8a8_unorm, format::r8g8b8x8_unorm, \
      format::b8g8r8a8_unorm, format::r8g8b8a8_unorm_srgb, format::r8g8b8x8_unorm_srgb,                 \
      format::b8g8r8a8_unorm_srgb, format::b8g8r8x8_unorm, format::b8g8r8x8_unorm_srgb

// A wanted size of -1 means the back buffer's size and fails until one is recorded, a positive
// value must be equal, and 0 or any other negative value accepts everything.
bool IsTextureDimensionOk(std::int16_t wanted, std::uint32_t actual, std::uint32_t back_buffer,
                          const resource_desc& bb) {
  if (wanted == -1) return bb.type != resource_type::unknown && actual == back_buffer;
  if (wanted > 0) return actual == static_cast<std::uint32_t>(wanted);
  return true;
}

// A negative minimum means no limit. The sign is tested before the cast because -2 would become
// 4294967294 as unsigned and reject every resource.
bool MinimumsHold(const UpgradeTarget& t, const resource_desc& d) {
  if (t.min_height >= 0 && d.texture.height < static_cast<std::uint32_t>(t.min_height)) return false;
  if (t.min_width >= 0 && d.texture.width < static_cast<std::uint32_t>(t.min_width)) return false;
  if (t.min_depth_or_layers >= 0 &&
      d.texture.depth_or_layers < static_cast<std::uint32_t>(t.min_depth_or_layers))
    return false;
  return true;
}

bool HasAny(resource_usage value, resource_usage bits) { return (value & bits) != resource_usage::undefined; }

// Built on first use, so that targets constructed by other static initialisers find them.
struct Tables {
  ViewFormatMap r10g10b10a2_unorm;
  ViewFormatMap r11g11b10_float;
  ViewFormatMap r9g9b9e5;
  ViewFormatMap r16g16b16a16_float;
  ViewFormatMap r8g8b8a8_unorm;
};

const Tables& AllTables() {
  // These initialisers are matched to the members of Tables by position, and all have the same
  // type, so the compiler would not notice a swapped pair. Where the target format has a typeless
  // relative, typeless sources map to that, so they stay typeless; r11g11b10_float and r9g9b9e5
  // take typeless and typed sources alike.
  static const Tables tables{
BuildTable({
    {{format::r10g10b10a2_typeless, format::r8g8b8a8_typeless}, format::r10g10b10a2_typeless},
    {{TALVEX_EIGHT_AND_TEN_BIT_UNORM}, format::r10g10b10a2_unorm},
}),
BuildTable({
    {{format::r10g10b10a2_typeless, format::r8g8b8a8_typeless, TALVEX_EIGHT_AND_TEN_BIT_UNORM},
     format::r11g11b10_float},
}),
BuildTable({
    {{format::r16g16b16a16_typeless, format::r10g10b10a2_typeless, format::r8g8b8a8_typeless,
      format::r16g16b16a16_float, format::r16g16b16a16_unorm, format::r16g16b16a16_snorm,
      format::r10g10b10a2_unorm, format::b10g10r10a2_unorm, format::r8g8b8a8_unorm, format::r8g8b8x8_unorm,
      format::b8g8r8a8_unorm, format::r8g8b8a8_snorm, format::r8g8b8a8_unorm_srgb, format::r8g8b8x8_unorm_srgb,
      format::b8g8r8a8_unorm_srgb, format::r11g11b10_float, format::r9g9b9e5, format::b8g8r8x8_unorm,
      format::b8g8r8x8_unorm_srgb},
     format::r9g9b9e5},
}),
BuildTable({
    {{format::r16g16b16a16_typeless, format::r10g10b10a2_typeless, format::r8g8b8a8_typeless},
     format::r16g16b16a16_typeless},
    {{format::r16g16b16a16_float, format::r16g16b16a16_unorm, format::r16g16b16a16_snorm,
      format::r10g10b10a2_unorm, format::b10g10r10a2_unorm, format::r8g8b8a8_unorm, format::b8g8r8a8_unorm,
      format::r8g8b8a8_snorm, format::r8g8b8x8_unorm, format::r8g8b8a8_unorm_srgb, format::r8g8b8x8_unorm_srgb,
      format::b8g8r8a8_unorm_srgb, format::r11g11b10_float, format::b8g8r8x8_unorm, format::b8g8r8x8_unorm_srgb},
     format::r16g16b16a16_float},
}),
BuildTable({
    {{format::r8g8b8a8_typeless}, format::r8g8b8a8_typeless},
    {{format::r8g8b8a8_unorm, format::r8g8b8a8_unorm_srgb, format::b8g8r8a8_unorm, format::b8g8r8a8_unorm_srgb,
      format::b8g8r8x8_unorm, format::b8g8r8x8_unorm_srgb},
     format::r8g8b8a8_unorm},
}),
  };
  return tables;
}

#undef TALVEX_EIGHT_AND_TEN_BIT_UNORM

}  // namespace

// These references are themselves bound during dynamic initialisation, so code that runs in
// another file's static initialisers cannot rely on them yet. The UpgradeTarget constructor calls
// AllTables() directly for that reason.
const ViewFormatMap& view_upgrades_r10g10b10a2_unorm = AllTables().r10g10b10a2_unorm;
const ViewFormatMap& view_upgrades_r11g11b10_float = AllTables().r11g11b10_float;
const ViewFormatMap& view_upgrades_r9g9b9e5 = AllTables().r9g9b9e5;
const ViewFormatMap& view_upgrades_r16g16b16a16_float = AllTables().r16g16b16a16_float;
const ViewFormatMap& view_upgrades_r8g8b8a8_unorm = AllTables().r8g8b8a8_unorm;

// An untouched target picks r8g8b8a8_unorm resources of exactly the back buffer's width and
// height, with any layer count. An aspect_ratio of -2 turns the ratio test off and the size test
// on. Since match_on_init_fix_views starts at 1, IsInitTarget() is true by default; a target meant
// for creation time has to clear it.
UpgradeTarget::UpgradeTarget()
    : old_format(format::r8g8b8a8_unorm),
      new_format(format::r16g16b16a16_float),
      index(-1),
      ignore_size(0),
      match_on_init(0),
      clone_on_demand(0),
      usage_equals(resource_usage::undefined),
      initial_state_equals(resource_usage::undefined),
      never_clone(0),
      aspect_ratio(-2.0f),
      aspect_tolerance(0.0001f),
      usage_set(resource_usage::undefined),
      usage_unset(resource_usage::undefined),
      keep_counts(0),
      view_upgrades(AllTables().r16g16b16a16_float),
      width(-1),
      height(-1),
      depth_or_layers(-1),
      new_width(-2),
      new_height(-2),
      new_depth_or_layers(-2),
      min_width(-2),
      min_height(-2),
      min_depth_or_layers(-2),
      usage_include(resource_usage::undefined),
      usage_exclude(resource_usage::undefined),
      match_on_init_fix_views(1),
      resource_tag(-1.0f) {}

// The tests are joined by "and", and an undefined usage or state field skips its own test.
// usage_equals compares the whole mask, while one shared bit is enough to satisfy usage_include or
// to fail usage_exclude.
bool UpgradeTarget::Matches(const resource_desc& d, const resource_desc& b, resource_usage s) const {
  if (d.texture.format != old_format) return false;
  if (usage_equals != resource_usage::undefined && d.usage != usage_equals) return false;
  if (usage_include != resource_usage::undefined && !HasAny(d.usage, usage_include)) return false;
  if (usage_exclude != resource_usage::undefined && HasAny(d.usage, usage_exclude)) return false;
  if (initial_state_equals != resource_usage::undefined && s != initial_state_equals) return false;
  // This skips the minimums too, not just the size and ratio tests.
  if (ignore_size != 0) return true;
  if (aspect_ratio == -2.0f) {
    if (!IsTextureDimensionOk(width, d.texture.width, b.texture.width, b)) return false;
    if (!IsTextureDimensionOk(height, d.texture.height, b.texture.height, b)) return false;
    // Unlike width and height, -1 here does not refer to the back buffer: any negative value
    // accepts all counts, and 0 is compared literally.
    if (depth_or_layers >= 0 && d.texture.depth_or_layers != static_cast<std::uint32_t>(depth_or_layers))
      return false;
    return MinimumsHold(*this, d);
  }
  // In ratio mode width, height and depth_or_layers are not consulted, but the minimums still
  // apply. Against a 1920x1080 back buffer with aspect_ratio -1 and the default tolerance of
  // 0.0001, 1280x720 passes, while 1366x768 differs by about 0.0009 and fails.
  const float r = static_cast<float>(d.texture.width) / static_cast<float>(d.texture.height);
  float a = aspect_ratio;
  if (a == -1.0f) {
    if (b.type == resource_type::unknown) return false;
    a = static_cast<float>(b.texture.width) / static_cast<float>(b.texture.height);
  }
  // A zero height gives no ratio; NaN would pass the tolerance test below.
  if (!std::isfinite(r) || !std::isfinite(a)) return false;
  if (std::fabs(r - a) > aspect_tolerance) return false;
  return MinimumsHold(*this, d);
}

// Where channels differ, the figure is that of red: 11 for r11g11b10_float although blue has 10
// bits, and 5 for b5g6r5_unorm although green has 6. Zero means not listed rather than low
// precision; r16g16b16a16_unorm, for one, returns 0.
unsigned GetBitsPerChannel(format f) {
  switch (f) {
    case format::r32g32b32a32_typeless:
    case format::r32g32b32a32_float:
    case format::r32g32b32_typeless:
    case format::r32g32b32_float:
      return 32;
    case format::r16g16b16a16_typeless:
    case format::r16g16b16a16_float:
      return 16;
    case format::r11g11b10_float:
      return 11;
    case format::r10g10b10a2_typeless:
    case format::r10g10b10a2_unorm:
    case format::r10g10b10a2_xr_bias:
    case format::b10g10r10a2_typeless:
    case format::b10g10r10a2_unorm:
      return 10;
    case format::r9g9b9e5:
      return 9;
    case format::r8g8b8a8_typeless:
    case format::r8g8b8a8_unorm:
    case format::r8g8b8a8_unorm_srgb:
    case format::b8g8r8a8_unorm:
    case format::b8g8r8x8_unorm:
    case format::b8g8r8a8_typeless:
    case format::b8g8r8a8_unorm_srgb:
    case format::b8g8r8x8_typeless:
    case format::b8g8r8x8_unorm_srgb:
    case format::r8g8b8x8_unorm:
    case format::r8g8b8x8_unorm_srgb:
      return 8;
    case format::b5g6r5_unorm:
    case format::b5g5r5a1_unorm:
    case format::b5g5r5x1_unorm:
      return 5;
    default:
      return 0;
  }
}

// The arguments are not interchangeable: `u` selects the texel size and `c` is tested against it.
// The ranges are raw values of the format enumeration, so they depend on its numbering. 128-bit
// texels pair with one set of ranges and 64-bit texels with another.
bool IsBlockCopyCompatible(format u, format c) {
  const auto v = static_cast<std::uint32_t>(c);
  switch (u) {
    case format::r32g32b32a32_typeless:
    case format::r32g32b32a32_uint:
    case format::r32g32b32a32_sint:
      return (v >= 73 && v <= 78) || (v >= 82 && v <= 84) || (v >= 94 && v <= 99);
    case format::r16g16b16a16_typeless:
    case format::r16g16b16a16_uint:
    case format::r16g16b16a16_sint:
    case format::r32g32_typeless:
    case format::r32g32_uint:
    case format::r32g32_sint:
      return (v >= 70 && v <= 72) || (v >= 79 && v <= 81);
    case format::r32_typeless:
    case format::r32_uint:
    case format::r32_sint:
      // The 32-bit case pairs with a packed format of the same texel size, not with a compressed
      // block.
      return c == format::r9g9b9e5;
    default:
      return false;
  }
}

// Formats of one typeless family are compatible, so r8g8b8a8_unorm and r8g8b8a8_unorm_srgb pass at
// the second test. The two depth pairs that follow span different families and are accepted in
// either order.
bool AreFormatsCopyCompatible(format a, format b) {
  if (a == b) return true;
  const format ta = reshade::api::format_to_typeless(a);
  const format tb = reshade::api::format_to_typeless(b);
  if (ta == tb) return true;
  auto pair = [&](format x, format y) { return (ta == x && tb == y) || (ta == y && tb == x); };
  if (pair(format::r32_g8_typeless, format::r32_typeless)) return true;
  if (pair(format::r24_g8_typeless, format::d24_unorm_x8_uint)) return true;
  return IsBlockCopyCompatible(a, b);
}

// For textures the view type and the counts are set from the resource even if the view had its
// own; a format that is already set is kept. A null device, another graphics API or an unlisted
// resource type returns the view unchanged.
resource_view_desc CompleteViewDesc(reshade::api::device* device, const resource_view_desc& v, resource_usage u,
                                    const resource_desc& r) {
  resource_view_desc out = v;
  if (device == nullptr) return out;
  using reshade::api::device_api;
  const device_api api = device->get_api();
  if (api != device_api::d3d10 && api != device_api::d3d11 && api != device_api::d3d12 && api != device_api::vulkan)
    return out;
  constexpr std::uint32_t kAll = 0xFFFFFFFFu;
  switch (r.type) {
    case resource_type::buffer:
      out.type = resource_view_type::buffer;
      out.format = format::unknown;
      return out;
    case resource_type::texture_1d:
      out.type = r.texture.depth_or_layers > 1 ? resource_view_type::texture_1d_array : resource_view_type::texture_1d;
      out.texture.level_count = kAll;
      out.texture.layer_count = r.texture.depth_or_layers;
      break;
    case resource_type::texture_2d:
    case resource_type::surface: {
      // An unordered access view addresses a single mip level, so it cannot ask for all of them.
      // The comparison is exact, so a usage that combines unordered access with other bits gets
      // kAll.
      out.texture.level_count = u == resource_usage::unordered_access ? 1 : kAll;
      out.texture.layer_count = r.texture.depth_or_layers;
      const bool cube = (r.flags & reshade::api::resource_flags::cube_compatible) != reshade::api::resource_flags::none;
      const bool multisample = r.texture.samples > 1;
      // Multisampling takes precedence over the cube flag. A single-sampled, cube-compatible
      // texture with six layers becomes texture_cube_array with a layer_count of 6.
      if (r.texture.depth_or_layers > 1)
        out.type = multisample ? resource_view_type::texture_2d_multisample_array
                   : cube      ? resource_view_type::texture_cube_array
                               : resource_view_type::texture_2d_array;
      else
        out.type = multisample ? resource_view_type::texture_2d_multisample
                   : cube      ? resource_view_type::texture_cube
                               : resource_view_type::texture_2d;
      break;
    }
    case resource_type::texture_3d:
      out.type = resource_view_type::texture_3d;
      out.texture.level_count = kAll;
      // In a 3D texture depth_or_layers holds the depth, so it is not used as a layer count.
      out.texture.layer_count = kAll;
      break;
    default:
      return out;
  }
  if (out.format == format::unknown) out.format = r.texture.format;
  return out;
}

}  // namespace talvex::utils::resource

namespace talvex::utils::resource::upgrade {

// The exact usage is tried first, which lets a map carry an entry for a particular combination.
// The built-in tables hold single classes, so shader_resource | render_target misses there and is
// resolved by class: with the default map, r8g8b8a8_unorm becomes r16g16b16a16_float through the
// shader_resource entry. An entry that maps to unknown counts as absent.
format GetUpgradedViewFormat(const UpgradeTarget& target, resource_usage usage, format f) {
  auto look = [&](resource_usage u) {
    const format* found = target.view_upgrades.find({static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(f)});
    return found == nullptr ? format::unknown : *found;
  };
  if (format direct = look(usage); direct != format::unknown) return direct;
  for (resource_usage c : kUsageClasses)
    if (HasAny(usage, c))
      if (format by_class = look(c); by_class != format::unknown) return by_class;
  return format::unknown;
}

}  // namespace talvex::utils::resource::upgrade
