/*
 * Makes a second resource in a clone target's new format for a tracked resource and records the
 * pair in the shared tables. CloneResource decides everything from a copy of the source's record,
 * creates the resource outside any table look-up, gives it a record of its own and only then
 * publishes it in the source's record. The publishing step tests the source again, because it may
 * have been destroyed or cloned by another thread meanwhile; the clone that lost is marked
 * destroyed and released.
 */
#include "utils/resource/cloning/cloning.h"

#include <optional>

#include "frame/log.h"
#include "frame/log_text.h"
#include "utils/resource/upgrade_target.h"

namespace talvex::utils::resource::cloning {

namespace {

using reshade::api::device_api;
using reshade::api::format;
using reshade::api::memory_heap;
using reshade::api::resource_desc;
using reshade::api::resource_flags;
using reshade::api::resource_type;
using reshade::api::resource_usage;

bool IsBlockCompressed(format f) {
  const auto v = static_cast<std::uint32_t>(f);
  return (v >= 70 && v <= 84) || (v >= 94 && v <= 99);
}

// The bytes the clone adds, as the upgrade counts them: rows of 256-byte aligned pitch.
std::uint32_t CloneBytes(const resource_desc& d) {
  if (d.type == resource_type::buffer) return static_cast<std::uint32_t>(d.buffer.size);
  // Compressed formats store blocks four texels high, and a part block takes a whole row: height
  // 10 gives (10 + 3) / 4 = 3 rows.
  const std::uint32_t rows = IsBlockCompressed(d.texture.format) ? (d.texture.height + 3) / 4 : d.texture.height;
  // Rounds up to a multiple of 256: 1000 bytes give 1255 & ~255 = 1024, and 1024 stays 1024.
  const std::uint32_t pitch = (reshade::api::format_row_pitch(d.texture.format, d.texture.width) + 255u) & ~255u;
  return rows * pitch;
}

}  // namespace

reshade::api::resource CloneResource(reshade::api::resource handle, const ResourceInfo* copy) {
  if (handle.handle == 0) return {0};
  SharedData* tables = Shared();
  if (tables == nullptr) return {0};
  // Owns the copy taken during the look-up; `copy` points into it for the rest of the function,
  // after the look-up has ended.
  std::optional<ResourceInfo> looked_up;
  if (copy == nullptr) {
    reshade::api::resource existing{0};
    const bool found = tables->resources.if_contains(handle.handle, [&](const ResourceInfo& info) {
      // A destroyed record leaves both results empty, so the call ends with 0 although the key was
      // found.
      if (info.destroyed != 0) return;
      if (info.clone.handle != 0)
        existing = info.clone;
      else if (info.device != nullptr && info.clone_target != nullptr)
        looked_up = info;
    });
    if (!found) return {0};
    if (existing.handle != 0) return existing;
    if (!looked_up) return {0};
    copy = &*looked_up;
  }
  const ResourceInfo& I = *copy;
  // Repeats the tests of the look-up for a copy handed in by the caller, which has passed none of
  // them.
  if (I.destroyed != 0) return {0};
  if (I.clone.handle != 0) return I.clone;
  if (I.device == nullptr || I.clone_target == nullptr) return {0};
  const UpgradeTarget& T = *I.clone_target;
  reshade::api::device* device = I.device;
  const device_api api = device->get_api();

  resource_desc C = I.desc;
  const bool buffer = C.type == resource_type::buffer;
  if (buffer) {
    // Only Vulkan copies texels into buffers that must then hold the wider format.
    if (api != device_api::vulkan) return {0};
    const unsigned b_old = GetBitsPerChannel(T.old_format);
    const unsigned b_new = GetBitsPerChannel(T.new_format);
    if (b_old == 0 || b_new == 0) return {0};
    // Rounds up, so the buffer can only come out too large: 8 to 16 bits gives 23 / 8 = 2, and 10
    // to 16 bits gives 25 / 10 = 2. Equal widths give 1 and no clone.
    const unsigned ratio = (b_new + b_old - 1) / b_old;
    if (ratio <= 1) return {0};
    C.buffer.size = ratio * I.desc.buffer.size;
    C.usage = (C.usage & ~(resource_usage::acceleration_structure | resource_usage::shader_resource |
                           resource_usage::unordered_access)) |
              resource_usage::copy_dest | resource_usage::copy_source;
  } else {
    C.texture.format = T.new_format;
    // usage_unset only holds back bits of usage_set; a bit the source already has stays.
    C.usage = I.desc.usage | (T.usage_set & ~T.usage_unset);
  }
  if (C.heap == memory_heap::custom || (api == device_api::vulkan && C.heap == memory_heap::unknown))
    C.heap = memory_heap::gpu_only;
  if (C.type == resource_type::surface) C.type = resource_type::texture_2d;
  if (!buffer) {
    if (T.never_clone != 0) return {0};
    C.flags = resource_flags::none;
  }

  // A Direct3D 12 back buffer's barriers move only the back buffer, and the game draws into
  // the clone through its copied descriptor: the clone starts, and stays, a render target.
  const resource_usage initial_state =
      api == device_api::d3d12 && I.is_swap_chain != 0 ? resource_usage::render_target : I.initial_state;
  reshade::api::resource made{0};
  if (!device->create_resource(C, nullptr, initial_state, &made) || made.handle == 0) {
    Log(LogLevel::error) << "utils::resource::cloning::CloneResource(Failed to clone: " << PrintHandle(handle.handle)
                         << ")";
    return {0};
  }

  const std::uint32_t size = CloneBytes(C);
  // The clone's record must exist before its handle is published below, or another thread could
  // read the handle and find no record for it.
  EmplaceResourceInfo(made, [&](ResourceInfo& info) {
    info.device = I.device;
    info.desc = C;
    info.original_desc = I.desc;
    info.fallback = handle;
    info.is_clone = 1;
    info.size_delta = size;
    info.initial_state = initial_state;
  });

  reshade::api::resource earlier{0};
  bool published = false;
  tables->resources.modify_if(handle.handle, [&](ResourceInfo& info) {
    if (info.destroyed != 0) return;
    if (info.clone.handle != 0) {
      earlier = info.clone;
      return;
    }
    info.clone = made;
    info.clone_desc = C;
    if (buffer) info.clone_target = I.clone_target;
    published = true;
  });
  if (published) return made;

  // The source went, or another thread published its clone first: this one is not needed.
  tables->resources.modify_if(made.handle, [](ResourceInfo& info) { info.destroyed = 1; });
  // Released only after its record is marked: once the handle is free a new resource may get the
  // same value, and a late mark would hit that one's record.
  device->destroy_resource(made);
  // Still 0 when the source was destroyed, the other thread's clone when there is one.
  return earlier;
}

}  // namespace talvex::utils::resource::cloning
