// Upgrade targets: the rules that pick resources by format, usage, state and size, say what
// they become, and map the formats of their views. Targets live inside shared payloads and
// per-device records that every module of the framework in the process reads, and resource
// records point at them, so their layout is fixed to the byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bucket_table.h"
#include "base/heap_string.h"
#include "host/api.h"

namespace talvex::utils::resource {

// Key of the view-format map: (view usage, view format).
struct ViewFormatKey {
  std::uint32_t usage;
  std::uint32_t format;
  friend constexpr bool operator==(ViewFormatKey a, ViewFormatKey b) {
    return a.usage == b.usage && a.format == b.format;
  }
};

// The bucket hash every module of the framework uses for the view-format map.
struct ViewFormatKeyHash {
  constexpr std::uint64_t operator()(ViewFormatKey key) const {
    return static_cast<std::uint64_t>(key.usage) * 0x32348C9Dull +
           static_cast<std::uint64_t>(key.format) * 0x37DA1FB9ull;
  }
};

using ViewFormatMap = base::BucketMap<ViewFormatKey, reshade::api::format, ViewFormatKeyHash>;
static_assert(sizeof(ViewFormatMap) == 64);

struct UpgradeTarget {
  UpgradeTarget();

  // Whether the target picks a resource of description `desc` created in `initial_state`,
  // against the back buffer `back_buffer` recorded at init_swapchain (type 0 before any).
  bool Matches(const reshade::api::resource_desc& desc, const reshade::api::resource_desc& back_buffer,
               reshade::api::resource_usage initial_state) const;
  // Matched at initialisation (a clone target) rather than at creation.
  bool IsInitTarget() const { return match_on_init != 0 || match_on_init_fix_views != 0; }

  reshade::api::format old_format;
  reshade::api::format new_format;
  std::int32_t index;
  std::uint8_t ignore_size;
  std::uint8_t padding0[3] = {};
  std::uint32_t reserved0 = 0;
  std::uint8_t match_on_init;
  std::uint8_t clone_on_demand;
  std::uint8_t padding1[2] = {};
  reshade::api::resource_usage usage_equals;
  reshade::api::resource_usage initial_state_equals;
  std::uint8_t never_clone;
  std::uint8_t padding2[3] = {};
  float aspect_ratio;
  float aspect_tolerance;
  reshade::api::resource_usage usage_set;
  reshade::api::resource_usage usage_unset;
  std::uint8_t keep_counts;
  std::uint8_t padding3[3] = {};
  ViewFormatMap view_upgrades;
  std::int16_t width;
  std::int16_t height;
  std::int16_t depth_or_layers;
  std::int16_t new_width;
  std::int16_t new_height;
  std::int16_t new_depth_or_layers;
  std::int16_t min_width;
  std::int16_t min_height;
  std::int16_t min_depth_or_layers;
  std::uint8_t padding4[2] = {};
  reshade::api::resource_usage usage_include;
  reshade::api::resource_usage usage_exclude;
  std::uint8_t match_on_init_fix_views;
  std::uint8_t padding5[3] = {};
  base::HeapString name;
  float resource_tag;
  std::uint32_t reserved1 = 0;
  std::uint8_t reserved2 = 0;
  std::uint8_t padding6[7] = {};
};

static_assert(sizeof(UpgradeTarget) == 200 && alignof(UpgradeTarget) == 8);
static_assert(offsetof(UpgradeTarget, old_format) == 0);
static_assert(offsetof(UpgradeTarget, new_format) == 4);
static_assert(offsetof(UpgradeTarget, index) == 8);
static_assert(offsetof(UpgradeTarget, ignore_size) == 12);
static_assert(offsetof(UpgradeTarget, reserved0) == 16);
static_assert(offsetof(UpgradeTarget, match_on_init) == 20);
static_assert(offsetof(UpgradeTarget, clone_on_demand) == 21);
static_assert(offsetof(UpgradeTarget, usage_equals) == 24);
static_assert(offsetof(UpgradeTarget, initial_state_equals) == 28);
static_assert(offsetof(UpgradeTarget, never_clone) == 32);
static_assert(offsetof(UpgradeTarget, aspect_ratio) == 36);
static_assert(offsetof(UpgradeTarget, aspect_tolerance) == 40);
static_assert(offsetof(UpgradeTarget, usage_set) == 44);
static_assert(offsetof(UpgradeTarget, usage_unset) == 48);
static_assert(offsetof(UpgradeTarget, keep_counts) == 52);
static_assert(offsetof(UpgradeTarget, view_upgrades) == 56);
static_assert(offsetof(UpgradeTarget, width) == 120);
static_assert(offsetof(UpgradeTarget, height) == 122);
static_assert(offsetof(UpgradeTarget, depth_or_layers) == 124);
static_assert(offsetof(UpgradeTarget, new_width) == 126);
static_assert(offsetof(UpgradeTarget, new_height) == 128);
static_assert(offsetof(UpgradeTarget, new_depth_or_layers) == 130);
static_assert(offsetof(UpgradeTarget, min_width) == 132);
static_assert(offsetof(UpgradeTarget, min_height) == 134);
static_assert(offsetof(UpgradeTarget, min_depth_or_layers) == 136);
static_assert(offsetof(UpgradeTarget, usage_include) == 140);
static_assert(offsetof(UpgradeTarget, usage_exclude) == 144);
static_assert(offsetof(UpgradeTarget, match_on_init_fix_views) == 148);
static_assert(offsetof(UpgradeTarget, name) == 152);
static_assert(offsetof(UpgradeTarget, resource_tag) == 184);
static_assert(offsetof(UpgradeTarget, reserved1) == 188);
static_assert(offsetof(UpgradeTarget, reserved2) == 192);

// The five view-format tables, built once, before the module's entry runs.
extern const ViewFormatMap& view_upgrades_r10g10b10a2_unorm;
extern const ViewFormatMap& view_upgrades_r11g11b10_float;
extern const ViewFormatMap& view_upgrades_r9g9b9e5;
extern const ViewFormatMap& view_upgrades_r16g16b16a16_float;
extern const ViewFormatMap& view_upgrades_r8g8b8a8_unorm;

// Bits per colour channel; 0 for formats without one comparable figure.
unsigned GetBitsPerChannel(reshade::api::format format);
// Whether a copy between the two formats can keep its bits.
bool AreFormatsCopyCompatible(reshade::api::format a, reshade::api::format b);
// Whether the uncompressed format `u` holds one block of the compressed format `c` per texel.
bool IsBlockCopyCompatible(reshade::api::format u, reshade::api::format c);
// `view` with what the application left open (type, format, counts) taken from the resource.
reshade::api::resource_view_desc CompleteViewDesc(reshade::api::device* device,
                                                  const reshade::api::resource_view_desc& view,
                                                  reshade::api::resource_usage usage,
                                                  const reshade::api::resource_desc& resource);

}  // namespace talvex::utils::resource

namespace talvex::utils::resource::upgrade {

// The target's upgraded format for a view of `usage` and `format`; 0 when it maps none.
reshade::api::format GetUpgradedViewFormat(const UpgradeTarget& target, reshade::api::resource_usage usage,
                                           reshade::api::format format);

}  // namespace talvex::utils::resource::upgrade
